#include "static/preconditions.hpp"

#include <optional>

#include "http/target.hpp"

namespace staticfiles {
namespace {

enum class Condition { none, holds, fails };

std::string_view trimSpace(std::string_view text)
{
    return http::trim(text, " \t\r\n");
}

// Skips one entity tag ("text" or W/"text") at the start of `text` and returns what
// follows it; nullopt when no well-formed tag is there.
std::optional<std::string_view> skipEntityTag(std::string_view text)
{
    text = trimSpace(text);
    std::size_t quote = text.starts_with("W/") ? 2 : 0;
    if (text.size() < quote + 2 || text[quote] != '"')
        return std::nullopt;
    for (std::size_t i = quote + 1; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c == '"')
            return text.substr(i + 1);
        if (c != 0x21 && (c < 0x23 || c == 0x7f))
            return std::nullopt;
    }
    return std::nullopt;
}

// Whether a list of entity tags reaches "*" before it ends or stops being well formed;
// no other tag can match, as the content has none.
bool reachesWildcard(std::string_view list)
{
    for (;;) {
        list = trimSpace(list);
        if (list.empty())
            return false;
        if (list.front() == ',') {
            list.remove_prefix(1);
            continue;
        }
        if (list.front() == '*')
            return true;
        auto rest = skipEntityTag(list);
        if (!rest)
            return false;
        list = *rest;
    }
}

Condition checkIfMatch(std::string_view value)
{
    if (value.empty())
        return Condition::none;
    return reachesWildcard(value) ? Condition::holds : Condition::fails;
}

Condition checkIfNoneMatch(std::string_view value)
{
    if (value.empty())
        return Condition::none;
    return reachesWildcard(value) ? Condition::fails : Condition::holds;
}

} // namespace

PreconditionOutcome checkPreconditions(bool safeMethod, const ConditionalHeaders& headers)
{
    using Kind = PreconditionOutcome::Kind;
    // If-Unmodified-Since and If-Modified-Since need a modification time, so they never apply.
    if (checkIfMatch(headers.ifMatch) == Condition::fails)
        return {Kind::failed, {}};
    if (checkIfNoneMatch(headers.ifNoneMatch) == Condition::fails)
        return {safeMethod ? Kind::notModified : Kind::failed, {}};
    // Neither an entity tag nor a date in If-Range can match, so it always drops the range.
    if (safeMethod && !headers.range.empty() && !headers.ifRange.empty())
        return {Kind::proceed, {}};
    return {Kind::proceed, headers.range};
}

} // namespace staticfiles

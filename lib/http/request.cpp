/*
 * Keeps a request head as one growing string plus offset and size pairs for the method, the target
 * and the fields. Text goes in through store(), and readers turn a pair back into a view of the
 * string. Storing more text may move the string, so views taken earlier must not be used
 * afterwards.
 */
#include "http/request.hpp"

#include <algorithm>

#include <boost/beast/core/string.hpp>

namespace http {

bool equalsIgnoringCase(std::string_view a, std::string_view b)
{
    return boost::beast::iequals(a, b);
}

Request::Request(std::string_view method, std::string_view target, unsigned version)
    : version_(version), verb_(boost::beast::http::string_to_verb(method))
{
    // One allocation for a typical request's bytes.
    text_.reserve(method.size() + target.size() + 512);
    method_ = store(method);
    target_ = store(target);
}

void Request::setMethod(std::string_view method)
{
    method_ = store(method);
    verb_ = boost::beast::http::string_to_verb(method);
}

// With 10 bytes held, storing "Host" gives {10, 4} and then "a.b" gives {14, 3}. Offsets, unlike
// pointers, stay right when the string reallocates.
Request::Span Request::store(std::string_view text)
{
    // Offsets fit: the header block is at most 1 MiB, and the parser sees no more than that.
    Span span{static_cast<std::uint32_t>(text_.size()), static_cast<std::uint32_t>(text.size())};
    text_.append(text);
    return span;
}

void Request::appendField(std::string_view name, std::string_view value)
{
    const Span nameSpan = store(name);
    fields_.push_back({nameSpan, store(value)});
}

void Request::replaceValue(std::size_t index, std::string_view value)
{
    // The old value's bytes stay in the string, unreferenced. `index` must be below fieldCount().
    fields_[index].value = store(value);
}

void Request::eraseFields(std::string_view name)
{
    fields_.erase(std::remove_if(fields_.begin(), fields_.end(),
                                 [&](const FieldSpans& spans) { return equalsIgnoringCase(view(spans.name), name); }),
                  fields_.end());
}

void Request::setField(std::string_view name, std::string_view value)
{
    eraseFields(name);
    appendField(name, value);
}

std::string_view Request::value(std::string_view name) const
{
    for (const FieldSpans& spans : fields_)
        if (equalsIgnoringCase(view(spans.name), name))
            return view(spans.value);
    // A field with an empty value gives the same result; has() tells the two apart.
    return {};
}

bool Request::has(std::string_view name) const
{
    return std::any_of(fields_.begin(), fields_.end(),
                       [&](const FieldSpans& spans) { return equalsIgnoringCase(view(spans.name), name); });
}

} // namespace http

// Option definitions, the left-to-right reading of the argument list and the usage text.
#include "flags/flag_set.hpp"

#include <algorithm>
#include <optional>

#include "flags/parse_int.hpp"
#include "flags/quote.hpp"

namespace flags {

struct FlagSet::Flag {
    enum class Kind { text, integer };

    std::string name;
    std::string usage;
    Kind kind;
    // Only the pair matching `kind` is used.
    std::string text;
    std::string textDefault;
    std::int64_t number = 0;
    std::int64_t numberDefault = 0;
};

namespace {

ParseResult makeError(std::string message, std::span<const std::string> rest)
{
    return {ParseOutcome::error, std::move(message), {rest.begin(), rest.end()}};
}

} // namespace

FlagSet::FlagSet(std::string program) : program_(std::move(program)) {}
FlagSet::~FlagSet() = default;
FlagSet::FlagSet(FlagSet&&) = default;
FlagSet& FlagSet::operator=(FlagSet&&) = default;

std::string& FlagSet::defineString(std::string name, std::string defaultValue, std::string usage)
{
    Flag& flag = flags_.emplace_back();
    flag.name = std::move(name);
    flag.usage = std::move(usage);
    flag.kind = Flag::Kind::text;
    flag.text = defaultValue;
    flag.textDefault = std::move(defaultValue);
    return flag.text;
}

std::int64_t& FlagSet::defineInt(std::string name, std::int64_t defaultValue, std::string usage)
{
    Flag& flag = flags_.emplace_back();
    flag.name = std::move(name);
    flag.usage = std::move(usage);
    flag.kind = Flag::Kind::integer;
    flag.number = defaultValue;
    flag.numberDefault = defaultValue;
    return flag.number;
}

FlagSet::Flag* FlagSet::find(std::string_view name)
{
    const auto it = std::find_if(flags_.begin(), flags_.end(),
                                 [&](const Flag& flag) { return flag.name == name; });
    return it == flags_.end() ? nullptr : &*it;
}

ParseResult FlagSet::parse(std::span<const std::string> args)
{
    while (!args.empty()) {
        const std::string& arg = args.front();
        if (arg.size() < 2 || arg[0] != '-') {
            break;
        }
        if (arg == "--") {
            args = args.subspan(1);
            break;
        }
        std::string_view name = std::string_view(arg).substr(arg[1] == '-' ? 2 : 1);
        if (name.empty() || name[0] == '-' || name[0] == '=') {
            return makeError("bad flag syntax: " + arg, args.subspan(1));
        }
        args = args.subspan(1);

        std::optional<std::string_view> value;
        if (const auto equals = name.find('='); equals != std::string_view::npos) {
            value = name.substr(equals + 1);
            name = name.substr(0, equals);
        }

        Flag* flag = find(name);
        if (flag == nullptr) {
            if (name == "help" || name == "h") {
                return {ParseOutcome::help, {}, {args.begin(), args.end()}};
            }
            return makeError("flag provided but not defined: -" + std::string(name), args);
        }
        if (!value) {
            if (args.empty()) {
                return makeError("flag needs an argument: -" + std::string(name), args);
            }
            value = args.front();
            args = args.subspan(1);
        }

        if (flag->kind == Flag::Kind::text) {
            flag->text = *value;
            continue;
        }
        const boost::system::result<std::int64_t> number = parseInt(*value);
        if (!number) {
            return makeError("invalid value " + quote(*value) + " for flag -" + std::string(name) +
                                 ": " + number.error().message(),
                             args);
        }
        flag->number = *number;
    }
    return {ParseOutcome::done, {}, {args.begin(), args.end()}};
}

std::string FlagSet::usage() const
{
    std::vector<const Flag*> sorted;
    sorted.reserve(flags_.size());
    for (const Flag& flag : flags_) {
        sorted.push_back(&flag);
    }
    std::sort(sorted.begin(), sorted.end(),
              [](const Flag* a, const Flag* b) { return a->name < b->name; });

    std::string out = "Usage of " + program_ + ":\n";
    for (const Flag* flag : sorted) {
        const bool text = flag->kind == Flag::Kind::text;
        out += "  -" + flag->name + (text ? " string" : " int") + "\n    \t" + flag->usage;
        if (text && !flag->textDefault.empty()) {
            out += " (default " + quote(flag->textDefault) + ")";
        } else if (!text && flag->numberDefault != 0) {
            out += " (default " + std::to_string(flag->numberDefault) + ")";
        }
        out += '\n';
    }
    return out;
}

} // namespace flags

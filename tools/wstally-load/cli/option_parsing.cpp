// Unknown options, missing values and values given to flags are usage errors, each worded
// for one line.
#include "cli/option_parsing.hpp"

#include <algorithm>

#include "cli/closest_name.hpp"

namespace wsload {
namespace {

// Splits "--name=value" / "-name" into the name and the inline value.
std::pair<std::string, std::optional<std::string>> splitOption(const std::string& arg)
{
    // A view into `arg`; the pieces are copied into strings on return, so the result does not
    // depend on it.
    std::string_view body(arg);
    body.remove_prefix(body.starts_with("--") ? 2 : 1);
    // Splits at the first "=", so a value may contain more of them: "--header=A: b=c" gives
    // "header" and "A: b=c". "--name=" gives an empty value, which is not the same as none.
    const auto equals = body.find('=');
    if (equals == std::string_view::npos)
        return {std::string(body), std::nullopt};
    return {std::string(body.substr(0, equals)), std::string(body.substr(equals + 1))};
}

// ": did you mean --stages?" for "stage", or "" when no option is close.
std::string optionHint(std::string_view name, const std::vector<OptionSpec>& specs)
{
    // These two are handled by parseOptions itself and are in no table, so they are added for the
    // hint.
    std::vector<std::string_view> known = {"help", "version"};
    for (const OptionSpec& spec : specs)
        known.push_back(spec.name);
    const std::string_view closest = closestName(name, known);
    return closest.empty() ? std::string() : ": did you mean --" + std::string(closest) + "?";
}

} // namespace

// Goes through the arguments once from left to right and stops at the first error. Setters run as
// their options are met, so on failure the targets of earlier options are already changed.
Outcome<ParsedArguments> parseOptions(std::span<const std::string> args, const std::vector<OptionSpec>& specs,
                                      std::string_view context)
{
    ParsedArguments parsed;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // A lone "-" and an empty string count as positional.
        if (arg.size() < 2 || arg[0] != '-') {
            parsed.positional.push_back(arg);
            continue;
        }
        auto [name, value] = splitOption(arg);
        // Returns at once: nothing after --help is looked at, while a mistake before it is still
        // reported.
        if (name == "help" || name == "h") {
            parsed.help = true;
            return parsed;
        }
        if (name == "version") {
            parsed.version = true;
            return parsed;
        }
        auto spec = std::find_if(specs.begin(), specs.end(), [&](const OptionSpec& s) { return s.name == name; });
        if (spec == specs.end())
            return Failure{"unknown option \"" + arg + "\"" + std::string(context) + optionHint(name, specs) +
                           " (see --help)"};
        // A flag never takes the next argument, which stays free to be a URL. An inline value is
        // accepted if the option has a setter too.
        if (spec->flag != nullptr) {
            if (value && !spec->apply)
                return Failure{"option --" + name + " takes no value"};
            *spec->flag = true;
            if (value) {
                if (auto complaint = spec->apply(*value); !complaint.empty())
                    return Failure{complaint};
            }
            continue;
        }
        if (!value && i + 1 >= args.size())
            return Failure{"option --" + name + " needs a value"};
        // Without an inline value the next argument is taken, whatever it starts with, and ++i
        // keeps the loop from reading it again.
        if (auto complaint = spec->apply(value ? *value : args[++i]); !complaint.empty())
            return Failure{complaint};
    }
    return parsed;
}

std::string invalidValue(const std::string& value, std::string_view name, std::string_view want)
{
    return "invalid value \"" + value + "\" for --" + std::string(name) + ": want " + std::string(want);
}

ValueSetter wholeNumberSetter(std::string_view name, std::int64_t& target, std::int64_t low, std::int64_t high)
{
    // `name` is kept as a view, so its text must outlive the setter; string literals do. The
    // target changes only after the range check, with both ends allowed.
    return [name, &target, low, high](const std::string& value) -> std::string {
        auto number = parseWholeNumber(value);
        if (!number || *number < low || *number > high)
            return invalidValue(value, name,
                                "a whole number from " + std::to_string(low) + " to " + std::to_string(high));
        target = *number;
        return {};
    };
}

ValueSetter durationSetter(std::string_view name, std::optional<Micros>& target, Micros low)
{
    return [name, &target, low](const std::string& value) -> std::string {
        auto parsed = parseDuration(value);
        // The upper limit of 365 days holds for all durations set this way; callers choose just
        // the lower one.
        if (!parsed || *parsed < low || *parsed > std::chrono::hours(24 * 365))
            return invalidValue(value, name, "a duration such as 500ms, 10s or 2m");
        target = *parsed;
        return {};
    };
}

ValueSetter textSetter(std::string_view name, std::string& target)
{
    return [name, &target](const std::string& value) -> std::string {
        // Refusing an empty value lets an empty target string mean that the option was not given.
        if (value.empty())
            return "--" + std::string(name) + " needs a non-empty value";
        target = value;
        return {};
    };
}

} // namespace wsload

// The option machinery shared by every subcommand: options take one or two dashes and their
// value after "=" or as the next argument; anything not starting with "-" is positional.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "values/outcome.hpp"
#include "values/value_parsers.hpp"

namespace wsload {

// Applies a value; returns "" on success, else the complaint for the user.
using ValueSetter = std::function<std::string(const std::string&)>;

struct OptionSpec {
    std::string_view name;   // without dashes
    ValueSetter apply;       // for options with a value
    bool* flag = nullptr;    // for options without one; with `apply` too, a flag that may take
                             // a value after "=" only (--watch or --watch=URL)
};

struct ParsedArguments {
    std::vector<std::string> positional;
    bool help = false;
    bool version = false;
};

// Walks `args`; "-h", "--help" and "--version" are recognised everywhere. `context` follows
// the option in an unknown-option complaint, e.g. " for watch", and the closest known option
// follows that when one is close: "unknown option "--stage": did you mean --stages? (see --help)".
Outcome<ParsedArguments> parseOptions(std::span<const std::string> args, const std::vector<OptionSpec>& specs,
                                      std::string_view context = "");

std::string invalidValue(const std::string& value, std::string_view name, std::string_view want);

ValueSetter wholeNumberSetter(std::string_view name, std::int64_t& target, std::int64_t low, std::int64_t high);
ValueSetter durationSetter(std::string_view name, std::optional<Micros>& target, Micros low);
ValueSetter textSetter(std::string_view name, std::string& target);

} // namespace wsload

// A small command-line option parser: text and signed 64-bit integer options with
// defaults and usage texts, one or two dashes, "=value" or the next argument as value,
// "-h"/"-help" as a help request. It only parses and formats; the caller decides what
// to print and how to exit.
#pragma once

#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace flags {

enum class ParseOutcome { done, help, error };

struct ParseResult {
    ParseOutcome outcome = ParseOutcome::done;
    std::string message;            // the error's message line, without a line feed
    std::vector<std::string> rest;  // the arguments left after the option list ended
};

class FlagSet {
public:
    // `program` is the invocation name shown in the first usage line.
    explicit FlagSet(std::string program);
    // Out of line because Flag is only complete in flag_set.cpp. Copies are deleted:
    // the references handed out by define*() would still point into the original.
    ~FlagSet();
    FlagSet(const FlagSet&) = delete;
    FlagSet& operator=(const FlagSet&) = delete;
    FlagSet(FlagSet&&);
    FlagSet& operator=(FlagSet&&);

    // Define an option; the returned reference stays valid for the FlagSet's life and
    // holds the default until parse() stores a value.
    std::string& defineString(std::string name, std::string defaultValue, std::string usage);
    std::int64_t& defineInt(std::string name, std::int64_t defaultValue, std::string usage);

    // Reads `args` (without the invocation name) from left to right; stops at the first error.
    ParseResult parse(std::span<const std::string> args);

    // "Usage of <program>:\n" and every option, sorted by name, each line ending in a line feed.
    std::string usage() const;

private:
    struct Flag;
    Flag* find(std::string_view name);

    std::string program_;
    std::deque<Flag> flags_; // deque: references to values stay valid as options are added
};

} // namespace flags

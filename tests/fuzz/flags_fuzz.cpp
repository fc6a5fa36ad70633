// The option parser on argument lists from the input, the integer syntax against a
// re-statement built on std::from_chars, and %q quoting against an unquoting of it.
//
// Input: the arguments, separated by NUL bytes.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "flags/flag_set.hpp"
#include "flags/parse_int.hpp"
#include "flags/quote.hpp"
#include "fuzz/fuzz_check.hpp"

namespace {

using flags::IntError;

// parseInt's result as one comparable value.
struct IntResult {
    // Exactly one of the two is set.
    std::optional<std::int64_t> value;
    std::optional<IntError> error;

    // Compares the kind of error as well as the number, so two readers that refuse a text for
    // different reasons do not match.
    bool operator==(const IntResult&) const = default;
};

IntResult fromFlags(std::string_view text)
{
    const auto result = flags::parseInt(text);
    if (result)
        return {*result, std::nullopt};
    // Checked first, because the conditional below would turn any other error into `range`.
    FUZZ_CHECK(result.error() == IntError::parse || result.error() == IntError::range);
    return {std::nullopt, result.error() == IntError::parse ? IntError::parse : IntError::range};
}

// Letters past 'f' give 16 to 35 and other characters 99, so one comparison with the base, at most
// 16 here, refuses them all.
unsigned digitOf(char c)
{
    if (c >= '0' && c <= '9')
        return static_cast<unsigned>(c - '0');
    if (c >= 'a' && c <= 'z')
        return static_cast<unsigned>(c - 'a' + 10);
    if (c >= 'A' && c <= 'Z')
        return static_cast<unsigned>(c - 'A' + 10);
    return 99;
}

// The same syntax read another way: sign, prefix, underscores checked on the digits with
// the prefix standing for one digit, then std::from_chars on what is left.
IntResult reference(std::string_view text)
{
    // Only a minus is kept: std::from_chars reads a leading '-' but refuses '+'.
    std::string sign;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        if (text.front() == '-')
            sign = "-";
        text.remove_prefix(1);
    }
    int base = 10;
    bool prefixed = false;
    // At least three characters are needed, so a bare "0x" falls to the octal branch, where 'x' is
    // refused as a digit.
    if (text.size() >= 3 && text[0] == '0' && std::string_view("xXoObB").find(text[1]) != std::string_view::npos) {
        base = text[1] == 'x' || text[1] == 'X' ? 16 : text[1] == 'o' || text[1] == 'O' ? 8 : 2;
        prefixed = true;
        text.remove_prefix(2);
    } else if (!text.empty() && text[0] == '0') {
        // A leading zero alone means octal: "017" leaves "17" and gives 15, while "08" is a parse
        // error.
        base = 8;
        prefixed = true;
        text.remove_prefix(1);
    }
    // The prefix counts as one digit, so an underscore may follow it: "0x_1F" is checked as "0_1F"
    // and gives 31. "_1", "1_" and "1__0" are refused, and so are an empty text and a lone sign,
    // which leave nothing here.
    const std::string withPrefix = (prefixed ? "0" : "") + std::string(text);
    if (withPrefix.empty() || withPrefix.front() == '_' || withPrefix.back() == '_' ||
        withPrefix.find("__") != std::string::npos)
        return {std::nullopt, IntError::parse};
    std::string digits = sign;
    for (char c : text) {
        if (c == '_')
            continue;
        // Every digit is checked before the conversion, so a text that is both malformed and too
        // large is a parse error, not a range error.
        if (digitOf(c) >= static_cast<unsigned>(base))
            return {std::nullopt, IntError::parse};
        digits += c;
    }
    // std::from_chars would report an empty text or a lone "-" as invalid and trip the check
    // below.
    if (digits == sign)
        return {std::int64_t{0}, std::nullopt}; // "0" and "-0": the prefix was the only digit
    std::int64_t value = 0;
    // The sign is converted with the digits, so the lowest 64-bit value is reached without
    // negating a positive number that does not fit.
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
    if (error == std::errc::result_out_of_range)
        return {std::nullopt, IntError::range};
    FUZZ_CHECK(error == std::errc() && end == digits.data() + digits.size());
    return {value, std::nullopt};
}

// Picks the length from the rune's size and spreads its bits over the bytes, six per continuation
// byte: 0x20AC becomes E2 82 AC. Surrogates and values above 0x10FFFF are not checked for.
void appendUtf8(std::string& out, char32_t rune)
{
    if (rune < 0x80) {
        out += static_cast<char>(rune);
    } else if (rune < 0x800) {
        out += static_cast<char>(0xC0 | (rune >> 6));
        out += static_cast<char>(0x80 | (rune & 0x3F));
    } else if (rune < 0x10000) {
        out += static_cast<char>(0xE0 | (rune >> 12));
        out += static_cast<char>(0x80 | ((rune >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (rune & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (rune >> 18));
        out += static_cast<char>(0x80 | ((rune >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((rune >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (rune & 0x3F));
    }
}

// Undoes quote(): every escape form it writes, and nothing unescaped that it escapes.
std::string unquote(std::string_view quoted)
{
    // The size test keeps out a lone quote, which is both front and back and would make size() - 2
    // wrap around.
    FUZZ_CHECK(quoted.size() >= 2 && quoted.front() == '"' && quoted.back() == '"');
    quoted = quoted.substr(1, quoted.size() - 2);
    std::string out;
    for (std::size_t i = 0; i < quoted.size(); ++i) {
        const char c = quoted[i];
        FUZZ_CHECK(c != '"');
        // Control bytes must have been escaped; bytes from 0x80 up may stand as they are.
        FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F);
        if (c != '\\') {
            out += c;
            continue;
        }
        FUZZ_CHECK(i + 1 < quoted.size());
        const char kind = quoted[++i];
        // Reads the digits after the kind letter at `i` and leaves `i` on the last of them, so the
        // loop's own increment moves past the escape. Upper-case digits fail the check, as the
        // quoting is expected to write lower case.
        const auto hex = [&](std::size_t digits) {
            FUZZ_CHECK(i + digits < quoted.size());
            std::uint32_t value = 0;
            for (std::size_t k = 1; k <= digits; ++k) {
                const unsigned digit = digitOf(quoted[i + k]);
                FUZZ_CHECK(digit < 16 && !(quoted[i + k] >= 'A' && quoted[i + k] <= 'F'));
                value = value * 16 + digit;
            }
            i += digits;
            return value;
        };
        switch (kind) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case 'a': out += '\a'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'v': out += '\v'; break;
        case 'x': out += static_cast<char>(hex(2)); break;
        case 'u': appendUtf8(out, hex(4)); break;
        case 'U': appendUtf8(out, hex(8)); break;
        default: FUZZ_CHECK(false && "unknown escape");
        }
    }
    return out;
}

// The round trip must return the exact bytes, including those that are not valid UTF-8.
void checkQuote(std::string_view text)
{
    const std::string quoted = flags::quote(text);
    FUZZ_CHECK(quoted.size() >= 2 && quoted.front() == '"' && quoted.back() == '"');
    FUZZ_CHECK(unquote(quoted) == text);
}

// Parses the arguments into a set with one string and one integer option, then works out the
// expected values again from the arguments that were read.
void checkParse(const std::vector<std::string>& args)
{
    flags::FlagSet set("wstally");
    std::string& host = set.defineString("host", "0.0.0.0", "IP address to bind");
    std::int64_t& port = set.defineInt("port", 8080, "Port to listen on");
    const flags::ParseResult result = set.parse(args);

    // What is left is always a tail of the arguments.
    FUZZ_CHECK(result.rest.size() <= args.size());
    // With five arguments and two left over, rest[0] must equal args[3].
    for (std::size_t i = 0; i < result.rest.size(); ++i)
        FUZZ_CHECK(result.rest[i] == args[args.size() - result.rest.size() + i]);

    switch (result.outcome) {
    case flags::ParseOutcome::error: {
        const std::string_view message = result.message;
        FUZZ_CHECK(message.starts_with("bad flag syntax: ") ||
                   message.starts_with("flag provided but not defined: -") ||
                   message.starts_with("flag needs an argument: -") || message.starts_with("invalid value \""));
        break;
    }
    case flags::ParseOutcome::help:
    case flags::ParseOutcome::done:
        FUZZ_CHECK(result.message.empty());
        break;
    }

    // The last "-port" value taken in stands in the reference; replay the options that were
    // read (the arguments before `rest`) to find it.
    std::optional<std::string> lastPort;
    std::optional<std::string> lastHost;
    // Counts everything the parser used up, including values given as separate arguments and a
    // closing "--".
    const std::size_t read = args.size() - result.rest.size();
    for (std::size_t i = 0; i < read; ++i) {
        std::string_view arg = args[i];
        if (arg == "--")
            break;
        arg.remove_prefix(arg.starts_with("--") ? 2 : 1);
        // Only the first '=' splits, so "-host=a=b" has the value "a=b". Without one, find returns
        // npos and the name is the whole argument.
        std::string_view name = arg.substr(0, arg.find('='));
        std::optional<std::string> value;
        // A name shorter than the argument means there was an '=', so "-port=" has an empty value
        // rather than a missing one.
        if (name.size() < arg.size())
            value = std::string(arg.substr(name.size() + 1));
        else if (name == "host" || name == "port")
            value = i + 1 < read ? std::optional(args[++i]) : std::nullopt;
        if (!value)
            continue;
        // A port that does not parse never replaces an earlier good one.
        if (name == "port" && fromFlags(*value).value)
            lastPort = *value;
        if (name == "host")
            lastHost = *value;
    }
    // After an error or a help request the option values are not compared.
    if (result.outcome == flags::ParseOutcome::done) {
        FUZZ_CHECK(host == lastHost.value_or("0.0.0.0"));
        FUZZ_CHECK(port == (lastPort ? *fromFlags(*lastPort).value : 8080));
    }

    const std::string usage = set.usage();
    FUZZ_CHECK(usage.starts_with("Usage of wstally:\n") && usage.ends_with("\n"));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> args;
    for (std::size_t start = 0;;) {
        const std::size_t nul = text.find('\0', start);
        // At the last piece `nul` is npos, and substr cuts the oversized count to what is left.
        args.emplace_back(text.substr(start, nul - start));
        if (nul == std::string_view::npos)
            break;
        start = nul + 1;
    }
    // The loop yields one empty argument for an empty input; clearing it lets the parser also see
    // an empty list.
    if (size == 0)
        args.clear();

    checkParse(args);
    for (const std::string& arg : args) {
        FUZZ_CHECK(fromFlags(arg) == reference(arg));
        checkQuote(arg);
    }
    // The separate arguments hold no NUL bytes, so only the whole input puts them through the
    // quoting.
    checkQuote(text);
    return 0;
}

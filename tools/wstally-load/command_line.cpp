// Options take one or two dashes and their value after "=" or as the next argument.
#include "command_line.hpp"

#include <algorithm>
#include <charconv>
#include <functional>

#include "source_list.hpp"

namespace wsload {
namespace {

// Turns the argument list into a Command, and turns one worker's share of a load run back into
// arguments that the same parser reads. Both parsers walk the arguments once: splitOption() cuts
// an option into name and inline value, and the matching entry of a Setter table checks the value
// and stores it. Arguments without a dash are taken as URLs. Values that depend on other options,
// or must stay distinguishable from a default, wait in locals until the loop is over. The first
// complaint ends parsing and is returned as the Failure.
constexpr std::int64_t maxConnections = 10'000'000;

// One option that takes a value. The apply functions write through references to the parser's
// locals, so a table must not outlive the call that built it.
struct Setter {
    std::string_view name;
    std::function<std::string(const std::string&)> apply; // "" on success, else the complaint
};

std::string invalid(const std::string& value, std::string_view name, std::string_view want)
{
    return "invalid value \"" + value + "\" for --" + std::string(name) + ": want " + std::string(want);
}

// Builds a setter that accepts low and high themselves and leaves the target untouched on a bad
// value. The closure keeps a view of the name and a reference to the target, so both must outlive
// it; the callers pass string literals and fields of the command being built.
std::function<std::string(const std::string&)> wholeNumber(std::string_view name, std::int64_t& target,
                                                           std::int64_t low, std::int64_t high)
{
    return [name, &target, low, high](const std::string& value) -> std::string {
        auto number = parseWholeNumber(value);
        if (!number || *number < low || *number > high)
            return invalid(value, name, "a whole number from " + std::to_string(low) + " to " + std::to_string(high));
        target = *number;
        return {};
    };
}

// Like wholeNumber(), for durations from low up to 365 days. The target is optional so that an
// option never given differs from one given as zero: --hold has a low of 0, so "--hold 0s" stores
// 0 while leaving it out stores nothing.
std::function<std::string(const std::string&)> duration(std::string_view name, std::optional<Micros>& target,
                                                        Micros low)
{
    return [name, &target, low](const std::string& value) -> std::string {
        auto parsed = parseDuration(value);
        if (!parsed || *parsed < low || *parsed > std::chrono::hours(24 * 365))
            return invalid(value, name, "a duration such as 500ms, 10s or 2m");
        target = *parsed;
        return {};
    };
}

// Whole microseconds are the unit Micros counts in, so nothing is rounded on the way to a worker:
// 1.5 seconds becomes "1500000us".
std::string durationText(Micros value)
{
    return std::to_string(value.count()) + "us";
}

// Splits "--name=value" / "-name" into the name and the inline value.
std::pair<std::string, std::optional<std::string>> splitOption(const std::string& arg)
{
    std::string_view body(arg);
    // Callers pass only arguments of two or more characters that begin with a dash, so there is
    // always a prefix to remove. A bare "--" yields an empty name, which matches no option.
    body.remove_prefix(body.starts_with("--") ? 2 : 1);
    // Only the first "=" separates, so "--report=a=b.html" gives "report" and "a=b.html".
    // "--report=" gives an empty value, which differs from no value: the next argument is then not
    // consumed.
    const auto equals = body.find('=');
    if (equals == std::string_view::npos)
        return {std::string(body), std::nullopt};
    return {std::string(body.substr(0, equals)), std::string(body.substr(equals + 1))};
}

// Parses what follows the word "watch". URLs and options may be mixed in any order, and a repeated
// option overwrites its earlier value.
Outcome<Command> parseWatch(std::span<const std::string> args)
{
    Command command;
    command.kind = CommandKind::watch;
    std::optional<Micros> timeout;
    const std::vector<Setter> setters = {{"for", duration("for", command.watch.duration, Micros(1))},
                                         {"timeout", duration("timeout", timeout, std::chrono::milliseconds(1))}};
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // A lone "-" is too short to be an option and goes to the URL parser.
        if (arg.size() < 2 || arg[0] != '-') {
            auto endpoint = parseWsUrl(arg);
            if (!endpoint)
                return Failure{endpoint.error()};
            if (endpoint->path == "/")
                endpoint->path = "/ws-count";
            command.watch.servers.push_back(*endpoint);
            continue;
        }
        auto [name, value] = splitOption(arg);
        // Help takes effect when it is reached, so a mistake in an earlier argument is reported
        // instead.
        if (name == "help" || name == "h")
            return Command{CommandKind::help, {}, {}};
        auto setter = std::find_if(setters.begin(), setters.end(), [&](const Setter& s) { return s.name == name; });
        if (setter == setters.end())
            return Failure{"unknown option \"" + arg + "\" for watch (see --help)"};
        if (!value && i + 1 >= args.size())
            return Failure{"option --" + name + " needs a value"};
        // The index advances only when there is no inline value, and the check above ensures that
        // a next argument exists. That argument is taken whatever it looks like: in "--for
        // --timeout", "--timeout" is the value of --for.
        if (auto complaint = setter->apply(value ? *value : args[++i]); !complaint.empty())
            return Failure{complaint};
    }
    if (command.watch.servers.empty())
        return Failure{"watch needs at least one URL: wstally-load watch ws://HOST:PORT/ws-count..."};
    if (timeout)
        command.watch.timeout = *timeout;
    return command;
}

} // namespace

// Parses a load run or a worker's share of one; both use the same options and differ only in the
// command's kind.
Outcome<Command> parseCommandLine(std::span<const std::string> args)
{
    // Only the first argument selects the subcommand; later on, "watch" would be taken for a URL.
    if (!args.empty() && args[0] == "watch")
        return parseWatch(args.subspan(1));
    Command command;
    LoadOptions& o = command.load;
    std::optional<Micros> hold, timeout;
    // Kept as text until the loop ends, because reading the source list needs the target, which
    // may come after --source.
    std::string sourceText, procsText = "auto";
    const std::vector<Setter> setters = {
        {"connections", wholeNumber("connections", o.connections, 1, maxConnections)},
        {"rate", [&](const std::string& value) -> std::string {
             auto rate = parsePositiveNumber(value);
             if (!rate)
                 return invalid(value, "rate", "a number of connections per second greater than 0");
             o.rate = *rate;
             return {};
         }},
        {"inflight", wholeNumber("inflight", o.inflight, 1, 1'000'000)},
        {"hold", duration("hold", hold, Micros(0))},
        {"close", [&](const std::string& value) -> std::string {
             if (value != "graceful" && value != "abort")
                 return invalid(value, "close", "graceful or abort");
             // The check above leaves just two possible values, so whatever is not "abort" is
             // "graceful".
             o.closeMode = value == "abort" ? CloseMode::abort : CloseMode::graceful;
             return {};
         }},
        {"ping-interval", duration("ping-interval", o.pingInterval, std::chrono::milliseconds(1))},
        {"send-interval", duration("send-interval", o.sendInterval, std::chrono::milliseconds(1))},
        {"message-size", wholeNumber("message-size", o.messageSize, 0, 1 << 20)},
        {"source", [&](const std::string& value) { sourceText = value; return std::string(); }},
        {"procs", [&](const std::string& value) { procsText = value; return std::string(); }},
        {"timeout", duration("timeout", timeout, std::chrono::milliseconds(1))},
        {"report", [&](const std::string& value) {
             o.reportPath = value;
             return value.empty() ? std::string("--report needs a file name") : std::string();
         }},
    };
    std::vector<std::string> urls;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg.size() < 2 || arg[0] != '-') {
            urls.push_back(arg);
            continue;
        }
        auto [name, value] = splitOption(arg);
        if (name == "help" || name == "h") {
            command.kind = CommandKind::help;
            return command;
        }
        // Options without a value are handled before the table, so that they never swallow the
        // next argument. The pointer stays null for --worker, which changes the command's kind
        // rather than a bool.
        bool* flag = name == "json" ? &o.json : name == "watch" ? &o.watch : nullptr;
        if (flag != nullptr || name == "worker") {
            if (value)
                return Failure{"option --" + name + " takes no value"};
            if (flag != nullptr)
                *flag = true;
            else
                command.kind = CommandKind::worker;
            continue;
        }
        auto setter = std::find_if(setters.begin(), setters.end(), [&](const Setter& s) { return s.name == name; });
        if (setter == setters.end())
            return Failure{"unknown option \"" + arg + "\" (see --help)"};
        if (!value && i + 1 >= args.size())
            return Failure{"option --" + name + " needs a value"};
        if (auto complaint = setter->apply(value ? *value : args[++i]); !complaint.empty())
            return Failure{complaint};
    }
    if (urls.empty())
        return Failure{"missing URL: wstally-load [options] ws://HOST:PORT/PATH (see --help)"};
    // URLs are collected first and parsed later, so a second one is reported as such even when
    // either is malformed.
    if (urls.size() > 1)
        return Failure{"one URL only, got \"" + urls[0] + "\" and \"" + urls[1] + "\""};
    auto target = parseWsUrl(urls[0]);
    if (!target)
        return Failure{target.error()};
    o.target = *target;
    // The target's address family is handed over with the list, so this must follow the assignment
    // of o.target. An empty --source counts as none given.
    if (!sourceText.empty()) {
        auto sources = parseSourceList(sourceText, o.target.address.family());
        if (!sources)
            return Failure{sources.error()};
        o.sources = *sources;
    }
    // "auto" leaves procs at its default 0, which stands for as many as needed; an explicit 0 is
    // refused.
    if (procsText != "auto") {
        auto procs = parseWholeNumber(procsText);
        if (!procs || *procs < 1 || *procs > 256)
            return Failure{invalid(procsText, "procs", "auto or a whole number from 1 to 256")};
        o.procs = *procs;
    }
    o.hold = hold;
    if (timeout)
        o.timeout = *timeout;
    // duration() admits up to a year, so the tighter limit is applied here, with exactly 1h still
    // allowed. The message shows the parsed value: 2h appears as "7200000000us".
    if (o.timeout > std::chrono::hours(1))
        return Failure{invalid(std::to_string(o.timeout.count()) + "us", "timeout", "at most 1h")};
    return command;
}

// Must stay in step with parseCommandLine(), which reads these arguments in the worker: an option
// that workers need has to be added in both. The hold time, process count, --watch, --json and
// --report are not passed on.
std::vector<std::string> workerArguments(const LoadOptions& share)
{
    std::vector<std::string> args = {"--worker", "--connections", std::to_string(share.connections),
                                     "--inflight", std::to_string(share.inflight),
                                     "--timeout", durationText(share.timeout),
                                     "--close", share.closeMode == CloseMode::abort ? "abort" : "graceful",
                                     "--message-size", std::to_string(share.messageSize)};
    // A rate of 0 means unlimited, which the command line expresses by leaving --rate out.
    if (share.rate > 0) {
        char text[64];
        // Without a precision, to_chars writes the shortest digits that read back as the same
        // double, and the fixed format avoids an exponent: 0.5 gives "0.5". It adds no terminating
        // null, hence the string built from two pointers.
        auto [end, error] = std::to_chars(text, text + sizeof text, share.rate, std::chars_format::fixed);
        args.insert(args.end(), {"--rate", std::string(text, error == std::errc() ? end : text)});
    }
    if (share.pingInterval)
        args.insert(args.end(), {"--ping-interval", durationText(*share.pingInterval)});
    if (share.sendInterval)
        args.insert(args.end(), {"--send-interval", durationText(*share.sendInterval)});
    if (!share.sources.empty())
        args.insert(args.end(), {"--source", sourceListText(share.sources)});
    args.push_back(share.target.url());
    return args;
}

// The defaults quoted in this text are typed by hand, so a change to the initial values in
// LoadOptions or WatchOptions has to be repeated here.
std::string usageText()
{
    return R"(Usage: wstally-load [options] ws://HOST:PORT/PATH
       wstally-load watch [--for DURATION] ws://HOST:PORT/ws-count...

Opens WebSocket connections to the URL, holds them, then closes them, and reports how
many were reached, how fast, and the handshake latencies.

Options:
  --connections N       connections to open (default 1000)
  --rate R              at most R new connections per second (default: unlimited)
  --inflight K          at most K handshakes at once (default 500)
  --hold DURATION       hold the connections this long once opened, e.g. 500ms, 10s, 2m
                        (default: until SIGINT or SIGTERM)
  --close MODE          graceful: a close frame (1000) and a short wait for the echo;
                        abort: a TCP reset (default graceful)
  --ping-interval D     while holding, a ping on each connection every D
  --send-interval D     while holding, a text message on each connection every D
  --message-size BYTES  size of those messages (default 32)
  --source LIST         local addresses to spread connections over, round-robin:
                        a range 127.0.0.1-127.0.0.40 or a list 127.0.0.2,127.0.0.3
  --procs auto|K        worker processes (default auto: as many as the open-file
                        limit requires)
  --timeout DURATION    limit for each connect and handshake (default 5s)
  --watch               also show the server's own count, read from /ws-count
  --json                print the summary as one JSON object
  --report FILE.html    write a self-contained HTML page with charts of the run
  -h, --help            print this help

watch: subscribes to each server's /ws-count and prints every count and their sum once a
second, e.g. "127.0.0.1:8080=5 127.0.0.1:8081=7 total=12".
  --for DURATION        stop after this long (default: until SIGINT or SIGTERM)
  --timeout DURATION    limit for connecting to each server (default 5s)

Exit status: 0 when all the connections were open at once, 1 when not, 2 for a usage
error.
)";
}

} // namespace wsload

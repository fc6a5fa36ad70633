// The load run's option table, "watch" and "merge"; what they share is in shared_options.
#include "cli/command_line.hpp"

#include "cli/option_parsing.hpp"
#include "cli/shared_options.hpp"
#include "cli/source_list.hpp"
#include "values/wall_time.hpp"

namespace wsload {
namespace {

// Turns the program's arguments into a Command, or into the complaint for the first thing that
// does not fit. parseCommandLine hands over to parseWatch or parseMerge when the first argument
// names one of them, and otherwise reads a load run. Each of the three ties option names to
// setters that write into its own command or locals, then lets parseOptions run over the arguments
// once. Whatever depends on more than one option, such as the weights per URL or the stages
// against --rate, is checked after that pass, so the order in which options were typed does not
// matter there.
constexpr std::int64_t maxConnections = 10'000'000;
constexpr std::int64_t maxSegments = 10'000;

// "2/3": the second of three segments.
Outcome<RunSegment> parseSegment(const std::string& text)
{
    // Without a slash, `slash` is npos: the first substr then takes the whole text, and `count`
    // must be set to nullopt by hand because slash + 1 would wrap round to 0.
    const auto slash = text.find('/');
    const auto index = parseWholeNumber(std::string_view(text).substr(0, slash));
    const auto count = slash == std::string::npos ? std::nullopt : parseWholeNumber(std::string_view(text).substr(slash + 1));
    // The lower bound on the index and index <= count together keep the count at 1 or more, so it
    // needs no lower check of its own.
    if (!index || !count || *index < 1 || *count > maxSegments || *index > *count)
        return Failure{invalidValue(text, "segment", "I/N with 1 <= I <= N <= " + std::to_string(maxSegments) +
                                                       ", e.g. 2/3 for the second of three")};
    return RunSegment{*index, *count};
}

bool runIdFits(std::string_view id)
{
    // The length is in bytes. Finding no character outside the list means that all of them are
    // allowed.
    return !id.empty() && id.size() <= 100 &&
           id.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._:-") == std::string_view::npos;
}

// "3,1": one whole number from 1 to 1000 per target.
Outcome<std::vector<std::int64_t>> parseSpread(std::string_view text, std::size_t targets)
{
    // For "3,1" the first pass reads 3 and moves start to 2; the second finds no comma, takes the
    // end (3) as one, reads 1 and moves start to 4, past the size, which ends the loop.
    std::vector<std::int64_t> weights;
    std::size_t start = 0;
    // Each pass takes one weight.
    while (start <= text.size()) {
        // Because the loop runs while start <= size, a trailing comma yields one more, empty
        // piece, which goes to parseWholeNumber like the others instead of being dropped.
        auto comma = text.find(',', start);
        if (comma == std::string_view::npos)
            comma = text.size();
        auto weight = parseWholeNumber(text.substr(start, comma - start));
        if (!weight || *weight < 1 || *weight > 1000)
            return Failure{invalidValue(std::string(text), "spread", "weights from 1 to 1000, one per URL, e.g. 3,1")};
        weights.push_back(*weight);
        start = comma + 1;
    }
    // Weights belong to URLs by position, so a list of another length cannot be matched up. This
    // is why parsing waits until the targets are known.
    if (weights.size() != targets)
        return Failure{"--spread has " + std::to_string(weights.size()) + " weights for " + std::to_string(targets) +
                       " URLs: give one per URL"};
    return weights;
}

ValueSetter thresholdSetter(std::vector<Threshold>& thresholds)
{
    // The setter holds a reference, so the vector must outlive it. Each use of the option appends,
    // and a repeated --threshold adds to the earlier ones.
    return [&thresholds](const std::string& value) -> std::string {
        auto threshold = parseThreshold(value);
        if (!threshold)
            return threshold.error();
        thresholds.push_back(*threshold);
        return {};
    };
}

ValueSetter collector(std::vector<std::string>& values)
{
    // Appends without a check. Two spellings of an option can share one vector, as "H" and
    // "header" do, and their values then stay in the order typed.
    return [&values](const std::string& value) {
        values.push_back(value);
        return std::string();
    };
}

// The same URL twice is watched once: its count is in the total once.
Outcome<Command> parseWatch(std::span<const std::string> args)
{
    Command command;
    command.kind = CommandKind::watch;
    WatchOptions& o = command.watch;
    // An optional, so that the default already in WatchOptions stays unless --timeout is given.
    std::optional<Micros> timeout;
    std::vector<std::string> headers;
    // The setters point into `command` and the locals above, so those must live until parseOptions
    // returns. The low bound of one microsecond for "for" refuses a duration of zero.
    const std::vector<OptionSpec> specs = {{"for", durationSetter("for", o.duration, Micros(1))},
                                           {"timeout", durationSetter("timeout", timeout, std::chrono::milliseconds(1))},
                                           {"json", {}, &o.json},
                                           {"metrics", metricsSetter(o.metricsAddress)},
                                           {"H", collector(headers)},
                                           {"header", collector(headers)},
                                           {"insecure", {}, &o.tls.insecure},
                                           {"ca", textSetter("ca", o.tls.caFile)}};
    auto parsed = parseOptions(args, specs, " for watch");
    if (!parsed)
        return Failure{parsed.error()};
    // Comes before the check for URLs, so that asking for help needs none. A fresh Command is
    // returned, which drops whatever options before --help had already set.
    if (parsed->help || parsed->version)
        return Command{parsed->help ? CommandKind::help : CommandKind::version, CommandKind::watch, {}, {}, {}};
    for (const std::string& url : parsed->positional) {
        auto endpoint = parseCountUrl(url);
        if (!endpoint)
            return Failure{endpoint.error()};
        addCountUrl(o.servers, *endpoint);
    }
    if (o.servers.empty())
        return Failure{"watch needs at least one URL: wstally-load watch ws://HOST:PORT/ws-count..."};
    // Needs both the full list of servers and the TLS options, so it cannot run inside a setter.
    if (auto complaint = checkTlsOptions(o.servers, o.tls); !complaint.empty())
        return Failure{complaint};
    if (auto complaint = addHeaderLines(headers, o.request); !complaint.empty())
        return Failure{complaint};
    if (timeout)
        o.timeout = *timeout;
    return command;
}

// After a plain --watch, a URL is a load target; a count URL there was surely meant for
// --watch=URL, and loading it instead would pass unnoticed.
std::string countUrlAfterPlainWatch(std::span<const std::string> args)
{
    // Writing i + 1 < size rather than i < size - 1 keeps an empty argument list from wrapping
    // round. A --watch in last place has nothing after it to judge.
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] != "--watch" && args[i] != "-watch")
            continue;
        // An argument that does not parse as a URL is passed over here; if it is a target, the
        // main pass reports it.
        auto url = parseWsUrl(args[i + 1]);
        if (url && url->path.starts_with("/ws-count"))
            return "--watch takes count URLs after \"=\": --watch=" + args[i + 1] +
                   " (after a space, a URL is a load target)";
    }
    return {};
}

Outcome<Command> parseMerge(std::span<const std::string> args)
{
    Command command;
    command.kind = CommandKind::merge;
    MergeOptions& o = command.merge;
    // As in parseWatch, the setters write straight into `command`, here through `o`.
    const std::vector<OptionSpec> specs = {{"json", {}, &o.json},
                                           {"report", textSetter("report", o.reportPath)},
                                           {"threshold", thresholdSetter(o.thresholds)}};
    auto parsed = parseOptions(args, specs, " for merge");
    if (!parsed)
        return Failure{parsed.error()};
    if (parsed->help || parsed->version)
        return Command{parsed->help ? CommandKind::help : CommandKind::version, CommandKind::merge, {}, {}, {}};
    // Copied after the help check, in the order typed; the names are not opened or compared here.
    o.inputs = parsed->positional;
    if (o.inputs.empty())
        return Failure{"merge needs at least one file: wstally-load merge a.json b.json..."};
    return command;
}

} // namespace

Outcome<Command> parseCommandLine(std::span<const std::string> args)
{
    // Subcommands count in first place only. Further on, "watch" or "merge" is an ordinary
    // argument and would be read as a URL or an option's value.
    if (!args.empty() && args[0] == "watch")
        return parseWatch(args.subspan(1));
    if (!args.empty() && args[0] == "merge")
        return parseMerge(args.subspan(1));
    Command command;
    LoadOptions& o = command.load;
    o.commandLine.assign(args.begin(), args.end());
    // Optionals tell "not given" from a given value. The --stages check relies on that, and so do
    // the defaults filled in at the end.
    std::optional<Micros> hold, timeout, closeTimeout, metricsLinger;
    std::optional<std::int64_t> connections;
    std::optional<double> rate;
    std::string sourceText, procsText = "auto", stagesText, origin, spreadText, segmentText, startAtText;
    std::vector<std::string> headers;
    // wholeNumberSetter writes to a plain integer, so the number goes through a local and reaches
    // the optional once it has passed the range check.
    const auto setConnections = [&](const std::string& value) -> std::string {
        std::int64_t number = 0;
        if (auto complaint = wholeNumberSetter("connections", number, 1, maxConnections)(value); !complaint.empty())
            return complaint;
        connections = number;
        return {};
    };
    const auto setRate = [&](const std::string& value) -> std::string {
        rate = parsePositiveNumber(value);
        return rate ? std::string() : invalidValue(value, "rate", "a number of connections per second greater than 0");
    };
    const auto setClose = [&](const std::string& value) -> std::string {
        if (value != "graceful" && value != "abort")
            return invalidValue(value, "close", "graceful or abort");
        o.closeMode = value == "abort" ? CloseMode::abort : CloseMode::graceful;
        return {};
    };
    // One value may hold several URLs, and repeated --watch=... options add to the same list. A
    // bad URL ends the whole parse, so a half-added list is never used.
    const auto addWatchUrls = [&](const std::string& value) -> std::string {
        for (std::string_view text : splitUrlList(value)) {
            auto url = parseCountUrl(text);
            if (!url)
                return "--watch=" + value + ": " + url.error();
            addCountUrl(o.watchUrls, *url);
        }
        return {};
    };
    // Stores the text unread, for options that are parsed after the pass. The inner lambda refers
    // to the caller's string, not to this parameter, so it stays valid after `keep` returns.
    const auto keep = [](std::string& target) {
        return [&target](const std::string& value) { target = value; return std::string(); };
    };
    // "watch" is the one entry with both a setter and a flag: plain --watch sets the flag, and
    // --watch=URL sets it and adds the URLs as well.
    const std::vector<OptionSpec> specs = {
        {"connections", setConnections},
        {"rate", setRate},
        {"inflight", wholeNumberSetter("inflight", o.inflight, 1, 1'000'000)},
        {"hold", durationSetter("hold", hold, Micros(0))},
        {"stages", keep(stagesText)},
        {"close", setClose},
        {"close-timeout", durationSetter("close-timeout", closeTimeout, std::chrono::milliseconds(1))},
        {"ping-interval", durationSetter("ping-interval", o.pingInterval, std::chrono::milliseconds(1))},
        {"send-interval", durationSetter("send-interval", o.sendInterval, std::chrono::milliseconds(1))},
        {"message-size", wholeNumberSetter("message-size", o.messageSize, 0, 1 << 20)},
        {"source", keep(sourceText)},
        {"procs", keep(procsText)},
        {"timeout", durationSetter("timeout", timeout, std::chrono::milliseconds(1))},
        {"H", collector(headers)},
        {"header", collector(headers)},
        {"origin", textSetter("origin", origin)},
        {"subprotocol", textSetter("subprotocol", o.request.subprotocol)},
        {"insecure", {}, &o.tls.insecure},
        {"ca", textSetter("ca", o.tls.caFile)},
        {"threshold", thresholdSetter(o.thresholds)},
        {"watch", addWatchUrls, &o.watch},
        {"json", {}, &o.json},
        {"report", textSetter("report", o.reportPath)},
        {"json-lines", textSetter("json-lines", o.jsonLinesPath)},
        {"spread", keep(spreadText)},
        {"metrics", metricsSetter(o.metricsAddress)},
        {"metrics-linger", durationSetter("metrics-linger", metricsLinger, Micros(0))},
        {"segment", keep(segmentText)},
        {"start-at", keep(startAtText)},
        {"run-id", textSetter("run-id", o.runId)},
    };
    // Looks at the raw arguments before parseOptions, so this complaint also wins over a --help on
    // the same line.
    if (auto complaint = countUrlAfterPlainWatch(args); !complaint.empty())
        return Failure{complaint};
    auto parsed = parseOptions(args, specs);
    if (!parsed)
        return Failure{parsed.error()};
    if (parsed->help || parsed->version) {
        command.kind = parsed->help ? CommandKind::help : CommandKind::version;
        return command;
    }
    const auto& urls = parsed->positional;
    if (urls.empty())
        return Failure{"missing URL: wstally-load [options] ws://HOST:PORT/PATH (see --help)"};
    if (urls.size() > 1000)
        return Failure{"at most 1000 URLs"};
    // Keeps the order typed, which the weights of --spread follow.
    for (const std::string& url : urls) {
        auto target = parseWsUrl(url);
        if (!target)
            return Failure{target.error()};
        o.targets.push_back(*target);
    }
    // Equal weights by default, so that there is one per target even without --spread.
    o.spread.assign(o.targets.size(), 1);
    if (!spreadText.empty()) {
        auto spread = parseSpread(spreadText, o.targets.size());
        if (!spread)
            return Failure{spread.error()};
        o.spread = *spread;
    }
    // TLS settings apply to load targets and count URLs alike, so both are checked together.
    std::vector<Endpoint> everyUrl = o.targets;
    everyUrl.insert(everyUrl.end(), o.watchUrls.begin(), o.watchUrls.end());
    if (auto complaint = checkTlsOptions(everyUrl, o.tls); !complaint.empty())
        return Failure{complaint};
    // The name ends up in a request header, where a comma would make it a list and a line break
    // would end the line.
    if (const std::string bad = std::string(o.request.subprotocol);
        bad.find_first_of(" \t\r\n,;\"") != std::string::npos)
        return Failure{invalidValue(bad, "subprotocol", "one protocol name (an HTTP token)")};

    // Tests whether the options were given, not their values: even --hold=0s next to --stages is
    // refused.
    if (!stagesText.empty()) {
        if (connections || rate || hold)
            return Failure{"--stages sets the whole load: leave out --connections, --rate and --hold"};
        auto stages = parseStages(stagesText, maxConnections);
        if (!stages)
            return Failure{stages.error()};
        o.schedule.stages = *stages;
        o.schedule.connections = o.schedule.peakLevel();
        // Checked apart from the peak, since a load that falls and rises again can start more
        // connections than it ever holds open.
        if (o.schedule.connectionsStarted() > maxConnections)
            return Failure{"--stages starts more than " + std::to_string(maxConnections) + " connections in all"};
    } else {
        o.schedule.connections = connections.value_or(1000);
        o.schedule.rate = rate.value_or(0);
    }
    // Must be copied before the segment is cut out. Without --segment the two schedules stay
    // equal.
    o.wholeSchedule = o.schedule;
    if (!segmentText.empty()) {
        auto segment = parseSegment(segmentText);
        if (!segment)
            return Failure{segment.error()};
        o.segment = *segment;
        // Users count segments from 1 and share() from 0: "2/3" becomes share(3, 1).
        o.schedule = o.wholeSchedule.share(segment->count, segment->index - 1);
        // Happens when there are fewer connections than segments: 2 connections cannot give each
        // of 3 segments one.
        if (o.schedule.connectionsStarted() == 0)
            return Failure{"--segment " + segmentText + " leaves this segment no connection to open: the run has " +
                           std::to_string(o.wholeSchedule.connectionsStarted()) + " for " +
                           std::to_string(segment->count) + " segments"};
    }
    if (!startAtText.empty()) {
        o.startAt = parseWallTime(startAtText);
        if (!o.startAt)
            return Failure{invalidValue(startAtText, "start-at",
                                        "a time such as 2026-12-18T03:04:05Z (RFC 3339) or Unix seconds")};
    }
    if (!o.runId.empty() && !runIdFits(o.runId))
        return Failure{invalidValue(o.runId, "run-id", "up to 100 letters, digits and . _ : -")};
    // The source list is read for the address family of the first target, which exists because an
    // empty URL list was refused above.
    if (!sourceText.empty()) {
        auto sources = parseSourceList(sourceText, addressFamily(o.targets.front()));
        if (!sources)
            return Failure{sources.error()};
        o.sources = *sources;
    }
    // "auto" leaves procs at 0, its default. An explicit 0 is refused, so 0 keeps that one
    // meaning.
    if (procsText != "auto") {
        auto procs = parseWholeNumber(procsText);
        if (!procs || *procs < 1 || *procs > 256)
            return Failure{invalidValue(procsText, "procs", "auto or a whole number from 1 to 256")};
        o.procs = *procs;
    }
    // Put in front of the other headers and then passed through addHeaderLines with them, so it
    // gets the same checks.
    if (!origin.empty())
        headers.insert(headers.begin(), "Origin: " + origin);
    if (auto complaint = addHeaderLines(headers, o.request); !complaint.empty())
        return Failure{complaint};
    o.hold = hold;
    if (metricsLinger)
        o.metricsLinger = *metricsLinger;
    if (timeout)
        o.timeout = *timeout;
    if (closeTimeout)
        o.closeTimeout = *closeTimeout;
    // durationSetter accepts up to a year, so these two need their own, tighter limit. It is
    // tested on the final values, defaults included.
    if (o.timeout > std::chrono::hours(1) || o.closeTimeout > std::chrono::hours(1))
        return Failure{"--timeout and --close-timeout are at most 1h"};
    return command;
}

} // namespace wsload

// Counts must be whole numbers written as integers; nothing here throws, whatever the file.
#include "results/summary_reader.hpp"

#include "results/timeline_json.hpp"

namespace wsload {
namespace {

namespace json = boost::json;

// A whole number of 0 or more, written as an integer; nothing else, and nothing throws.
std::optional<std::uint64_t> wholeNumber(const json::value* value)
{
    if (value != nullptr && value->is_uint64())
        return value->as_uint64();
    if (value != nullptr && value->is_int64() && value->as_int64() >= 0)
        return static_cast<std::uint64_t>(value->as_int64());
    return std::nullopt;
}

struct Reader {
    const json::object& object;
    std::string where;
    std::string problem;

    std::uint64_t count(std::string_view key)
    {
        if (const auto number = wholeNumber(object.if_contains(key)))
            return *number;
        if (problem.empty())
            problem = where + ": no whole number \"" + std::string(key) + "\"";
        return 0;
    }
    std::optional<double> number(std::string_view key)
    {
        const json::value* value = object.if_contains(key);
        if (value == nullptr || value->is_null())
            return std::nullopt;
        if (value->is_number())
            return value->to_number<double>();
        if (problem.empty())
            problem = where + ": \"" + std::string(key) + "\" is not a number";
        return std::nullopt;
    }
    const json::object& child(std::string_view key)
    {
        static const json::object empty;
        const json::value* value = object.if_contains(key);
        if (value != nullptr && value->is_object())
            return value->as_object();
        if (problem.empty())
            problem = where + ": no object \"" + std::string(key) + "\"";
        return empty;
    }
    std::string text(std::string_view key)
    {
        const json::value* value = object.if_contains(key);
        return value != nullptr && value->is_string() ? std::string(value->as_string()) : std::string();
    }
};

bool readHistogram(const json::object& object, LatencyHistogram& histogram)
{
    const json::value* buckets = object.if_contains("buckets");
    if (buckets == nullptr || !buckets->is_array())
        return false;
    for (const json::value& item : buckets->as_array()) {
        if (!item.is_array() || item.as_array().size() != 2)
            return false;
        const json::array& pair = item.as_array();
        const auto low = wholeNumber(&pair[0]), count = wholeNumber(&pair[1]);
        if (!low || !count || !histogram.addToBucket(*low, *count))
            return false;
    }
    if (histogram.count() == 0)
        return true;
    const auto min = wholeNumber(object.if_contains("min")), max = wholeNumber(object.if_contains("max")),
               sum = wholeNumber(object.if_contains("sum"));
    if (!min || !max || !sum)
        return false;
    histogram.setSummary(*min, *max, *sum);
    return true;
}

} // namespace

Outcome<RunResult> readSummaryJson(const json::value& parsed, const std::string& name)
{
    Reader r{parsed.as_object(), name, {}};
    RunResult run;
    run.url = r.text("url");
    run.target = r.count("target");
    run.peakHeld = r.count("connections");
    run.procs = r.count("procs");
    run.secondsToReach = r.number("time_to_reach_s");
    run.heldSeconds = r.number("held_s").value_or(0);
    run.interrupted = r.object.if_contains("interrupted") != nullptr && r.object.at("interrupted").is_bool() &&
                      r.object.at("interrupted").as_bool();
    WorkerReport& t = run.totals;
    t.phase = WorkerPhase::done;
    t.started = r.count("started");
    t.connected = r.count("opened");
    t.cancelled = r.count("cancelled");
    t.dropped = r.count("dropped");
    t.pingsSent = r.count("pings_sent");
    t.pongs = r.count("pongs");
    t.messagesSent = r.count("messages_sent");
    t.rssBytes = r.count("client_rss_bytes");
    run.missing = r.count("missing");
    Reader failures{r.child("failures"), name + " failures", {}};
    for (FailureKind kind : allFailureKinds)
        t.failures[static_cast<std::size_t>(kind)] = failures.count(failureKey(kind));
    Reader close{r.child("close"), name + " close", {}};
    t.close = {close.count("echo"), close.count("no_echo"), close.count("reset"), close.count("gave_up")};
    run.closeSeconds = close.number("seconds").value_or(0);
    run.closeMode = close.text("mode") == "abort" ? CloseMode::abort : CloseMode::graceful;
    Reader histograms{r.child("histograms"), name + " histograms", {}};
    for (const char* problem : {r.problem.c_str(), failures.problem.c_str(), close.problem.c_str(), histograms.problem.c_str()})
        if (*problem != '\0')
            return Failure{std::string(problem) + ": not a wstally-load --json summary"};
    if (!readHistogram(histograms.child("handshake"), t.handshake) || !readHistogram(histograms.child("ping"), t.pingRoundTrip))
        return Failure{name + ": a latency histogram is malformed"};
    if (const json::value* errors = r.object.if_contains("errors"); errors != nullptr && errors->is_object())
        for (const auto& entry : errors->as_object())
            if (entry.value().is_string())
                run.details.push_back({std::string(entry.key()), std::string(entry.value().as_string())});
    if (const json::value* problems = r.object.if_contains("worker_problems"); problems != nullptr && problems->is_array())
        for (const json::value& problem : problems->as_array())
            if (problem.is_string())
                run.workerProblems.push_back(name + ": " + std::string(problem.as_string()));
    if (const json::value* targets = r.object.if_contains("targets"); targets != nullptr && targets->is_array())
        for (const json::value& item : targets->as_array()) {
            if (!item.is_object())
                return Failure{name + ": a target is not an object"};
            Reader target{item.as_object(), name + " target", {}};
            TargetTally tally{target.count("started"), target.count("opened"), 0, target.count("failed"),
                              target.count("dropped"), target.count("closed"), {}};
            run.targets.push_back({target.text("url"), static_cast<std::int64_t>(target.count("weight")), target.count("open_peak")});
            if (!target.problem.empty() || !readHistogram(target.child("histogram"), tally.handshake))
                return Failure{target.problem.empty() ? name + ": a target's histogram is malformed" : target.problem};
            t.targets.push_back(std::move(tally));
        }
    const json::object& meta = r.child("run");
    Reader metaReader{meta, name, {}};
    run.meta.version = metaReader.text("version");
    run.meta.startedAt = metaReader.text("started_at");
    run.meta.host = metaReader.text("host");
    if (const json::value* timeline = r.object.if_contains("timeline"); timeline != nullptr && !timeline->is_null()) {
        if (!timeline->is_array())
            return Failure{name + ": \"timeline\" is not an array"};
        for (const json::value& record : timeline->as_array()) {
            auto sample = readTimelineRecord(record);
            if (!sample || (!run.timeline.empty() && sample->seconds < run.timeline.back().seconds))
                return Failure{name + ": a timeline record is malformed or out of order"};
            run.timeline.push_back(*sample);
        }
        if (!run.timeline.empty())
            run.runSeconds = run.timeline.back().seconds;
    }
    return run;
}

} // namespace wsload

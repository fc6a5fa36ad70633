// Summaries are read with Boost.JSON; every field a summary needs must be there, so a file
// that is not a wstally-load summary fails by name instead of adding zeros.
#include "merge_command.hpp"

#include <boost/json.hpp>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "results/html_report.hpp"
#include "results/output_file.hpp"
#include "results/run_summary.hpp"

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

std::string readFile(const std::string& path, bool& ok)
{
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    ok = static_cast<bool>(file);
    return text.str();
}

// The same run given twice (the same file, or a copy) would count it twice. Two summaries
// are one run when they are equal as JSON: two runs differ at least in their figures, even
// when they started in the same second with the same command line on the same machine.
struct SeenRun {
    std::string name;
    json::value summary;
};

std::string sameRunAs(const std::vector<SeenRun>& seen, const SeenRun& run)
{
    for (const SeenRun& earlier : seen)
        if (earlier.summary == run.summary) {
            const json::value* meta = run.summary.as_object().if_contains("run");
            const json::value* started = meta != nullptr && meta->is_object() ? meta->as_object().if_contains("started_at") : nullptr;
            std::string when;
            if (started != nullptr && started->is_string())
                when = " (started " + std::string(started->as_string()) + ")";
            return earlier.name + " and " + run.name + " are the same run" + when + ": give each run once";
        }
    return {};
}

Outcome<json::value> parseSummaryText(const std::string& jsonText, const std::string& name)
{
    boost::system::error_code error;
    json::value parsed = json::parse(jsonText, error);
    if (error || !parsed.is_object())
        return Failure{name + ": not a wstally-load --json summary (" + (error ? error.message() : "not an object") + ")"};
    return parsed;
}

Outcome<RunResult> summaryOf(const json::value& parsed, const std::string& name)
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
    return run;
}

} // namespace

Outcome<RunResult> readSummary(const std::string& jsonText, const std::string& name)
{
    auto parsed = parseSummaryText(jsonText, name);
    if (!parsed)
        return Failure{parsed.error()};
    return summaryOf(*parsed, name);
}

void mergeInto(RunResult& into, const RunResult& run)
{
    into.target += run.target;
    into.peakHeld += run.peakHeld;
    into.procs += run.procs;
    if (run.secondsToReach)
        into.secondsToReach = std::max(into.secondsToReach.value_or(0), *run.secondsToReach);
    into.heldSeconds = std::max(into.heldSeconds, run.heldSeconds);
    into.closeSeconds = std::max(into.closeSeconds, run.closeSeconds);
    into.interrupted = into.interrupted || run.interrupted;
    into.missing += run.missing;
    // Targets are matched by URL: the same target in two runs is one line.
    WorkerReport totals = run.totals;
    totals.targets.clear();
    into.totals.add(totals);
    for (std::size_t i = 0; i < run.targets.size() && i < run.totals.targets.size(); ++i) {
        auto found = std::find_if(into.targets.begin(), into.targets.end(),
                                  [&](const TargetResult& t) { return t.url == run.targets[i].url; });
        if (found == into.targets.end()) {
            into.targets.push_back(run.targets[i]);
            into.totals.targets.push_back(run.totals.targets[i]);
            continue;
        }
        const auto at = static_cast<std::size_t>(found - into.targets.begin());
        found->peakHeld += run.targets[i].peakHeld;
        into.totals.targets[at].add(run.totals.targets[i]);
    }
    into.workerProblems.insert(into.workerProblems.end(), run.workerProblems.begin(), run.workerProblems.end());
    for (const FailureDetail& detail : run.details)
        if (std::none_of(into.details.begin(), into.details.end(), [&](const FailureDetail& d) { return d.key == detail.key; }))
            into.details.push_back(detail);
    if (into.url.find(run.url) == std::string::npos)
        into.url += into.url.empty() ? run.url : " " + run.url;
}

int runMerge(const MergeOptions& options)
{
    std::optional<OutputFile> report;
    if (!options.reportPath.empty()) {
        auto file = OutputFile::create(options.reportPath, "report");
        if (!file) {
            std::fprintf(stderr, "wstally-load: %s\n", file.error().c_str());
            return 3;
        }
        report = std::move(*file);
    }
    RunResult merged;
    merged.totals.phase = WorkerPhase::done;
    merged.meta.version = WSTALLY_LOAD_VERSION;
    merged.meta.commandLine = {"merge"};
    std::vector<SeenRun> seen;
    for (const std::string& input : options.inputs) {
        bool ok = false;
        const std::string text = readFile(input, ok);
        auto parsed = ok ? parseSummaryText(text, input) : Outcome<json::value>(Failure{"cannot read " + input});
        auto run = parsed ? summaryOf(*parsed, input) : Outcome<RunResult>(Failure{parsed.error()});
        if (!run) {
            std::fprintf(stderr, "wstally-load: %s\n", run.error().c_str());
            return 3;
        }
        SeenRun thisRun{input, std::move(*parsed)};
        if (const std::string twice = sameRunAs(seen, thisRun); !twice.empty()) {
            std::fprintf(stderr, "wstally-load: %s\n", twice.c_str());
            return 3;
        }
        seen.push_back(std::move(thisRun));
        merged.meta.commandLine.push_back(input);
        if (merged.meta.startedAt.empty() || (!run->meta.startedAt.empty() && run->meta.startedAt < merged.meta.startedAt))
            merged.meta.startedAt = run->meta.startedAt;
        merged.meta.host += (merged.meta.host.empty() ? "" : " ") + run->meta.host;
        mergeInto(merged, *run);
    }
    merged.thresholds = thresholdsWithDefaults(options.thresholds);
    const Verdict verdict = judge(merged);
    std::fputs((options.json ? formatSummaryJson(merged, verdict) : formatSummaryText(merged, verdict)).c_str(), stdout);
    std::fflush(stdout);
    int status = verdict.passed ? 0 : 1;
    if (report) {
        if (auto problem = report->write(reportHtml(merged, verdict)); !problem.empty()) {
            std::fprintf(stderr, "wstally-load: %s\n", problem.c_str());
            status = 3;
        }
    }
    if (!verdict.passed)
        std::fprintf(stderr, "wstally-load: %s\n", failureMessage(merged, verdict).c_str());
    return status;
}

} // namespace wsload

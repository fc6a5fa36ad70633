// Summaries are parsed with Boost.JSON and read by results/summary_reader; the runs'
// timelines are summed once all are read, and only if every run has one.
#include "merge_command.hpp"

#include <boost/json.hpp>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "results/html_report.hpp"
#include "results/merged_timeline.hpp"
#include "results/output_file.hpp"
#include "results/run_summary.hpp"
#include "results/summary_reader.hpp"

namespace wsload {
namespace {

namespace json = boost::json;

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

} // namespace

Outcome<RunResult> readSummary(const std::string& jsonText, const std::string& name)
{
    auto parsed = parseSummaryText(jsonText, name);
    if (!parsed)
        return Failure{parsed.error()};
    return readSummaryJson(*parsed, name);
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
    std::vector<RunTimeline> timelines;
    for (const std::string& input : options.inputs) {
        bool ok = false;
        const std::string text = readFile(input, ok);
        auto parsed = ok ? parseSummaryText(text, input) : Outcome<json::value>(Failure{"cannot read " + input});
        auto run = parsed ? readSummaryJson(*parsed, input) : Outcome<RunResult>(Failure{parsed.error()});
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
        timelines.push_back({run->url, std::move(run->timeline)});
    }
    // Runs from before the summaries had a timeline leave the merged run without one.
    if (!timelines.empty() && std::none_of(timelines.begin(), timelines.end(), [](const RunTimeline& t) { return t.samples.empty(); })) {
        merged.timeline = sumBySecond(timelines);
        merged.runSeconds = merged.timeline.back().seconds;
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

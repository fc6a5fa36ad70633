// Summaries are parsed with Boost.JSON and read by results/summary_reader; the runs'
// timelines are summed once all are read, and only if every run has one. One run merges
// into itself: every figure, and its timeline, as it was.
#include "merge_command.hpp"

#include <boost/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>

#include "results/html_report.hpp"
#include "results/merged_timeline.hpp"
#include "results/output_file.hpp"
#include "results/run_summary.hpp"
#include "results/summary_reader.hpp"

namespace wsload {
namespace {

namespace json = boost::json;

// Combines saved run summaries into one result and judges it. Each input is read, parsed and
// compared with the earlier ones; then the segments and thresholds are checked, and the runs are
// folded one by one into an empty RunResult. Figures that need all the runs at once, such as the
// server count and the summed timeline, are worked out around that loop. The checks come first
// because the loop alters the inputs: it prefixes their worker problems and moves their timelines
// out. Helpers report trouble as a Failure or a non-empty message, which runMerge turns into an
// exit status.
constexpr int exitUsage = 2;
constexpr int exitUnreadable = 3;

// The whole file, or why it cannot be read.
Outcome<std::string> readFile(const std::string& path)
{
    // The deleter closes the file on each way out of the function; a null pointer from a failed
    // open is not passed to it.
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!file)
        return Failure{"cannot read " + path + ": " + std::strerror(errno)};
    std::string text;
    char chunk[64 * 1024];
    // Each pass reads a chunk; the loop ends at the end of the file or on an error.
    for (;;) {
        const std::size_t got = std::fread(chunk, 1, sizeof chunk, file.get());
        // Appended before the length test so the last, partial chunk is kept: a 100 KiB file
        // arrives as 65536 and then 36864 bytes. A file of exactly 64 KiB needs a second pass that
        // reads nothing.
        text.append(chunk, got);
        if (got < sizeof chunk)
            break;
    }
    // A short read looks the same at the end of the file and on an error; only this test tells a
    // whole text from a cut one.
    if (std::ferror(file.get()))
        return Failure{"cannot read " + path + ": " + std::strerror(errno)};
    return text;
}

// The same run given twice (the same file, or a copy) would count it twice. Two summaries
// are one run when they are equal as JSON: two runs differ at least in their figures, even
// when they started in the same second with the same command line on the same machine.
struct SeenRun {
    std::string name;
    // Kept as parsed JSON, not as text, so a copy with other spacing or key order still compares
    // equal.
    json::value summary;
};

// Empty when the run is new, otherwise the message to print. The caller adds a run to `seen` only
// after this check, or it would match itself.
std::string sameRunAs(const std::vector<SeenRun>& seen, const SeenRun& run)
{
    for (const SeenRun& earlier : seen)
        if (earlier.summary == run.summary) {
            // as_object() cannot fail here: parseSummaryText lets only objects through.
            const json::value* meta = run.summary.as_object().if_contains("run");
            // The start time only helps the reader find the run. When "run" or "started_at" is
            // absent or of another type, the message goes without it.
            const json::value* started = meta != nullptr && meta->is_object() ? meta->as_object().if_contains("started_at") : nullptr;
            std::string when;
            if (started != nullptr && started->is_string())
                when = " (started " + std::string(started->as_string()) + ")";
            return earlier.name + " and " + run.name + " are the same run" + when + ": give each run once";
        }
    return {};
}

// Parsing with an error code turns malformed text into a Failure that names the input, where the
// other overload would throw. Valid JSON that is not an object, such as `[1]`, is refused as well,
// since later code calls as_object() on the result.
Outcome<json::value> parseSummaryText(const std::string& jsonText, const std::string& name)
{
    boost::system::error_code error;
    json::value parsed = json::parse(jsonText, error);
    if (error || !parsed.is_object())
        return Failure{name + ": not a wstally-load --json summary (" + (error ? error.message() : "not an object") + ")"};
    return parsed;
}

struct InputRun {
    // The path as given on the command line, used to tell the runs apart in messages.
    std::string name;
    RunResult run;
};

// For messages only: the texts in their given order, joined by commas, or "none" so that a run
// without thresholds does not leave a blank.
std::string thresholdList(const std::vector<Threshold>& thresholds)
{
    std::string list;
    for (const Threshold& threshold : thresholds)
        list += (list.empty() ? "" : ", ") + threshold.text;
    return list.empty() ? "none" : list;
}

// Sorted copies make the comparison ignore the order in which thresholds were given. It is still
// one of texts: a threshold given twice differs from the same one given once.
std::vector<std::string> sortedTexts(const std::vector<Threshold>& thresholds)
{
    std::vector<std::string> texts;
    for (const Threshold& threshold : thresholds)
        texts.push_back(threshold.text);
    std::sort(texts.begin(), texts.end());
    return texts;
}

// The runs' own thresholds when they agree; why not, when they do not.
Outcome<std::vector<Threshold>> agreedThresholds(const std::vector<InputRun>& inputs)
{
    // Needs at least one input. Comparing each run with the first is enough, as equal lists are
    // equal to each other too.
    const InputRun& first = inputs.front();
    for (const InputRun& input : inputs)
        if (sortedTexts(input.run.thresholds) != sortedTexts(first.run.thresholds))
            return Failure{"the runs were judged by different thresholds (" + first.name + ": " +
                           thresholdList(first.run.thresholds) + "; " + input.name + ": " +
                           thresholdList(input.run.thresholds) + "): give merge --threshold to judge them together"};
    return first.run.thresholds;
}

// What a run's server count counted: its count URLs, or for a summary that does not name
// them, its targets.
std::string countedServers(const RunResult& run)
{
    // A sorted copy, so that two runs naming the same URLs in a different order get the same key:
    // "b a" and "a b" both become "a b ".
    std::vector<std::string> urls = run.countUrls;
    std::sort(urls.begin(), urls.end());
    std::string servers;
    for (const std::string& url : urls)
        servers += url + " ";
    return servers.empty() ? run.url : servers;
}

// Runs against the same count URLs read the same servers: their freshest reading is taken
// once; readings of other servers add up, and so do the runs' own open counts.
std::optional<ServerCountReading> mergedServerCount(const std::vector<InputRun>& inputs)
{
    // One reading for each set of servers, under the key from countedServers. Example: two runs on
    // x read 900 at second 60 and 910 at second 62, a third on y reads 400 at second 58; the
    // merged count is 910 + 400 = 1310, at second 62.
    std::map<std::string, ServerCountReading> freshest;
    std::uint64_t open = 0;
    for (const InputRun& input : inputs) {
        const auto& reading = input.run.serverCount;
        if (!reading)
            continue;
        // Added for each run with a reading, even when its server count is then set aside for a
        // fresher one: the runs' own connections are distinct, the servers they asked are not.
        open += reading->open;
        auto [entry, fresh] = freshest.emplace(countedServers(input.run), *reading);
        // emplace leaves an existing entry alone, so a later run must replace it here. The later
        // second wins, and at the same second the higher count: (60, 950) replaces (60, 900),
        // while (55, 990) does not.
        if (!fresh && std::pair(reading->seconds, reading->count) > std::pair(entry->second.seconds, entry->second.count))
            entry->second = *reading;
    }
    if (freshest.empty())
        return std::nullopt;
    ServerCountReading merged;
    for (const auto& [servers, reading] : freshest) {
        merged.count += reading.count;
        merged.seconds = std::max(merged.seconds, reading.seconds);
        merged.urlsUp += reading.urlsUp;
        merged.urls += reading.urls;
    }
    merged.open = open;
    return merged;
}

// Only durations are compared, not levels. The four-iterator form also compares lengths, so two
// stages never equal three, and two empty lists are equal.
bool sameStageTimes(const std::vector<LoadStage>& a, const std::vector<LoadStage>& b)
{
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](const LoadStage& x, const LoadStage& y) { return x.duration == y.duration; });
}

// Segments merge only with the other segments of their run, each once, none missing: a host
// that never ran must not pass unseen. Empty when the inputs are fine.
std::string segmentProblem(const std::vector<InputRun>& inputs)
{
    const auto isSegment = [](const InputRun& input) { return input.run.segment.has_value(); };
    if (std::none_of(inputs.begin(), inputs.end(), isSegment))
        return {};
    // The first segment found is the yardstick for the others. It need not be the first input: an
    // ordinary run before it is reported by the loop below.
    const InputRun& first = *std::find_if(inputs.begin(), inputs.end(), isSegment);
    const RunSegment& place = *first.run.segment;
    const std::string ofRun = " of " + std::to_string(place.count) + " of run " + first.run.runId;
    // One slot more than there are segments, because they are numbered from 1 and slot 0 stays
    // unused. A null slot means that no input has claimed that segment yet.
    std::vector<const InputRun*> byIndex(static_cast<std::size_t>(place.count) + 1, nullptr);
    for (const InputRun& input : inputs) {
        if (!input.run.segment)
            return input.name + " is not a segment of a run, " + first.name + " is: merge the segments of one run apart";
        if (input.run.runId != first.run.runId)
            return input.name + " is a segment of run " + input.run.runId + ", " + first.name + " of run " + first.run.runId +
                   ": only the segments of one run merge";
        // The count must match before the index is used below, since byIndex was sized from the
        // first segment's count.
        if (input.run.settings != first.run.settings || input.run.segment->count != place.count)
            return input.name + " and " + first.name + " are segments of run " + first.run.runId +
                   " made with different settings: give every host the same command line but for --segment";
        const auto index = static_cast<std::size_t>(input.run.segment->index);
        if (byIndex[index] != nullptr)
            return byIndex[index]->name + " and " + input.name + " are both segment " + std::to_string(index) + ofRun;
        byIndex[index] = &input;
    }
    // With segments 1 and 3 of 4 given, slots 2 and 4 are still null and the list becomes "2, 4";
    // missingCount picks the singular or plural wording.
    std::string missing;
    std::size_t missingCount = 0;
    for (std::size_t index = 1; index < byIndex.size(); ++index)
        if (byIndex[index] == nullptr) {
            missing += (missing.empty() ? "" : ", ") + std::to_string(index);
            ++missingCount;
        }
    if (missingCount == 0)
        return {};
    return missingCount == 1 ? "segment " + missing + ofRun +
                                   " is missing: its host did not run or its summary was not given, so the run is not whole"
                             : "segments " + missing + ofRun +
                                   " are missing: their hosts did not run or their summaries were not given, so the run is "
                                   "not whole";
}

// A merge of one run's segments: the run's id and start, when each segment began and its
// open connections over the run, for the report.
void describeSegments(const std::vector<InputRun>& inputs, RunResult& merged)
{
    // Looking at the first input is enough: segmentProblem has already refused a mix of segments
    // and ordinary runs, and the sort below reads each input's segment on the strength of that.
    if (inputs.empty() || !inputs.front().run.segment)
        return;
    merged.runId = inputs.front().run.runId;
    merged.settings = inputs.front().run.settings;
    merged.plannedStart = inputs.front().run.plannedStart;
    // Each segment's own stages hold only its share of the load; the whole schedule replaces the
    // share that runMerge put here first.
    merged.stages = inputs.front().run.wholeSchedule.stages;
    // Pointers are sorted rather than the inputs, so the order of the command line still holds for
    // the rest of the merge.
    std::vector<const InputRun*> ordered;
    for (const InputRun& input : inputs)
        ordered.push_back(&input);
    std::sort(ordered.begin(), ordered.end(),
              [](const InputRun* a, const InputRun* b) { return a->run.segment->index < b->run.segment->index; });
    for (const InputRun* input : ordered) {
        const RunResult& run = input->run;
        merged.segmentStarts.push_back({run.segment->index, run.meta.host, run.actualStart});
        SegmentLine line{"segment " + std::to_string(run.segment->index) + "/" + std::to_string(run.segment->count) +
                             (run.meta.host.empty() ? "" : " (" + run.meta.host + ")"),
                         {}};
        // From time 0, where nothing was open yet, to the segment's first record.
        if (!run.timeline.empty() && run.timeline.front().seconds > 0)
            line.open.push_back({0, 0});
        // Copied here while the samples are still in place; runMerge moves the timelines out of
        // the inputs afterwards.
        for (const TimelineSample& sample : run.timeline)
            line.open.push_back({sample.seconds, sample.held});
        merged.segmentLines.push_back(std::move(line));
    }
    // The run began when its first segment did, whichever index that has. `ordered` is not empty,
    // so the result can be dereferenced.
    const auto earliest = std::min_element(ordered.begin(), ordered.end(), [](const InputRun* a, const InputRun* b) {
        return a->run.actualStart < b->run.actualStart;
    });
    merged.actualStart = (*earliest)->run.actualStart;
}

} // namespace

// Parses and reads in one step. runMerge takes the two steps itself, because it also needs the
// parsed JSON to recognise a run given twice.
Outcome<RunResult> readSummary(const std::string& jsonText, const std::string& name)
{
    auto parsed = parseSummaryText(jsonText, name);
    if (!parsed)
        return Failure{parsed.error()};
    return readSummaryJson(*parsed, name);
}

// `into` may start as an empty RunResult, which is how runMerge begins. Counts add up and
// durations take the longest; where only one value can be kept, as for the stop signal or a
// failure's detail, the first run to bring one wins, so the order of calls matters there. The
// timeline, stages, server count and thresholds are left to the caller.
void mergeInto(RunResult& into, const RunResult& run)
{
    into.target += run.target;
    into.peakHeld += run.peakHeld;
    into.procs += run.procs;
    // The slowest run decides: 30 and 45 seconds give 45. A run that never reached its target has
    // no value and leaves the others' figure as it is.
    if (run.secondsToReach)
        into.secondsToReach = std::max(into.secondsToReach.value_or(0), *run.secondsToReach);
    into.heldSeconds = std::max(into.heldSeconds, run.heldSeconds);
    into.closeSeconds = std::max(into.closeSeconds, run.closeSeconds);
    if (run.rampDownSeconds)
        into.rampDownSeconds = std::max(into.rampDownSeconds.value_or(0), *run.rampDownSeconds);
    into.rampDownClosed += run.rampDownClosed;
    // Must come before `into.interrupted` is updated below; after it, the test would fail and the
    // signal and phase of the first interrupted run would be lost.
    if (run.interrupted && !into.interrupted) {
        into.stopSignal = run.stopSignal;
        into.interruptedDuring = run.interruptedDuring;
    }
    into.interrupted = into.interrupted || run.interrupted;
    into.aborted = into.aborted || run.aborted;
    into.missing += run.missing;
    into.watched = into.watched || run.watched;
    for (const std::string& url : run.countUrls)
        if (std::find(into.countUrls.begin(), into.countUrls.end(), url) == into.countUrls.end())
            into.countUrls.push_back(url);
    into.connects.merge(run.connects);
    // Targets are matched by URL: the same target in two runs is one line.
    WorkerReport totals = run.totals;
    // The copy gives up its per-target tallies because the loop below adds them by URL; left in,
    // they would go through this add as well.
    totals.targets.clear();
    into.totals.add(totals);
    for (std::size_t i = 0; i < run.targets.size() && i < run.totals.targets.size(); ++i) {
        auto found = std::find_if(into.targets.begin(), into.targets.end(),
                                  [&](const TargetResult& t) { return t.url == run.targets[i].url; });
        if (found == into.targets.end()) {
            // Both lists grow together, so a target's place in one is its place in the other. The
            // index `at` below depends on that.
            into.targets.push_back(run.targets[i]);
            into.totals.targets.push_back(run.totals.targets[i]);
            continue;
        }
        const auto at = static_cast<std::size_t>(found - into.targets.begin());
        found->peakHeld += run.targets[i].peakHeld;
        into.totals.targets[at].add(run.totals.targets[i]);
    }
    into.workerProblems.insert(into.workerProblems.end(), run.workerProblems.begin(), run.workerProblems.end());
    // One detail is kept for each key, from the first run that has it.
    for (const FailureDetail& detail : run.details)
        if (std::none_of(into.details.begin(), into.details.end(), [&](const FailureDetail& d) { return d.key == detail.key; }))
            into.details.push_back(detail);
    if (into.url.find(run.url) == std::string::npos)
        into.url += into.url.empty() ? run.url : " " + run.url;
}

int runMerge(const MergeOptions& options)
{
    // Prints the message and hands the status back, so that a failing check can do both in one
    // return statement.
    const auto complain = [](const std::string& message, int status) {
        std::fprintf(stderr, "wstally-load: %s\n", message.c_str());
        return status;
    };
    // Created before any input is read, so a report path that cannot be used ends the command at
    // once. The content is written last, after the verdict.
    std::optional<OutputFile> report;
    if (!options.reportPath.empty()) {
        auto file = OutputFile::create(options.reportPath, "report");
        if (!file)
            return complain(file.error(), exitUsage);
        report = std::move(*file);
    }
    std::vector<SeenRun> seen;
    std::vector<InputRun> inputs;
    for (const std::string& input : options.inputs) {
        auto text = readFile(input);
        // Each step runs only if the one before succeeded and otherwise passes its error along, so
        // the single test of `run` covers reading, parsing and interpreting. Past that test
        // `parsed` is known to hold a value and can be moved.
        auto parsed = text ? parseSummaryText(*text, input) : Outcome<json::value>(Failure{text.error()});
        auto run = parsed ? readSummaryJson(*parsed, input) : Outcome<RunResult>(Failure{parsed.error()});
        if (!run)
            return complain(run.error(), exitUnreadable);
        SeenRun thisRun{input, std::move(*parsed)};
        if (const std::string twice = sameRunAs(seen, thisRun); !twice.empty())
            return complain(twice, exitUnreadable);
        seen.push_back(std::move(thisRun));
        inputs.push_back({input, std::move(*run)});
    }
    if (const std::string problem = segmentProblem(inputs); !problem.empty())
        return complain(problem, exitUnreadable);
    // The defaults matter only when merge was given a threshold of its own; without one, the list
    // the runs agree on replaces this one.
    std::vector<Threshold> thresholds = thresholdsWithDefaults(options.thresholds);
    if (options.thresholds.empty()) {
        auto agreed = agreedThresholds(inputs);
        if (!agreed)
            return complain(agreed.error(), exitUsage);
        thresholds = std::move(*agreed);
    }

    RunResult merged;
    merged.totals.phase = WorkerPhase::done;
    merged.meta.version = WSTALLY_LOAD_VERSION;
    merged.meta.commandLine = {"merge"};
    merged.closeMode = inputs.front().run.closeMode;
    // Starts as the first run's stages, or the whole run's for segments; the loop clears it when a
    // run's stage times differ.
    merged.stages = inputs.front().run.stages;
    if (inputs.size() > 1)
        describeSegments(inputs, merged); // the whole run's stages, for segments
    // The first interrupted input, so that the failure message can name it.
    std::string interruptedRun;
    std::vector<RunTimeline> timelines;
    for (InputRun& input : inputs) {
        RunResult& run = input.run;
        merged.meta.commandLine.push_back(input.name);
        // Start times are compared as text and the smallest is kept; a run without one never
        // replaces a known start.
        if (merged.meta.startedAt.empty() || (!run.meta.startedAt.empty() && run.meta.startedAt < merged.meta.startedAt))
            merged.meta.startedAt = run.meta.startedAt;
        merged.meta.host += (merged.meta.host.empty() ? "" : " ") + run.meta.host;
        // Several runs name theirs; one run's are its own.
        if (inputs.size() > 1)
            for (std::string& problem : run.workerProblems)
                problem = input.name + ": " + problem;
        if (run.interrupted && interruptedRun.empty())
            interruptedRun = input.name;
        // Stage shading needs the stages' times alike (a segment's levels are its share).
        if (!sameStageTimes(run.stages, merged.stages))
            merged.stages.clear(); // the shading then follows the timelines' own stages
        // Comes after the problems were given their input's name, since mergeInto copies them as
        // they stand.
        mergeInto(merged, run);
        // From here on this input has no timeline. The countedServers key goes along with the
        // samples, telling sumBySecond which servers they counted.
        timelines.push_back({countedServers(run), std::move(run.timeline)});
    }
    merged.thresholds = std::move(thresholds);
    merged.serverCount = mergedServerCount(inputs);
    // A run that completed handshakes but has no record of when would make the combined peak too
    // low, so the figure is then left out. A run with no completed handshakes has nothing to add
    // and does not stand in the way.
    const bool everyRunCounted = std::all_of(inputs.begin(), inputs.end(), [](const InputRun& i) { return !i.run.connects.empty() || i.run.totals.connected == 0; });
    if (inputs.size() == 1)
        merged.busiestSetupSecond = inputs.front().run.busiestSetupSecond;
    else if (everyRunCounted && !merged.connects.empty())
        merged.busiestSetupSecond = static_cast<double>(*merged.connects.busiestSecond());
    // A single run keeps its identity and clock details, which mergeInto does not carry over. If
    // it is a segment, it can only be 1 of 1 here, as segmentProblem refuses a lone segment of a
    // larger run.
    if (inputs.size() == 1) {
        const RunResult& run = inputs.front().run;
        merged.runId = run.runId;
        merged.settings = run.settings;
        merged.segment = run.segment;
        merged.wholeSchedule = run.wholeSchedule;
        merged.plannedStart = run.plannedStart;
        merged.readyAt = run.readyAt;
        merged.actualStart = run.actualStart;
        merged.clockSynchronised = run.clockSynchronised;
        merged.segmentStarts = run.segmentStarts;
    }
    // Runs from before the summaries had a timeline leave the merged run without one.
    if (timelines.size() == 1) {
        // Taken over unchanged, even when empty; only several timelines are summed.
        merged.timeline = std::move(timelines.front().samples);
    } else if (std::none_of(timelines.begin(), timelines.end(), [](const RunTimeline& t) { return t.samples.empty(); })) {
        merged.timeline = sumBySecond(timelines);
    }
    if (!merged.timeline.empty())
        merged.runSeconds = merged.timeline.back().seconds;

    // Judged only now that the thresholds, server count, busiest second and timeline are all in
    // place.
    const Verdict verdict = judge(merged);
    std::fputs((options.json ? formatSummaryJson(merged, verdict) : formatSummaryText(merged, verdict)).c_str(), stdout);
    // Flushed so that the summary comes out before the messages on stderr, even when both go to
    // the same place.
    std::fflush(stdout);
    int status = verdict.passed ? 0 : 1;
    if (report) {
        // A report that cannot be written overrides the verdict: the status becomes 3 whether the
        // run passed or not.
        if (auto problem = report->write(reportHtml(merged, verdict)); !problem.empty())
            status = complain(problem, exitUnreadable);
    }
    // The message names the interrupted input if there is one, else the only input; with several
    // runs and none interrupted the name is empty. The status is already settled, so complain's
    // return value is not used.
    if (!verdict.passed)
        complain(failureMessage(merged, verdict, interruptedRun.empty() && inputs.size() == 1 ? inputs.front().name
                                                                                                : interruptedRun),
                 status);
    return status;
}

} // namespace wsload

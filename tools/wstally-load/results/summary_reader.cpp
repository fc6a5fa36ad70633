// Counts must be whole numbers written as integers; nothing here throws, whatever the file.
#include "results/summary_reader.hpp"

#include <signal.h>

#include "cli/threshold.hpp"
#include "results/timeline_json.hpp"

namespace wsload {
namespace {

namespace json = boost::json;

// A whole number of 0 or more, written as an integer; nothing else, and nothing throws.
std::optional<std::uint64_t> wholeNumber(const json::value* value)
{
    // Boost.JSON parses an integer that fits a signed 64-bit value as int64 and a larger one as
    // uint64, so both kinds are tried. 5.0 and 5e0 are parsed as doubles and give nullopt, as does
    // a null pointer, so if_contains() results can be passed straight in.
    if (value != nullptr && value->is_uint64())
        return value->as_uint64();
    if (value != nullptr && value->is_int64() && value->as_int64() >= 0)
        return static_cast<std::uint64_t>(value->as_int64());
    return std::nullopt;
}

// Reads typed fields from one JSON object and keeps the first thing that went wrong in `problem`,
// so a caller can read a run of fields and check once at the end. It holds a reference, so the
// object must outlive the Reader.
struct Reader {
    const json::object& object;
    std::string where;
    std::string problem;

    // A missing or unusable field gives 0 and sets `problem`, so the 0 means nothing until the
    // caller has checked `problem`.
    std::uint64_t count(std::string_view key)
    {
        if (const auto number = wholeNumber(object.if_contains(key)))
            return *number;
        // Later problems don't overwrite the first, so the message names the earliest bad field.
        if (problem.empty())
            problem = where + ": no whole number \"" + std::string(key) + "\"";
        return 0;
    }
    // An absent or null field is a legitimate "no value" and leaves `problem` alone; only a value
    // of another type, such as a string, is recorded. Callers choose their own default with
    // value_or().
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
    // On failure this returns a static empty object, so callers can go on reading from the result
    // without a check. It is static because Readers built on the returned reference outlive this
    // call.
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
    // Text fields are optional: absent and wrongly typed ones both read as an empty string, and
    // `problem` is not touched.
    std::string text(std::string_view key)
    {
        const json::value* value = object.if_contains(key);
        return value != nullptr && value->is_string() ? std::string(value->as_string()) : std::string();
    }
};

// Expects "buckets" as an array of [low, count] pairs. Pairs are added as they are read, so a
// false return can leave the histogram partly filled; the callers then give up the whole result.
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
    // With nothing counted, min, max and sum are not asked for, so an empty histogram may leave
    // them out.
    if (histogram.count() == 0)
        return true;
    const auto min = wholeNumber(object.if_contains("min")), max = wholeNumber(object.if_contains("max")),
               sum = wholeNumber(object.if_contains("sum"));
    if (!min || !max || !sum)
        return false;
    // The pairs hold only a bucket and its count, so the recorded min, max and sum are put in
    // separately, after the buckets.
    histogram.setSummary(*min, *max, *sum);
    return true;
}

// Absent or null stages give an empty list, meaning a run without stages; nullopt is kept for
// malformed ones. One bad stage refuses the list.
std::optional<std::vector<LoadStage>> readStages(const json::value* stages)
{
    std::vector<LoadStage> read;
    if (stages == nullptr || stages->is_null())
        return read;
    if (!stages->is_array())
        return std::nullopt;
    for (const json::value& item : stages->as_array()) {
        if (!item.is_object())
            return std::nullopt;
        // `where` stays empty because the message is dropped: only whether `problem` is empty
        // matters here.
        Reader stage{item.as_object(), {}, {}};
        const auto seconds = stage.number("duration_s");
        const auto level = stage.count("open");
        // The range test is written as a negated "inside the range", so a NaN would be refused
        // too. Both limits must be checked before the casts below, which rely on the values
        // fitting into int64.
        if (!seconds || !(*seconds >= 0 && *seconds <= longestTimelineSeconds) || !stage.problem.empty() ||
            level > 10'000'000)
            return std::nullopt;
        // Adding 0.5 before the truncating cast rounds to the nearest microsecond: 0.0000016 s
        // becomes 1.6, then 2.1, then 2.
        read.push_back({Micros(static_cast<std::int64_t>(*seconds * 1e6 + 0.5)), static_cast<std::int64_t>(level)});
    }
    return read;
}

// Unlike stages, an absent list is a failure here, while an empty array is accepted.
std::optional<std::vector<Threshold>> readThresholds(const json::value* thresholds)
{
    std::vector<Threshold> read;
    if (thresholds == nullptr || !thresholds->is_array())
        return std::nullopt;
    for (const json::value& item : thresholds->as_array()) {
        // An item that is not a string is turned into a Failure, so the one check below covers it
        // and a text that parseThreshold() refuses.
        auto threshold = item.is_string() ? parseThreshold(std::string_view(item.as_string())) : Outcome<Threshold>(Failure{});
        if (!threshold)
            return std::nullopt;
        read.push_back(*threshold);
    }
    return read;
}

// The reading is optional: without a usable count the result is nullopt, and the caller stores
// that as "no reading" instead of failing.
std::optional<ServerCountReading> readServerCount(const json::object& summary)
{
    const json::value* count = summary.if_contains("server_count");
    if (count == nullptr || !count->is_int64())
        return std::nullopt;
    ServerCountReading reading;
    reading.count = count->as_int64();
    // A summary from before the reading's moment was kept knows only the count.
    const json::value* at = summary.if_contains("server_count_at");
    if (at == nullptr || !at->is_object())
        return reading;
    // details.problem is not consulted, so a detail that is missing reads as 0 and the count is
    // still returned.
    Reader details{at->as_object(), {}, {}};
    reading.seconds = details.number("t").value_or(0);
    reading.open = details.count("open");
    // The cap comes before the narrowing cast: 5'000'000'000 would wrap to 705'032'704 in 32 bits,
    // but is stored as 100'000.
    reading.urlsUp = static_cast<std::uint32_t>(std::min<std::uint64_t>(details.count("urls_up"), 100'000));
    reading.urls = static_cast<std::uint32_t>(std::min<std::uint64_t>(details.count("urls"), 100'000));
    return reading;
}

// Absent or null connects give an empty RateSlots; nullopt means the field is there but malformed,
// which the caller turns into a failure.
std::optional<RateSlots> readConnects(const json::value* connects)
{
    if (connects == nullptr || connects->is_null())
        return RateSlots{};
    if (!connects->is_object())
        return std::nullopt;
    const json::object& object = connects->as_object();
    const json::value* first = object.if_contains("first");
    const json::value* counts = object.if_contains("counts");
    const json::value* slotMs = object.if_contains("slot_ms");
    // The counts are taken over without rescaling, so the file's slot length has to equal
    // RateSlots::slotLength. A slot_ms that is not a whole number gives nullopt, which compares
    // unequal and fails as well. The array's size is bounded before its values are copied.
    if (first == nullptr || !first->is_int64() || counts == nullptr || !counts->is_array() || slotMs == nullptr ||
        wholeNumber(slotMs) != static_cast<std::uint64_t>(RateSlots::slotLength.count()) ||
        counts->as_array().size() > 10 * longestTimelineSeconds)
        return std::nullopt;
    std::vector<std::uint64_t> values;
    for (const json::value& count : counts->as_array()) {
        const auto value = wholeNumber(&count);
        // Entries carry no index of their own, so skipping a bad one would move the later counts a
        // slot earlier; the whole list is refused instead.
        if (!value)
            return std::nullopt;
        values.push_back(*value);
    }
    return RateSlots::fromCounts(first->as_int64(), values);
}

// "segment": the whole run's schedule and this run's place in it; false when malformed.
bool readSegment(const json::value* value, RunResult& run)
{
    // A run without a segment is valid and leaves run.segment and run.wholeSchedule as they were.
    if (value == nullptr || value->is_null())
        return true;
    if (!value->is_object())
        return false;
    Reader segment{value->as_object(), {}, {}};
    const std::uint64_t index = segment.count("index"), count = segment.count("count");
    auto stages = readStages(segment.object.if_contains("stages"));
    // The index counts from 1, so 1 <= index <= count <= 10'000 must hold; a count of 0 can't
    // pass, since no index is both at least 1 and at most 0. This has to come before the casts and
    // before stages is dereferenced.
    if (!segment.problem.empty() || index < 1 || index > count || count > 10'000 || !stages)
        return false;
    run.segment = RunSegment{static_cast<std::int64_t>(index), static_cast<std::int64_t>(count)};
    // Stored first, because staged() and peakLevel() are asked of this same schedule next.
    run.wholeSchedule.stages = std::move(*stages);
    const json::value* connections = segment.object.if_contains("connections");
    // For a staged schedule the file's "connections" is ignored in favour of the stages' peak.
    // Otherwise an absent or unusable value becomes 0 without failing the segment.
    run.wholeSchedule.connections = run.wholeSchedule.staged() ? run.wholeSchedule.peakLevel()
                                                               : static_cast<std::int64_t>(wholeNumber(connections).value_or(0));
    run.wholeSchedule.rate = segment.number("rate").value_or(0);
    // Checked a second time because reading "rate" may have recorded a problem since. By then
    // `run` has been changed, so a caller must drop it on false, as readSummaryJson() does.
    return segment.problem.empty();
}

// Each field stands alone: one that is absent or of the wrong type leaves the RunResult's own
// default, and nothing is reported.
void readStart(const json::value* value, RunResult& run)
{
    if (value == nullptr || !value->is_object())
        return;
    const json::object& start = value->as_object();
    if (const json::value* planned = start.if_contains("planned_us"); planned != nullptr && planned->is_int64())
        run.plannedStart = planned->as_int64();
    if (const json::value* ready = start.if_contains("ready_us"); ready != nullptr && ready->is_int64())
        run.readyAt = ready->as_int64();
    if (const json::value* actual = start.if_contains("actual_us"); actual != nullptr && actual->is_int64())
        run.actualStart = actual->as_int64();
    if (const json::value* synced = start.if_contains("clock_synchronised"); synced != nullptr && synced->is_bool())
        run.clockSynchronised = synced->as_bool();
}

} // namespace

// Reads the required counts first and checks them together, then goes through the optional and
// nested parts, each with its own failure. `run` is local, so a failure part way through never
// hands out a half-filled result.
Outcome<RunResult> readSummaryJson(const json::value& parsed, const std::string& name)
{
    Reader r{parsed.as_object(), name, {}};
    RunResult run;
    run.url = r.text("url");
    run.target = r.count("target");
    run.peakHeld = r.count("connections");
    run.procs = r.count("procs");
    // An absent or null time stays nullopt here, while held_s below falls back to 0.
    run.secondsToReach = r.number("time_to_reach_s");
    run.heldSeconds = r.number("held_s").value_or(0);
    // Flags are lenient, unlike counts: absent or not a boolean reads as false and records no
    // problem.
    const auto flag = [&](std::string_view key) {
        const json::value* value = r.object.if_contains(key);
        return value != nullptr && value->is_bool() && value->as_bool();
    };
    run.interrupted = flag("interrupted");
    run.aborted = flag("aborted");
    const std::string signal = r.text("interrupted_by");
    // The summary holds the signal's name, which is mapped to this platform's number; other text,
    // including none, gives 0.
    run.stopSignal = signal == "SIGINT" ? SIGINT : signal == "SIGTERM" ? SIGTERM : 0;
    run.interruptedDuring = r.text("interrupted_during");
    run.busiestSetupSecond = r.number("setup_rate_busiest_1s");
    run.serverCount = readServerCount(r.object);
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
    // If "failures" is missing, r.problem records that, and the counts read from the empty object
    // record their own problem in this Reader. The check below looks at r first, so the message
    // names the missing object.
    Reader failures{r.child("failures"), name + " failures", {}};
    // Each kind in allFailureKinds needs its key in the file. The slot is the enum's value, so the
    // order of the keys doesn't matter.
    for (FailureKind kind : allFailureKinds)
        t.failures[static_cast<std::size_t>(kind)] = failures.count(failureKey(kind));
    Reader close{r.child("close"), name + " close", {}};
    // The values are matched by position, so their order must follow the fields of t.close. Braces
    // evaluate left to right, so the first missing key is the one reported.
    t.close = {close.count("echo"), close.count("no_echo"), close.count("reset"), close.count("gave_up")};
    run.closeSeconds = close.number("seconds").value_or(0);
    run.rampDownSeconds = close.number("ramp_down_s");
    // Looked up first because count() would record a problem for an absent key; once present, it
    // must be a whole number.
    if (close.object.contains("ramp_down_closed"))
        run.rampDownClosed = close.count("ramp_down_closed");
    // Anything but "abort", including no mode at all, reads as graceful.
    run.closeMode = close.text("mode") == "abort" ? CloseMode::abort : CloseMode::graceful;
    Reader histograms{r.child("histograms"), name + " histograms", {}};
    // Nothing read so far has been checked; this is where the zeros that count() gave for bad
    // fields are turned into a failure.
    for (const char* problem : {r.problem.c_str(), failures.problem.c_str(), close.problem.c_str(), histograms.problem.c_str()})
        if (*problem != '\0')
            return Failure{std::string(problem) + ": not a wstally-load --json summary"};
    // A missing histogram arrives here as child()'s empty object, which has no "buckets", so it is
    // refused by the same test.
    if (!readHistogram(histograms.child("handshake"), t.handshake) || !readHistogram(histograms.child("ping"), t.pingRoundTrip))
        return Failure{name + ": a latency histogram is malformed"};
    // Errors and worker problems are optional, and entries that are not strings are passed over.
    if (const json::value* errors = r.object.if_contains("errors"); errors != nullptr && errors->is_object())
        for (const auto& entry : errors->as_object())
            if (entry.value().is_string())
                run.details.push_back({std::string(entry.key()), std::string(entry.value().as_string())});
    if (const json::value* problems = r.object.if_contains("worker_problems"); problems != nullptr && problems->is_array())
        for (const json::value& problem : problems->as_array())
            if (problem.is_string())
                run.workerProblems.push_back(std::string(problem.as_string()));
    // The list may be absent, but an entry that is there must be complete: a bad one fails the
    // whole summary.
    if (const json::value* targets = r.object.if_contains("targets"); targets != nullptr && targets->is_array())
        for (const json::value& item : targets->as_array()) {
            if (!item.is_object())
                return Failure{name + ": a target is not an object"};
            Reader target{item.as_object(), name + " target", {}};
            // Filled by position; the third field gets a plain 0 because no key is read for it.
            TargetTally tally{target.count("started"), target.count("opened"), 0, target.count("failed"),
                              target.count("dropped"), target.count("closed"), {}};
            run.targets.push_back({target.text("url"), static_cast<std::int64_t>(target.count("weight")), target.count("open_peak")});
            // A missing "histogram" makes child() set target.problem during this very test, so the
            // return looks at it again: the message then names the missing object, and "malformed"
            // is left for one that is present but unreadable.
            if (!target.problem.empty() || !readHistogram(target.child("histogram"), tally.handshake))
                return Failure{target.problem.empty() ? name + ": a target's histogram is malformed" : target.problem};
            // Both lists grow by one for each item, so the same index in run.targets and t.targets
            // means the same target.
            t.targets.push_back(std::move(tally));
        }
    // r.problem has already been checked, so a missing "run" is not reported from here. It yields
    // the empty object, which has no "thresholds", and fails at that step below.
    const json::object& meta = r.child("run");
    Reader metaReader{meta, name, {}};
    run.meta.version = metaReader.text("version");
    run.meta.startedAt = metaReader.text("started_at");
    run.meta.host = metaReader.text("host");
    if (const json::value* words = meta.if_contains("command_line"); words != nullptr && words->is_array())
        for (const json::value& word : words->as_array())
            if (word.is_string())
                run.meta.commandLine.push_back(std::string(word.as_string()));
    auto stages = readStages(meta.if_contains("stages"));
    if (!stages)
        return Failure{name + ": \"stages\" is malformed"};
    run.stages = std::move(*stages);
    auto thresholds = readThresholds(meta.if_contains("thresholds"));
    if (!thresholds)
        return Failure{name + ": \"thresholds\" is missing or holds one that is not a threshold"};
    run.thresholds = std::move(*thresholds);
    if (const json::value* urls = meta.if_contains("watch"); urls != nullptr && urls->is_array())
        for (const json::value& url : urls->as_array())
            if (url.is_string())
                run.countUrls.push_back(std::string(url.as_string()));
    // Either sign is enough: URLs to watch, or a server count that was read, even without URLs.
    run.watched = !run.countUrls.empty() || run.serverCount.has_value();
    run.runId = metaReader.text("run_id");
    run.settings = metaReader.text("settings");
    if (!readSegment(meta.if_contains("segment"), run))
        return Failure{name + ": \"segment\" is malformed"};
    readStart(meta.if_contains("start"), run);
    if (const json::value* starts = meta.if_contains("segments"); starts != nullptr && starts->is_array())
        for (const json::value& item : starts->as_array())
            if (item.is_object()) {
                // This Reader's problem is not consulted, so a start without an index is kept with
                // index 0, and one without actual_us gets 0.
                Reader start{item.as_object(), {}, {}};
                const json::value* actual = start.object.if_contains("actual_us");
                run.segmentStarts.push_back({static_cast<std::int64_t>(start.count("index")), start.text("host"),
                                             actual != nullptr && actual->is_int64() ? actual->as_int64() : 0});
            }
    auto connects = readConnects(r.object.if_contains("connects"));
    if (!connects)
        return Failure{name + ": \"connects\" is malformed"};
    run.connects = std::move(*connects);
    if (const json::value* timeline = r.object.if_contains("timeline"); timeline != nullptr && !timeline->is_null()) {
        if (!timeline->is_array())
            return Failure{name + ": \"timeline\" is not an array"};
        for (const json::value& record : timeline->as_array()) {
            auto sample = readTimelineRecord(record);
            // Equal times are accepted and only a step back is refused: 3, 3, 4 passes, 3, 2
            // fails. An empty timeline is tested first, since back() needs an element.
            if (!sample || (!run.timeline.empty() && sample->seconds < run.timeline.back().seconds))
                return Failure{name + ": a timeline record is malformed or out of order"};
            run.timeline.push_back(*sample);
        }
        // The order enforced above makes the last record the latest, so its time is the run's
        // length; without records runSeconds keeps its default.
        if (!run.timeline.empty())
            run.runSeconds = run.timeline.back().seconds;
    }
    return run;
}

} // namespace wsload

// Everything a finished load run knows about itself, for the summary, the JSON, the report
// and the verdict.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cli/command_line.hpp"
#include "cli/threshold.hpp"
#include "engine/worker_report.hpp"
#include "values/rate_slots.hpp"

namespace wsload {

// The run at one moment; the counts are those so far.
struct TimelineSample {
    double seconds = 0;           // since the start
    std::uint64_t held = 0;
    std::uint64_t connected = 0;  // handshakes completed
    std::array<std::uint64_t, failureKindCount> failures{}; // handshakes failed, by kind
    std::uint64_t dropped = 0;
    std::uint64_t closed = 0;     // by the ramp down or the closing, in any close bucket
    // The latest server count (summed over the count URLs that answered), when it was read
    // (seconds since the start) and how many count URLs it covers.
    std::optional<std::int64_t> serverCount;
    std::optional<double> serverCountSeconds;
    std::uint32_t serverCountUrls = 0;
    bool closing = false;         // the close phase had begun
    int stage = -1;               // with --stages: the stage running (0-based)

    std::uint64_t failed() const;
};

// The longest run whose timeline is read back or summed: 100 days.
inline constexpr double longestTimelineSeconds = 100 * 86'400.0;

// The server's count as count messages told it at one moment (summed over the count URLs
// that answered), beside this run's own connections open at that moment.
struct ServerCountReading {
    double seconds = 0;       // since the run's start: when the message came
    std::int64_t count = 0;
    std::uint64_t open = 0;   // this run's, when the message came
    std::uint32_t urlsUp = 0; // count URLs in the sum
    std::uint32_t urls = 0;   // count URLs watched
    bool complete() const { return urlsUp == urls; }
};

// The sample of a run's totals at `seconds`; `held` in place of the totals' (which keep the
// connections of a worker that was lost), `reading` the latest server count.
TimelineSample sampleOf(const WorkerReport& total, std::uint64_t held, double seconds,
                        const std::optional<ServerCountReading>& reading, bool closing, int stage);

// How the run was made: for the JSON's "run" object and the report's header.
struct RunMetadata {
    std::string version;
    std::string startedAt;  // UTC, ISO 8601
    std::string host;       // the machine's name
    std::vector<std::string> commandLine;
};

// When one segment of a run made from several hosts began, for the merged summary.
struct SegmentStart {
    std::int64_t index = 0;       // from 1
    std::string host;
    std::int64_t actualStart = 0; // Unix microseconds
};

// A segment's connections open over the run, for the merged report.
struct SegmentLine {
    std::string label;
    std::vector<std::pair<double, std::uint64_t>> open; // seconds since the planned start, open
};

// One target of a run with several: its URL, weight and most connections open at once.
// The rest of its figures are in the totals' TargetTally of the same index.
struct TargetResult {
    std::string url;
    std::int64_t weight = 1;
    std::uint64_t peakHeld = 0;
};

struct RunResult {
    RunMetadata meta;
    // Which run this is: segments of one run share the id and the settings' digest.
    std::string runId;
    std::string settings;
    std::optional<RunSegment> segment; // --segment, of `wholeSchedule`
    LoadSchedule wholeSchedule;
    // --start-at (Unix microseconds): the timeline's time 0, so that the segments of a run
    // line up on it, whatever each host's start. The actual start, and whether the clock
    // said it was synchronised then (unknown when it cannot be read).
    std::optional<std::int64_t> plannedStart;
    std::optional<std::int64_t> readyAt; // when everything was set up, waiting for the start
    std::int64_t actualStart = 0;
    std::optional<bool> clockSynchronised;
    std::vector<SegmentStart> segmentStarts; // a merge of segments: each one's
    std::vector<SegmentLine> segmentLines;
    std::string url; // the target, or the targets separated by spaces
    std::vector<TargetResult> targets;
    std::uint64_t target = 0;    // connections wanted open at once (the highest stage level)
    std::uint64_t peakHeld = 0;
    std::size_t procs = 0;
    std::optional<double> secondsToReach; // from the start to the last completed handshake
    // The hold's length; with stages, the time spent at the top level (in the stages that
    // start and end at it), both cut short by an interruption.
    double heldSeconds = 0;
    // With stages whose level falls, the time spent in them and the connections they had
    // closed when the final closing began; nullopt for runs without such a stage.
    std::optional<double> rampDownSeconds;
    std::uint64_t rampDownClosed = 0;
    double closeSeconds = 0; // the final closing's
    double runSeconds = 0;
    CloseMode closeMode = CloseMode::graceful;
    std::vector<LoadStage> stages;
    bool interrupted = false; // SIGINT or SIGTERM ended the run early
    int stopSignal = 0;       // the first of them, when known
    // The phase the first one came in: "opening", "hold", "stage K", "finishing" (the last
    // stage's handshakes) or "closing"; empty when not known (an older summary).
    std::string interruptedDuring;
    bool aborted = false;     // a second one ended the closing at once: `missing` were left open
    bool watched = false;
    std::vector<std::string> countUrls; // the URLs whose counts make the server count
    WorkerReport totals;
    // Connections of workers whose final report never came: in no bucket.
    std::uint64_t missing = 0;
    std::vector<std::string> workerProblems;
    // The server's count at the run's peak: of the readings before the closing, the one
    // when this run had the most connections open (the latest of those, a reading from
    // every count URL first).
    std::optional<ServerCountReading> serverCount;
    std::vector<TimelineSample> timeline;
    // Handshakes completed per tenth of a second, slot 0 the tenth the run began in; empty
    // for a summary from before they were kept.
    RateSlots connects;
    // The most handshakes completed in one second, from their own times; nullopt when
    // unknown (merged summaries without `connects` read it from the timeline) or with no
    // handshake.
    std::optional<double> busiestSetupSecond;
    std::vector<FailureDetail> details;     // the first text of each failure kind
    std::vector<Threshold> thresholds;      // as given, and the defaults they leave

    // Handshakes a second over the time from the start to the last completed handshake.
    std::optional<double> setupRate() const
    {
        if (!secondsToReach || *secondsToReach <= 0)
            return std::nullopt;
        return static_cast<double>(totals.connected) / *secondsToReach;
    }
};

// How the first `until` seconds of a staged run were spent: at the top level (in stages
// that start and end at the highest level) and in stages whose level falls.
struct StageTimes {
    double atPeak = 0;
    double falling = 0;
    bool anyFalling = false; // the schedule has a falling stage, whether reached or not
};
StageTimes stageTimesUntil(const std::vector<LoadStage>& stages, double until);

// How fast `count` grew, per second, up to timeline[sample]: since the last sample at least
// a second older (over the time between them, more than a second when sampling was late),
// or since the start.
double growthInLastSecond(const std::vector<TimelineSample>& timeline, std::size_t sample,
                          const std::function<std::uint64_t(const TimelineSample&)>& count);
// Handshakes completed a second, over the second up to timeline[sample].
double setupRateAt(const std::vector<TimelineSample>& timeline, std::size_t sample);
// The highest of those over the run; nullopt with no handshake.
std::optional<double> busiestSecond(const std::vector<TimelineSample>& timeline);
// The run's busiest second of handshakes: busiestSetupSecond when known, else the timeline's.
std::optional<double> busiestSetupSecond(const RunResult& r);

// Whether `candidate` is a better reading of the run's peak than `best`: more of this run's
// connections open, then from every count URL, then later.
bool betterPeakReading(const ServerCountReading& candidate, const std::optional<ServerCountReading>& best);

} // namespace wsload

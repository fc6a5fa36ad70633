// The one-second windows are taken between timeline samples (every 250 ms in a run, every
// second in a merged one); stage times are on the schedule's own clock, from the run's start.
#include "results/run_result.hpp"

#include <algorithm>

namespace wsload {

std::uint64_t TimelineSample::failed() const
{
    std::uint64_t sum = 0;
    for (std::uint64_t count : failures)
        sum += count;
    return sum;
}

TimelineSample sampleOf(const WorkerReport& total, std::uint64_t held, double seconds,
                        const std::optional<ServerCountReading>& reading, bool closing, int stage)
{
    // The initialisers follow the field order of TimelineSample, so moving or adding a field there
    // means changing this line too.
    TimelineSample sample{seconds, held, total.connected, total.failures, total.dropped, total.close.total(),
                          std::nullopt, std::nullopt, 0, closing, stage};
    if (reading) {
        sample.serverCount = reading->count;
        sample.serverCountSeconds = reading->seconds;
        sample.serverCountUrls = reading->urlsUp;
    }
    return sample;
}

bool betterPeakReading(const ServerCountReading& candidate, const std::optional<ServerCountReading>& best)
{
    if (!best)
        return true;
    if (candidate.open != best->open)
        return candidate.open > best->open;
    // With equally many connections open, a sum over every count URL beats a partial one, even
    // when the partial one came later.
    if (candidate.complete() != best->complete())
        return candidate.complete();
    return candidate.seconds >= best->seconds;
}

StageTimes stageTimesUntil(const std::vector<LoadStage>& stages, double until)
{
    StageTimes times;
    std::int64_t peak = 0, level = 0;
    for (const LoadStage& stage : stages)
        peak = std::max(peak, stage.level);
    double begin = 0;
    for (const LoadStage& stage : stages) {
        const double end = begin + static_cast<double>(stage.duration.count()) / 1e6;
        // For a stage from 10 s to 20 s, `until` 14 gives 4 s; `until` 5 gives -5, which is raised
        // to 0 for a stage not reached.
        const double spent = std::max(0.0, std::min(end, until) - begin);
        // `level` is where the previous stage ended, 0 at first, so a climb to the peak does not
        // count: 10 s up to 100 and then 30 s at 100 gives 30.
        if (level == peak && stage.level == peak)
            times.atPeak += spent;
        if (stage.level < level) {
            times.falling += spent;
            times.anyFalling = true;
        }
        level = stage.level;
        begin = end;
    }
    return times;
}

double growthInLastSecond(const std::vector<TimelineSample>& timeline, std::size_t sample,
                          const std::function<std::uint64_t(const TimelineSample&)>& count)
{
    const TimelineSample& now = timeline[sample];
    std::uint64_t before = 0;
    double span = 1.0;
    // Without a sample a second older, `before` stays 0 and the span 1 s: 50 handshakes by 0.25 s
    // count as 50 a second. The 1e-6 lets 1.0 s match 2.0 s despite rounding.
    for (std::size_t i = sample; i-- > 0;)
        if (timeline[i].seconds <= now.seconds - 1.0 + 1e-6) {
            before = count(timeline[i]);
            span = std::max(span, now.seconds - timeline[i].seconds);
            break;
        }
    const std::uint64_t after = count(now);
    // The counts are unsigned, so a count that fell must give 0 here and not wrap.
    return after > before ? static_cast<double>(after - before) / span : 0.0;
}

double setupRateAt(const std::vector<TimelineSample>& timeline, std::size_t sample)
{
    return growthInLastSecond(timeline, sample, [](const TimelineSample& s) { return s.connected; });
}

std::optional<double> busiestSecond(const std::vector<TimelineSample>& timeline)
{
    std::optional<double> busiest;
    // Samples before the first handshake are skipped, which leaves the result empty and not 0 when
    // none completed.
    for (std::size_t i = 0; i < timeline.size(); ++i)
        if (timeline[i].connected > 0)
            busiest = std::max(busiest.value_or(0), setupRateAt(timeline, i));
    return busiest;
}

std::optional<double> busiestSetupSecond(const RunResult& r)
{
    return r.busiestSetupSecond ? r.busiestSetupSecond : busiestSecond(r.timeline);
}

} // namespace wsload

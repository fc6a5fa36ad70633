// Failures and drops are charted as how many in the last second, like the set-up rate; a
// kind that never happened in the run has no line.
#include "results/report_charts.hpp"

#include <algorithm>
#include <cmath>
#include <functional>

#include "results/svg_chart.hpp"

namespace wsload {
namespace {

// Prepares a RunResult's data for the chart functions, which do the drawing. timeChartsHtml works
// out the phase spans and the time axis once and gives them to its three charts, so these line up;
// seriesOf and addServerCounts turn samples into points, with NAN for a gap. latencyChartsHtml
// first fixes log-spaced ranges with rangesOver, then sorts each histogram's buckets into them
// with latencyBars. The ranges must come from a set that includes the histogram being drawn.
constexpr std::size_t maxBars = 40;
constexpr const char* kindColours[failureKindCount] = {"#c62828", "#8e24aa", "#ef6c00", "#00897b", "#6d4c41", "#546e7a"};

// The stages on the schedule's clock (a stage too short for a sample still shows), cut
// where the closing began; without stages (a merged run), as the samples name them. A
// phase began between its first sample and the one before; the closing, for a run, when
// its closing time says, which lies there.
std::vector<ChartSpan> phaseSpans(const RunResult& r)
{
    const auto& timeline = r.timeline;
    std::vector<ChartSpan> spans;
    for (std::size_t i = 0; i < timeline.size(); ++i) {
        const TimelineSample& sample = timeline[i];
        // When the run lists its stages, samples are labelled only for the closing; the stages are
        // laid out from their durations further down.
        std::string label = sample.closing ? "closing"
                            : sample.stage >= 0 && r.stages.empty() ? "stage " + std::to_string(sample.stage + 1)
                                                                   : std::string();
        if (label.empty())
            continue;
        // Neighbouring samples with one label share a span, which grows to the latest of them.
        if (!spans.empty() && spans.back().label == label) {
            spans.back().to = sample.seconds;
            continue;
        }
        double from = i > 0 ? timeline[i - 1].seconds : 0;
        const double closingBegan = r.runSeconds - r.closeSeconds;
        // The computed start is used only if it falls between the two samples. With a run of 62 s
        // that closed for 2.5 s, closing began at 59.5, which replaces 59 when the samples are at
        // 59 and 60.
        if (sample.closing && r.closeSeconds > 0 && closingBegan >= from && closingBegan <= sample.seconds)
            from = closingBegan;
        spans.push_back({from, sample.seconds, label});
    }
    // Infinity stands for no closing, so the comparisons below then cut nothing.
    const double closingFrom = !spans.empty() && spans.back().label == "closing" ? spans.back().from : INFINITY;
    double begin = 0;
    std::vector<ChartSpan> stages;
    for (std::size_t i = 0; i < r.stages.size() && begin < closingFrom; ++i) {
        // Durations count microseconds. Stages of 10 s and 20 s with closing from 25 become 0 to
        // 10 and 10 to 25; a stage that would begin at 25 or later is left out.
        const double end = begin + static_cast<double>(r.stages[i].duration.count()) / 1e6;
        stages.push_back({begin, std::min(end, closingFrom), "stage " + std::to_string(i + 1)});
        begin = end;
    }
    spans.insert(spans.begin(), stages.begin(), stages.end());
    return spans;
}

// Each server count at the moment it was read (a sample repeats the latest until the next
// comes), so that the line does not trail the run's own: the sums over every count URL in
// `complete`, those that leave one out in `partial`, never mistaken for connections the
// servers do not count; gaps where there was none.
void addServerCounts(const RunResult& r, Series& complete, Series& partial)
{
    const auto urls = static_cast<std::uint32_t>(r.countUrls.size());
    std::optional<double> lastRead;
    for (const TimelineSample& sample : r.timeline) {
        const double at = sample.serverCountSeconds.value_or(sample.seconds);
        // Older summaries did not say how many count URLs a sum covers: whole, as they read.
        const bool whole = urls == 0 || !sample.serverCountSeconds || sample.serverCountUrls >= urls;
        // Both lines break here, and forgetting lastRead lets the next reading be drawn whatever
        // its time.
        if (!sample.serverCount) {
            complete.points.push_back({sample.seconds, NAN});
            partial.points.push_back({sample.seconds, NAN});
            lastRead.reset();
            continue;
        }
        // Skips a repeat: if the samples at 5 and 6 both carry the count read at 4.8, only the
        // first adds a point. A new reading goes to one series and a NAN to the other, so neither
        // line runs on through the other's readings.
        if (lastRead && at <= *lastRead)
            continue;
        (whole ? complete : partial).points.push_back({at, static_cast<double>(*sample.serverCount)});
        (whole ? partial : complete).points.push_back({at, NAN});
        lastRead = at;
    }
}

bool anyValue(const Series& series)
{
    return std::any_of(series.points.begin(), series.points.end(), [](const Point& p) { return !std::isnan(p.y); });
}

// Takes a series with its key, name and style set and adds one point per sample. valueAt gets the
// index, not the sample, because the rates also look at earlier samples.
Series seriesOf(const std::vector<TimelineSample>& timeline, Series series,
                const std::function<double(std::size_t)>& valueAt)
{
    for (std::size_t i = 0; i < timeline.size(); ++i)
        series.points.push_back({timeline[i].seconds, valueAt(i)});
    return series;
}

// Log-spaced latency ranges from the lowest bucket of any histogram to the highest.
struct LatencyRanges {
    // Natural logarithm of the lowest latency in microseconds.
    double lowLog = 0;
    // Width of one range in logarithm units, so each range starts a fixed factor above the one
    // before.
    double width = 0;
    // Zero when no histogram has a bucket.
    std::size_t count = 0;

    // Passing count itself gives the end of the last range.
    double startMicros(std::size_t i) const { return std::exp(lowLog + width * static_cast<double>(i)); }
};

LatencyRanges rangesOver(const std::vector<const LatencyHistogram*>& histograms)
{
    double low = INFINITY, high = 0;
    std::size_t buckets = 0;
    for (const LatencyHistogram* histogram : histograms) {
        const auto all = histogram->buckets();
        if (all.empty())
            continue;
        // The floor of 1 avoids log(0) for a bucket that starts at zero.
        low = std::min(low, static_cast<double>(std::max<std::uint64_t>(all.front().lowMicros, 1)));
        high = std::max(high, static_cast<double>(std::max<std::uint64_t>(all.back().highMicros, 2)));
        buckets = std::max(buckets, all.size());
    }
    if (buckets == 0)
        return {};
    LatencyRanges ranges;
    ranges.lowLog = std::log(low);
    // Never more ranges than the fullest histogram has buckets, so a few samples do not spread
    // over 40 mostly empty bars.
    ranges.count = std::min(maxBars, buckets);
    // Holding high to at least low + 1 keeps the width above zero. From 100 to 10000 µs in 40
    // ranges it is ln(100) / 40, about 0.115, so each range starts about 1.12 times higher than
    // the last.
    ranges.width = (std::log(std::max(high, low + 1)) - ranges.lowLog) / static_cast<double>(ranges.count);
    return ranges;
}

// Puts each bucket's whole count into the range that holds its lower edge; buckets are not split
// between ranges.
std::vector<Bar> latencyBars(const LatencyHistogram& histogram, const LatencyRanges& ranges)
{
    std::vector<double> sums(ranges.count, 0);
    for (const auto& bucket : histogram.buckets()) {
        const double at = std::log(static_cast<double>(std::max<std::uint64_t>(bucket.lowMicros, 1)));
        const double slot = ranges.width > 0 ? (at - ranges.lowLog) / ranges.width : 0;
        // With ranges from 100 µs and a width of 0.115, a bucket starting at 2000 µs has slot
        // 26.02 and lands in range 26. The limits catch rounding at both ends. A count of 0 would
        // make count - 1 wrap, but then every histogram behind the ranges is empty and this loop
        // does not run.
        sums[std::min(ranges.count - 1, static_cast<std::size_t>(std::max(slot, 0.0)))] += static_cast<double>(bucket.count);
    }
    std::vector<Bar> bars;
    for (std::size_t i = 0; i < ranges.count; ++i) {
        const std::string from = formatLatency(ranges.startMicros(i)), to = formatLatency(ranges.startMicros(i + 1));
        bars.push_back({from, from + " to " + to + ": " + std::to_string(std::llround(sums[i])), sums[i]});
    }
    return bars;
}

std::string latencyNote(const LatencyHistogram& histogram, const char* noSample)
{
    if (histogram.count() == 0)
        return noSample;
    return "p50 " + formatLatency(histogram.quantileMicros(0.5)) + ", p99 " + formatLatency(histogram.quantileMicros(0.99)) +
           ", max " + formatLatency(static_cast<double>(histogram.maxMicros().value_or(0))) + "; " +
           std::to_string(histogram.count()) + " samples";
}

} // namespace

std::string timeChartsHtml(const RunResult& r)
{
    const auto& timeline = r.timeline;
    if (timeline.empty())
        return {};
    // Without a run time, the axis ends at the last sample.
    const double xEnd = r.runSeconds > 0 ? r.runSeconds : timeline.back().seconds;
    const auto spans = phaseSpans(r);
    // Lets a result not marked as watched still show the counts its samples carry.
    const bool anyCount = std::any_of(timeline.begin(), timeline.end(), [](const TimelineSample& s) { return s.serverCount.has_value(); });
    std::string html;

    LineChart open{"open", r.watched || anyCount ? "Connections open, and the server's count" : "Connections open",
                   "connections", xEnd, spans, {}, {}};
    open.series.push_back(seriesOf(timeline, {"open", "open (wstally-load)", "#2a6fdb", false, {}},
                                   [&](std::size_t i) { return static_cast<double>(timeline[i].held); }));
    // A merge of segments: each segment's own line beside the total.
    constexpr const char* segmentColours[] = {"#7cb342", "#8e24aa", "#00897b", "#f4511e", "#3949ab", "#6d4c41"};
    for (std::size_t i = 0; i < r.segmentLines.size(); ++i) {
        const SegmentLine& line = r.segmentLines[i];
        // Colours repeat after the sixth segment; the numbered key still tells the lines apart.
        Series series{"segment_" + std::to_string(i + 1), line.label, segmentColours[i % std::size(segmentColours)], false, {}};
        for (const auto& [seconds, held] : line.open)
            series.points.push_back({seconds, static_cast<double>(held)});
        open.series.push_back(std::move(series));
    }
    if (r.watched || anyCount) {
        Series complete{"server_count", "server count (/ws-count)", "#e07b00", true, {}};
        Series partial{"server_count_partial", "server count, some count URLs not answering", "#8d8d8d", true, {}};
        addServerCounts(r, complete, partial);
        // The complete series is left out only when the partial one alone has values. If neither
        // has any, it stays, so the chart still names the server count.
        if (anyValue(complete) || !anyValue(partial))
            open.series.push_back(std::move(complete));
        if (anyValue(partial))
            open.series.push_back(std::move(partial));
        open.note = "The server counts every connection it holds, this run's or not, each count drawn when it came; "
                    "gaps where its count was unknown.";
    }
    html += lineChartHtml(open);

    LineChart setup{"setup", "Set-up rate (handshakes completed in the last 1 s)", "per second", xEnd, spans, {}, {}};
    setup.series.push_back(seriesOf(timeline, {"handshakes", "handshakes completed", "#2a6fdb", false, {}},
                                    [&](std::size_t i) { return setupRateAt(timeline, i); }));
    html += lineChartHtml(setup);

    LineChart failures{"failures", "Failures and drops (in the last 1 s)", "per second", xEnd, spans, {}, {}};
    for (FailureKind kind : allFailureKinds) {
        const auto k = static_cast<std::size_t>(kind);
        // Goes by the run's total, so a kind that occurred has a line even if the samples show no
        // growth in it.
        if (r.totals.failures[k] == 0)
            continue;
        failures.series.push_back(seriesOf(timeline,
                                           {std::string(failureKey(kind)), "failed: " + std::string(failureName(kind)),
                                            kindColours[k], false, {}},
                                           [&](std::size_t i) {
                                               return growthInLastSecond(timeline, i, [k](const TimelineSample& s) { return s.failures[k]; });
                                           }));
    }
    // Has to be tested before the dropped series is added, since after that the list is never
    // empty.
    if (failures.series.empty())
        failures.note = "No handshake failed.";
    failures.series.push_back(seriesOf(timeline, {"dropped", "dropped", "#222", true, {}}, [&](std::size_t i) {
        return growthInLastSecond(timeline, i, [](const TimelineSample& s) { return s.dropped; });
    }));
    html += lineChartHtml(failures);
    return html;
}

std::string latencyChartsHtml(const RunResult& r)
{
    std::string html;
    const auto& targets = r.totals.targets;
    // Charts per target need one tally for each target, as both lists are read with the same
    // index; otherwise the run's combined histogram is drawn.
    if (r.targets.size() > 1 && targets.size() == r.targets.size()) {
        std::vector<const LatencyHistogram*> histograms;
        for (const TargetTally& tally : targets)
            histograms.push_back(&tally.handshake);
        const LatencyRanges ranges = rangesOver(histograms);
        std::vector<std::vector<Bar>> bars;
        // The tallest bar over all targets sets one count axis, so every bar list must be built
        // before the first chart is written.
        double highest = 0;
        for (const LatencyHistogram* histogram : histograms) {
            bars.push_back(latencyBars(*histogram, ranges));
            for (const Bar& bar : bars.back())
                highest = std::max(highest, bar.value);
        }
        for (std::size_t i = 0; i < targets.size(); ++i)
            html += histogramChartHtml({"latency", "Handshake latency: " + r.targets[i].url,
                                        "latency (start of each range)", std::move(bars[i]), logAxisTop(highest),
                                        latencyNote(targets[i].handshake, "No handshake completed.")});
    } else {
        html += histogramChartHtml({"latency", "Handshake latency", "latency (start of each range)",
                                    latencyBars(r.totals.handshake, rangesOver({&r.totals.handshake})), 0,
                                    latencyNote(r.totals.handshake, "No handshake completed.")});
    }
    if (r.totals.pingRoundTrip.count() > 0)
        html += histogramChartHtml({"ping", "Ping round trip", "round trip (start of each range)",
                                    latencyBars(r.totals.pingRoundTrip, rangesOver({&r.totals.pingRoundTrip})), 0,
                                    latencyNote(r.totals.pingRoundTrip, "")});
    return html;
}

} // namespace wsload

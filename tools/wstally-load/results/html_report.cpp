// Charts need a timeline; a merged summary has none and shows its histograms only.
#include "results/html_report.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "results/svg_chart.hpp"

namespace wsload {
namespace {

constexpr std::size_t maxBars = 40;

std::string escaped(const std::string& text)
{
    std::string out;
    for (char c : text)
        out += c == '<' ? "&lt;" : c == '>' ? "&gt;" : c == '&' ? "&amp;" : c == '"' ? "&quot;" : std::string(1, c);
    return out;
}

std::string quotedWord(const std::string& word)
{
    if (!word.empty() && word.find_first_of(" \t\"'\\$`!*?[]{}()<>|&;#~") == std::string::npos)
        return word;
    std::string out = "'";
    for (char c : word)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

std::vector<ChartSpan> phaseSpans(const RunResult& r)
{
    std::vector<ChartSpan> spans;
    const auto& timeline = r.timeline;
    for (std::size_t i = 0; i < timeline.size(); ++i) {
        const TimelineSample& sample = timeline[i];
        std::string label = sample.closing ? "closing"
                            : sample.stage >= 0 ? "stage " + std::to_string(sample.stage + 1) : std::string();
        if (label.empty())
            continue;
        if (!spans.empty() && spans.back().label == label)
            spans.back().to = sample.seconds;
        else
            spans.push_back({i > 0 ? timeline[i - 1].seconds : 0, sample.seconds, label});
    }
    return spans;
}

std::string latencyBars(const char* title, const LatencyHistogram& histogram)
{
    const auto buckets = histogram.buckets();
    std::vector<Bar> bars;
    if (!buckets.empty()) {
        // Equal widths on a log scale from the first bucket to the last, at most maxBars.
        const double low = std::log(static_cast<double>(std::max<std::uint64_t>(buckets.front().lowMicros, 1)));
        const double high = std::log(static_cast<double>(std::max<std::uint64_t>(buckets.back().highMicros, 2)));
        const std::size_t count = std::min(maxBars, buckets.size());
        const double width = (high - low) / static_cast<double>(count);
        std::vector<double> sums(count, 0);
        for (const auto& bucket : buckets) {
            const double at = std::log(static_cast<double>(std::max<std::uint64_t>(bucket.lowMicros, 1)));
            const auto slot = std::min(count - 1, static_cast<std::size_t>(width > 0 ? (at - low) / width : 0));
            sums[slot] += static_cast<double>(bucket.count);
        }
        for (std::size_t i = 0; i < count; ++i)
            bars.push_back({formatLatency(std::exp(low + width * static_cast<double>(i))), sums[i]});
    }
    return barChartSvg(title, bars, "count", "latency (start of each range)");
}

} // namespace

std::string reportHtml(const RunResult& r, const Verdict& verdict)
{
    std::string page = "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>wstally-load " +
                       escaped(r.url) + "</title>\n<style>body{font-family:sans-serif;margin:2em;color:#222}"
                       "section{margin-bottom:2em}pre{background:#f4f4f4;padding:1em;white-space:pre-wrap}"
                       "td{padding:0 1em 0 0}.passed{color:#176f2c}.failed{color:#b00020;font-weight:bold}"
                       "</style>\n</head>\n<body>\n";
    page += "<h1>wstally-load " + escaped(r.url) + "</h1>\n<section><table>\n";
    std::string command = "wstally-load";
    for (const std::string& word : r.meta.commandLine)
        command += " " + quotedWord(word);
    const std::pair<const char*, std::string> facts[] = {
        {"Started", r.meta.startedAt}, {"Host", r.meta.host},   {"Version", r.meta.version},
        {"Command", command},          {"Target", r.url},
        {"Verdict", verdict.passed ? "passed" : r.interrupted ? "failed (interrupted)" : "failed"}};
    for (const auto& [name, value] : facts)
        page += std::string("<tr><td>") + name + "</td><td" +
                (std::string(name) == "Verdict" ? std::string(" class=\"") + (verdict.passed ? "passed" : "failed") + "\"" : "") +
                "><code>" + escaped(value) + "</code></td></tr>\n";
    page += "</table></section>\n<section><h2>Thresholds</h2><table>\n";
    for (const ThresholdResult& result : verdict.thresholds)
        page += std::string("<tr><td class=\"") + (result.passed ? "passed\">passed" : "failed\">FAILED") +
                "</td><td><code>" + escaped(result.threshold.text) + "</code></td><td>" + escaped(result.actual.shown) +
                "</td></tr>\n";
    page += "</table></section>\n";
    if (r.targets.size() > 1) {
        page += "<section><h2>Targets</h2><table>\n<tr><th>URL</th><th>weight</th><th>opened</th><th>open at most</th>"
                "<th>failed</th><th>dropped</th><th>closed</th><th>handshake p50</th><th>p99</th></tr>\n";
        for (std::size_t i = 0; i < r.targets.size(); ++i) {
            const TargetTally tally = i < r.totals.targets.size() ? r.totals.targets[i] : TargetTally{};
            page += "<tr><td><code>" + escaped(r.targets[i].url) + "</code></td>";
            for (std::uint64_t value : {static_cast<std::uint64_t>(r.targets[i].weight), tally.connected,
                                        r.targets[i].peakHeld, tally.failed, tally.dropped, tally.closed})
                page += "<td>" + std::to_string(value) + "</td>";
            page += "<td>" + formatLatency(tally.handshake.quantileMicros(0.5)) + "</td><td>" +
                    formatLatency(tally.handshake.quantileMicros(0.99)) + "</td></tr>\n";
        }
        page += "</table></section>\n";
    }
    if (!r.details.empty() || !r.workerProblems.empty()) {
        page += "<section><h2>First errors</h2><ul>\n";
        for (const FailureDetail& detail : r.details)
            page += "<li><b>" + escaped(detail.key) + "</b>: " + escaped(detail.text) + "</li>\n";
        for (const std::string& problem : r.workerProblems)
            page += "<li><b>worker</b>: " + escaped(problem) + "</li>\n";
        page += "</ul></section>\n";
    }
    if (!r.timeline.empty()) {
        const auto spans = phaseSpans(r);
        std::vector<Point> held, rates, serverCounts;
        for (std::size_t i = 0; i < r.timeline.size(); ++i) {
            const TimelineSample& sample = r.timeline[i];
            held.push_back({sample.seconds, static_cast<double>(sample.held)});
            rates.push_back({sample.seconds, setupRateAt(r.timeline, i)});
            serverCounts.push_back({sample.seconds, sample.serverCount ? static_cast<double>(*sample.serverCount) : NAN});
        }
        page += "<section>" + lineChartSvg("Connections open", held, "connections", r.runSeconds, spans) + "</section>\n";
        page += "<section>" + lineChartSvg("Set-up rate (handshakes completed in the last 1 s)", rates, "per second",
                                           r.runSeconds, spans) + "</section>\n";
        if (r.watched)
            page += "<section>" + lineChartSvg("Server count (/ws-count; gaps while unknown)", serverCounts,
                                               "connections", r.runSeconds, spans) + "</section>\n";
    }
    page += "<section>" + latencyBars("Handshake latency", r.totals.handshake) + "</section>\n";
    if (r.totals.pingRoundTrip.count() > 0)
        page += "<section>" + latencyBars("Ping round trip", r.totals.pingRoundTrip) + "</section>\n";
    page += "<section><h2>Summary</h2><pre>" + escaped(formatSummaryText(r, verdict)) + "</pre></section>\n";
    page += "</body>\n</html>\n";
    return page;
}

} // namespace wsload

// Connections held, set-up rate and (with --watch) the server's count over time, and the
// handshake latency histogram; the text summary closes the page.
#include "html_report.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "run_summary.hpp"
#include "svg_chart.hpp"

namespace wsload {
namespace {

// Builds the whole page as one string and then writes it in one go, so the file is not opened
// until the content is complete. Timeline samples become line chart points, histogram buckets
// become bars, and the text summary goes into a pre block. The URL and the summary pass through
// escaped, which replaces <, > and & but leaves quotes alone, so it suits element text and not
// attribute values.
std::string escaped(const std::string& text)
{
    std::string out;
    // Works character by character, so the & of an entity just written is not escaped again.
    for (char c : text)
        out += c == '<' ? "&lt;" : c == '>' ? "&gt;" : c == '&' ? "&amp;" : std::string(1, c);
    return out;
}

std::vector<Point> setupRates(const std::vector<TimelineSample>& timeline)
{
    std::vector<Point> points;
    // Each point needs the sample before it, so fewer than two samples give an empty series. Going
    // from 100 to 350 connected in 2 s gives 125 a second, placed at the later time.
    for (std::size_t i = 1; i < timeline.size(); ++i) {
        const double dt = timeline[i].seconds - timeline[i - 1].seconds;
        // Two samples with the same time would divide by zero.
        if (dt > 0)
            points.push_back({timeline[i].seconds,
                              static_cast<double>(timeline[i].connected - timeline[i - 1].connected) / dt});
    }
    return points;
}

std::string latencyChart(const LatencyHistogram& latency)
{
    std::vector<Bar> bars;
    for (const auto& bucket : latency.bucketsInUse()) {
        char label[32];
        // The label is the bucket's lower edge in milliseconds to three significant digits: 1536
        // us becomes 1.54.
        std::snprintf(label, sizeof label, "%.3g", static_cast<double>(bucket.lowMicros) / 1000.0);
        bars.push_back({label, static_cast<double>(bucket.count)});
    }
    return barChartSvg("Handshake latency", bars, "connections");
}

} // namespace

std::string writeHtmlReport(const std::string& path, const RunResult& result)
{
    std::vector<Point> held, serverCounts;
    for (const TimelineSample& sample : result.timeline) {
        held.push_back({sample.seconds, static_cast<double>(sample.held)});
        // Samples without a server count are left out of the series, not drawn as 0.
        if (sample.serverCount)
            serverCounts.push_back({sample.seconds, static_cast<double>(*sample.serverCount)});
    }
    std::string page = "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>wstally-load " +
                       escaped(result.url) + "</title>\n<style>body{font-family:sans-serif;margin:2em;color:#222}"
                       "section{margin-bottom:2em}pre{background:#f4f4f4;padding:1em}</style>\n</head>\n<body>\n";
    page += "<h1>wstally-load " + escaped(result.url) + "</h1>\n";
    page += "<section>" + lineChartSvg("Connections held", held, "connections") + "</section>\n";
    page += "<section>" + lineChartSvg("Set-up rate", setupRates(result.timeline), "connections/s") + "</section>\n";
    if (result.watched)
        page += "<section>" + lineChartSvg("Server count (/ws-count)", serverCounts, "connections") + "</section>\n";
    page += "<section>" + latencyChart(result.totals.latency) + "</section>\n";
    page += "<section><h2>Summary</h2><pre>" + escaped(formatSummaryText(result)) + "</pre></section>\n";
    page += "</body>\n</html>\n";

    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out)
        return "cannot write report " + path + ": " + std::strerror(errno);
    out << page;
    // Closing flushes the buffer, so a write that fails late, as on a full disk, shows in the
    // check below instead of being lost in the destructor.
    out.close();
    if (!out)
        return "cannot write report " + path + ": " + std::strerror(errno);
    return {};
}

} // namespace wsload

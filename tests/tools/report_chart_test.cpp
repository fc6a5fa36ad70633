// The report's charts drawn directly: gaps where a value is unknown, a time axis that ends
// with the run, span labels that never touch however the page is sized, and counts on a
// log axis so that one sample in a latency tail shows beside thousands.
#include <cmath>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "results/report_charts.hpp"
#include "results/svg_chart.hpp"

namespace {

using wsload::ChartSpan;

std::size_t occurrences(const std::string& text, const std::string& what)
{
    std::size_t count = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++count;
    return count;
}

TEST(ReportChartTest, MissingValuesAreGapsAndTheAxesEndWithTheRunAndTheHighestValue)
{
    wsload::LineChart chart{"open", "Connections open", "connections", 5.2, {{4, 5.2, "closing"}}, {}, {}};
    chart.series.push_back({"open", "open", "#000", false, {{0, 1}, {1, 2}, {2, NAN}, {3, NAN}, {4, 5}, {5, 6}}});
    chart.series.push_back({"server_count", "server count", "#111", true, {{0, NAN}, {5, 14}}});
    const std::string html = wsload::lineChartHtml(chart);
    EXPECT_EQ(occurrences(html, "<polyline data-series=\"open\""), 2u) << html;
    EXPECT_EQ(occurrences(html, "<polyline data-series=\"server_count\""), 1u) << html;
    const auto area = html.find("<svg class=\"area\"");
    ASSERT_NE(area, std::string::npos);
    const std::string yAxis = html.substr(0, area), plot = html.substr(area);
    EXPECT_NE(plot.find(">closing</text>"), std::string::npos);
    EXPECT_NE(plot.find(">5</text>"), std::string::npos);  // a tick at 5 s
    EXPECT_EQ(plot.find(">10</text>"), std::string::npos); // no time axis running on to 10 s
    // Both series on the one y axis, which ends at the first tick above either's highest.
    EXPECT_NE(yAxis.find(">15</text>"), std::string::npos) << yAxis;
    EXPECT_EQ(yAxis.find(">20</text>"), std::string::npos) << yAxis;
}

// The x coordinates of a series' points, from every polyline of it in the chart.
std::vector<double> pointXs(const std::string& html, const std::string& series)
{
    std::vector<double> xs;
    const std::regex line("<polyline data-series=\"" + series + "\"[^>]* points=\"([^\"]*)\"");
    for (auto it = std::sregex_iterator(html.begin(), html.end(), line); it != std::sregex_iterator(); ++it) {
        const std::string points = (*it)[1];
        const std::regex point("([0-9.]+),[0-9.]+");
        for (auto p = std::sregex_iterator(points.begin(), points.end(), point); p != std::sregex_iterator(); ++p)
            xs.push_back(std::stod((*p)[1]));
    }
    return xs;
}

// Samples every 0.25 s repeat the latest server count; each count is drawn when it came, not
// held until the next sample (which drew the line up to a second late), and a sum that
// leaves out a count URL is a line of its own.
TEST(ReportChartTest, EachServerCountIsDrawnWhenItCame)
{
    wsload::RunResult run;
    run.watched = true;
    run.countUrls = {"ws://a/ws-count", "ws://b/ws-count"};
    for (int i = 0; i <= 16; ++i) {
        wsload::TimelineSample sample;
        sample.seconds = i * 0.25;
        sample.held = 10;
        const double read = sample.seconds >= 3.1 ? 3.1 : sample.seconds >= 2.1 ? 2.1 : sample.seconds >= 1.1 ? 1.1 : -1;
        if (read > 0) {
            sample.serverCount = 10;
            sample.serverCountSeconds = read;
            sample.serverCountUrls = read < 3 ? 2 : 1; // from 3.1 s one URL is down
        }
        run.timeline.push_back(sample);
    }
    run.runSeconds = 4;
    const std::string html = wsload::timeChartsHtml(run);
    const std::vector<double> open = pointXs(html, "open"), counts = pointXs(html, "server_count"),
                              partial = pointXs(html, "server_count_partial");
    ASSERT_EQ(open.size(), 17u) << html;
    // The open line's points are at 0, 0.25, ... 4 s: 1.1 s lies 0.4 of the way from 1 s to 1.25 s.
    const auto at = [&](double seconds) { return open[4] + (open[5] - open[4]) * (seconds - 1.0) / 0.25; };
    ASSERT_EQ(counts.size(), 2u) << html;
    EXPECT_NEAR(counts[0], at(1.1), 0.01);
    EXPECT_NEAR(counts[1], at(2.1), 0.01);
    ASSERT_EQ(partial.size(), 1u) << html;
    EXPECT_NEAR(partial[0], at(3.1), 0.01);
}

// Where each drawn label lies, in px, on a plot `width` wide, from its row and anchor.
struct Extent {
    int row;
    double left, right;
};

std::vector<Extent> labelExtents(const std::vector<ChartSpan>& spans, double xEnd, double width)
{
    const auto places = wsload::placeSpanLabels(spans, xEnd);
    std::vector<Extent> extents;
    for (std::size_t i = 0; i < spans.size(); ++i) {
        if (places[i].row < 0)
            continue;
        const double length = wsload::labelCharWidth * static_cast<double>(spans[i].label.size());
        double left = 0;
        switch (places[i].anchor) {
        case wsload::LabelAnchor::spanStart:
            left = width * spans[i].from / xEnd + 3;
            break;
        case wsload::LabelAnchor::spanEnd:
            left = width * spans[i].to / xEnd - 3 - length;
            break;
        case wsload::LabelAnchor::plotEnd:
            left = width - 3 - length;
            break;
        }
        extents.push_back({places[i].row, left, left + length});
    }
    return extents;
}

// Runs whose short stages and closing once ran their labels over each other and off the
// chart's right edge.
TEST(ReportChartTest, SpanLabelsNeitherTouchNorLeaveThePlotAtAnyWidth)
{
    const struct Case {
        const char* name;
        std::vector<ChartSpan> spans;
        double xEnd;
        std::size_t drawnAtLeast;
    } cases[] = {
        {"short last stage and closing", {{0, 1.9, "stage 1"}, {1.9, 1.97, "stage 2"}, {1.97, 2.0, "closing"}, {2.0, 2.0, "x"}}, 2.0, 3},
        {"five stages, two of them short",
         {{0, 1.5, "stage 1"}, {1.5, 1.7, "stage 2"}, {1.7, 1.85, "stage 3"}, {1.85, 1.95, "stage 4"}, {1.95, 2.65, "stage 5"}, {2.65, 2.7, "closing"}},
         2.7, 6},
        {"a closing that starts at the end", {{0, 10, "stage 1"}, {10, 10, "closing"}}, 10, 2},
        {"twenty one-second stages", [] {
             std::vector<ChartSpan> spans;
             for (int i = 0; i < 20; ++i)
                 spans.push_back({static_cast<double>(i), i + 1.0, "stage " + std::to_string(i + 1)});
             return spans;
         }(), 20, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (double width : {wsload::narrowestPlot, 656.0, 1136.0, 3000.0}) {
            SCOPED_TRACE(width);
            const auto extents = labelExtents(c.spans, c.xEnd, width);
            EXPECT_GE(extents.size(), c.drawnAtLeast);
            for (std::size_t i = 0; i < extents.size(); ++i) {
                EXPECT_GE(extents[i].left, 0);
                EXPECT_LE(extents[i].right, width);
                for (std::size_t j = 0; j < i; ++j) {
                    if (extents[j].row == extents[i].row) {
                        EXPECT_TRUE(extents[i].left >= extents[j].right + 1 || extents[j].left >= extents[i].right + 1)
                            << "labels " << j << " and " << i << " touch";
                    }
                }
            }
        }
        // A label left out is still named by its span's tooltip.
        wsload::LineChart chart{"open", "t", "n", c.xEnd, c.spans, {{"open", "open", "#000", false, {{0, 1}}}}, {}};
        const std::string html = wsload::lineChartHtml(chart);
        for (const ChartSpan& span : c.spans)
            EXPECT_NE(html.find("<title>" + span.label + "</title>"), std::string::npos) << span.label;
    }
}

TEST(ReportChartTest, CountsAreOnALogAxisSoThatOneSampleShows)
{
    wsload::HistogramChart chart{"latency", "Handshake latency", "latency", {}, 0, {}};
    for (double count : {1.0, 10.0, 100.0, 1000.0, 0.0})
        chart.bars.push_back({"r", "r", count});
    const std::string html = wsload::histogramChartHtml(chart);
    std::regex bar("data-count=\"([0-9]+)\" x=\"[0-9.]+\" y=\"[0-9.]+\" width=\"[0-9.]+\" height=\"([0-9.]+)\"");
    std::vector<std::pair<double, double>> bars; // count, height
    for (auto it = std::sregex_iterator(html.begin(), html.end(), bar); it != std::sregex_iterator(); ++it)
        bars.push_back({std::stod((*it)[1]), std::stod((*it)[2])});
    ASSERT_EQ(bars.size(), 4u) << html; // no bar for a count of 0
    // Equal steps in height for each tenfold count, and a count of 1 a visible bar.
    const double decade = bars[1].second - bars[0].second;
    EXPECT_GT(bars[0].second, 10);
    EXPECT_GT(decade, 10);
    for (std::size_t i = 1; i < bars.size(); ++i)
        EXPECT_NEAR(bars[i].second - bars[i - 1].second, decade, 0.2) << bars[i].first;
    for (const char* tick : {">1</text>", ">10</text>", ">100</text>", ">1000</text>", ">count (log scale)</text>"})
        EXPECT_NE(html.find(tick), std::string::npos) << tick;
    // A shared axis top (to compare targets) is kept even when this chart's counts are lower.
    chart.countTop = 100000;
    EXPECT_NE(wsload::histogramChartHtml(chart).find(">100k</text>"), std::string::npos);
}

} // namespace

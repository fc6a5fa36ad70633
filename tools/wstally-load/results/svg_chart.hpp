// The HTML report's charts: each a <figure> with its title, a legend, and inline SVG that
// takes the page's width (the plot stretches; the text keeps its size). Lines over the
// run's time, with shaded spans for its phases and gaps where there is no value; and bars
// per latency range, on a logarithmic count axis.
#pragma once

#include <string>
#include <vector>

namespace wsload {

struct Point {
    double x;
    double y; // NaN: no value here; the line breaks
};

// A part of the run to shade and label: a stage, the close phase.
struct ChartSpan {
    double from;
    double to;
    std::string label;
};

struct Series {
    std::string key;    // the figure's data-series, for the page's tests
    std::string name;   // in the legend
    std::string colour; // CSS
    bool dashed = false;
    std::vector<Point> points; // x in seconds
};

struct LineChart {
    std::string key;  // the figure's data-chart
    std::string title;
    std::string yUnit;
    double xEnd = 0;  // seconds: the x axis runs from 0 to here
    std::vector<ChartSpan> spans;
    std::vector<Series> series;
    std::string note; // a line under the legend, or nothing
};

// The y axis from zero to a round number just above the highest value; at most ~1000
// points a series are drawn. Spans are shaded; their labels take one of two rows and are
// left out (the span's tooltip still names them) where they would touch another label.
std::string lineChartHtml(const LineChart& chart);

struct Bar {
    std::string label;   // under the bar, for some
    std::string tooltip;
    double value;
};

struct HistogramChart {
    std::string key;
    std::string title;
    std::string xUnit;
    std::vector<Bar> bars;
    double countTop = 0; // the count axis's top (a power of ten), shared by charts to compare
    std::string note;
};

// Bar heights on a logarithmic count axis from below 1 to countTop, so that a single
// count in the tail shows beside thousands; an empty bar draws nothing.
std::string histogramChartHtml(const HistogramChart& chart);

// The first power of ten at or above `highest`, at least 10.
double logAxisTop(double highest);

// The step between axis ticks for a range of `span`: 1, 2 or 5 times a power of ten,
// giving about `ticks` ticks.
double niceStep(double span, int ticks);

// Where the span labels of a chart go: a row (0 or 1, or -1 when left out) and what the
// label is set against: its span's start, else its span's end, or the plot's right end for
// a span that starts too near it. Worked out at the narrowest plot the page allows; a
// wider plot only moves the labels further apart.
enum class LabelAnchor { spanStart, spanEnd, plotEnd };
struct SpanLabelPlace {
    int row = -1;
    LabelAnchor anchor = LabelAnchor::spanStart;
};
std::vector<SpanLabelPlace> placeSpanLabels(const std::vector<ChartSpan>& spans, double xEnd);

// The narrowest plot, in px, that the labels are placed for, and the width allowed for one
// character of a label (font-size 11, sans-serif, a little generous).
inline constexpr double narrowestPlot = 480;
inline constexpr double labelCharWidth = 6.5;

} // namespace wsload

// Small inline SVG charts for the HTML report: lines over the run's time (with shaded spans
// for its phases and gaps where there is no value) and a bar per latency range.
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

// A polyline of `points` (x in seconds) over 0 to `xEnd` seconds, the y axis from zero to a
// round number just above the highest value; at most ~1000 points are drawn. Spans are
// shaded and labelled; a label that finds no room beside the others is left out.
std::string lineChartSvg(const std::string& title, const std::vector<Point>& points, const std::string& yUnit,
                         double xEnd, const std::vector<ChartSpan>& spans);

struct Bar {
    std::string label;
    double value;
};

std::string barChartSvg(const std::string& title, const std::vector<Bar>& bars, const std::string& yUnit,
                        const std::string& xUnit);

// The step between axis ticks for a range of `span`: 1, 2 or 5 times a power of ten,
// giving about `ticks` ticks.
double niceStep(double span, int ticks);

} // namespace wsload

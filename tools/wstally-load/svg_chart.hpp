// Small inline SVG charts for the HTML report: a line over time and a bar per bucket.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace wsload {

struct Point {
    double x;
    double y;
};

// A polyline of `points` (x in seconds) with labelled axes; at most ~1000 points are drawn.
std::string lineChartSvg(const std::string& title, const std::vector<Point>& points, const std::string& yUnit);

struct Bar {
    std::string label;
    double value;
};

std::string barChartSvg(const std::string& title, const std::vector<Bar>& bars, const std::string& yUnit);

} // namespace wsload

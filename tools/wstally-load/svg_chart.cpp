// Fixed 760x260 charts; y axes start at zero and end at a rounded-up maximum.
#include "svg_chart.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace wsload {
namespace {

// Builds SVG charts as strings: both chart functions find their maxima, round them up with
// niceCeiling(), let frame() open the svg element with title, grid and y labels, then add their
// own marks and close it. SVG y grows downwards, so values are subtracted from the bottom edge of
// the plot at 30 + 190 = 220. The plot area is 670 by 190, and data is expected to be
// non-negative.
constexpr double width = 760, height = 260, left = 70, right = 20, top = 30, bottom = 40;
constexpr double plotWidth = width - left - right, plotHeight = height - top - bottom;

// Whole numbers and magnitudes from 100 up get no decimals, others two: 0.25 stays "0.25" and
// 123.4 becomes "123".
std::string number(double value)
{
    char text[32];
    if (std::fabs(value) >= 100 || value == std::floor(value))
        std::snprintf(text, sizeof text, "%.0f", value);
    else
        std::snprintf(text, sizeof text, "%.2f", value);
    return text;
}

std::string escaped(const std::string& text)
{
    std::string out;
    for (char c : text) {
        if (c == '<')
            out += "&lt;";
        else if (c == '>')
            out += "&gt;";
        else if (c == '&')
            out += "&amp;";
        else
            out += c;
    }
    return out;
}

// 1, 2 or 5 times a power of ten, at least `value`.
double niceCeiling(double value)
{
    // Returning 1 keeps log10 away from zero and gives charts without data a non-zero divisor.
    if (value <= 0)
        return 1;
    // For 230 the power is 100; 100 and 200 are too small, so the result is 500.
    const double power = std::pow(10, std::floor(std::log10(value)));
    for (double step : {1.0, 2.0, 5.0, 10.0})
        if (step * power >= value)
            return step * power;
    return 10 * power;
}

// Leaves the svg element open, so the caller has to append the closing tag.
std::string frame(const std::string& title, double yMax, const std::string& yUnit)
{
    std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + number(width) + "\" height=\"" +
                      number(height) + "\" viewBox=\"0 0 " + number(width) + " " + number(height) +
                      "\" font-family=\"sans-serif\" font-size=\"11\">\n";
    svg += "<text x=\"" + number(left) + "\" y=\"18\" font-size=\"14\" font-weight=\"bold\">" + escaped(title) +
           "</text>\n";
    for (int tick = 0; tick <= 4; ++tick) {
        // Ticks run from the bottom up: tick 0 lies at y = 220 with label 0, tick 4 at y = 30 with
        // yMax.
        const double y = top + plotHeight - plotHeight * tick / 4;
        svg += "<line x1=\"" + number(left) + "\" x2=\"" + number(left + plotWidth) + "\" y1=\"" + number(y) +
               "\" y2=\"" + number(y) + "\" stroke=\"#ddd\"/>\n";
        svg += "<text x=\"" + number(left - 6) + "\" y=\"" + number(y + 4) + "\" text-anchor=\"end\">" +
               number(yMax * tick / 4) + "</text>\n";
    }
    svg += "<text x=\"12\" y=\"" + number(top + plotHeight / 2) + "\" transform=\"rotate(-90 12 " +
           number(top + plotHeight / 2) + ")\" text-anchor=\"middle\">" + escaped(yUnit) + "</text>\n";
    return svg;
}

} // namespace

std::string lineChartSvg(const std::string& title, const std::vector<Point>& points, const std::string& yUnit)
{
    double xMax = 0, yMax = 0;
    for (const Point& p : points) {
        xMax = std::max(xMax, p.x);
        yMax = std::max(yMax, p.y);
    }
    xMax = niceCeiling(xMax);
    yMax = niceCeiling(yMax);
    std::string svg = frame(title, yMax, yUnit);
    for (int tick = 0; tick <= 5; ++tick) {
        const double x = left + plotWidth * tick / 5;
        svg += "<text x=\"" + number(x) + "\" y=\"" + number(top + plotHeight + 16) + "\" text-anchor=\"middle\">" +
               number(xMax * tick / 5) + "</text>\n";
    }
    svg += "<text x=\"" + number(left + plotWidth / 2) + "\" y=\"" + number(height - 6) +
           "\" text-anchor=\"middle\">seconds</text>\n";
    // Thins long series by taking every stride-th point: 5000 points give a stride of 5 and 1000
    // drawn. The maxima above still cover all points, so a skipped peak still sets the scale.
    const std::size_t stride = std::max<std::size_t>(1, points.size() / 1000);
    std::string coordinates;
    for (std::size_t i = 0; i < points.size(); i += stride) {
        coordinates += number(left + plotWidth * points[i].x / xMax) + "," +
                       number(top + plotHeight - plotHeight * points[i].y / yMax) + " ";
    }
    svg += "<polyline fill=\"none\" stroke=\"#2a6fdb\" stroke-width=\"2\" points=\"" + coordinates + "\"/>\n";
    return svg + "</svg>\n";
}

std::string barChartSvg(const std::string& title, const std::vector<Bar>& bars, const std::string& yUnit)
{
    double yMax = 0;
    for (const Bar& bar : bars)
        yMax = std::max(yMax, bar.value);
    yMax = niceCeiling(yMax);
    std::string svg = frame(title, yMax, yUnit);
    // The empty case avoids a division by zero; the loop then draws nothing.
    const double slot = bars.empty() ? plotWidth : plotWidth / static_cast<double>(bars.size());
    // Thins the labels so they do not overlap: 35 bars give 3, which labels bars 0, 3, 6 and so on
    // up to 33.
    const std::size_t labelEvery = std::max<std::size_t>(1, bars.size() / 10);
    for (std::size_t i = 0; i < bars.size(); ++i) {
        const double barHeight = plotHeight * bars[i].value / yMax;
        const double x = left + slot * static_cast<double>(i);
        // A bar takes the middle 80% of its slot but is at least 1 wide, so that it stays visible
        // with many bars. The nested title shows the label and value on hover, also for bars
        // without an axis label.
        svg += "<rect x=\"" + number(x + slot * 0.1) + "\" y=\"" + number(top + plotHeight - barHeight) +
               "\" width=\"" + number(std::max(slot * 0.8, 1.0)) + "\" height=\"" + number(barHeight) +
               "\" fill=\"#2a6fdb\"><title>" + escaped(bars[i].label) + ": " + number(bars[i].value) +
               "</title></rect>\n";
        if (i % labelEvery == 0)
            svg += "<text x=\"" + number(x + slot / 2) + "\" y=\"" + number(top + plotHeight + 16) +
                   "\" text-anchor=\"middle\">" + escaped(bars[i].label) + "</text>\n";
    }
    svg += "<text x=\"" + number(left + plotWidth / 2) + "\" y=\"" + number(height - 6) +
           "\" text-anchor=\"middle\">handshake latency, ms (bucket start)</text>\n";
    return svg + "</svg>\n";
}

} // namespace wsload

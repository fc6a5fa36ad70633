// Fixed 760x260 charts; the x axis ends where the run ended, the y axis at the first tick
// above the highest value; span labels never overlap or leave the plot.
#include "results/svg_chart.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace wsload {
namespace {

constexpr double width = 760, height = 260, left = 70, right = 20, top = 30, bottom = 40;
constexpr double plotWidth = width - left - right, plotHeight = height - top - bottom;
constexpr const char* spanColours[] = {"#eef3fb", "#f7f2e8"};
constexpr double labelCharWidth = 6.5; // at font-size 11, sans-serif, a little generous

std::string number(double value)
{
    char text[32];
    if (std::fabs(value) >= 100 || value == std::floor(value))
        std::snprintf(text, sizeof text, "%.0f", value);
    else
        std::snprintf(text, sizeof text, "%.2g", value);
    return text;
}

std::string escaped(const std::string& text)
{
    std::string out;
    for (char c : text)
        out += c == '<' ? "&lt;" : c == '>' ? "&gt;" : c == '&' ? "&amp;" : std::string(1, c);
    return out;
}

// The y axis's top: the first multiple of a nice step at or above `value`.
double axisTop(double value)
{
    if (value <= 0)
        return 1;
    const double step = niceStep(value, 4);
    return std::ceil(value / step - 1e-9) * step;
}

std::string frame(const std::string& title, double yMax, const std::string& yUnit)
{
    std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + number(width) + "\" height=\"" +
                      number(height) + "\" viewBox=\"0 0 " + number(width) + " " + number(height) +
                      "\" font-family=\"sans-serif\" font-size=\"11\">\n";
    svg += "<text x=\"" + number(left) + "\" y=\"18\" font-size=\"14\" font-weight=\"bold\">" + escaped(title) +
           "</text>\n";
    const double step = niceStep(yMax, 4);
    for (double tick = 0; tick <= yMax + step / 2; tick += step) {
        const double y = top + plotHeight - plotHeight * tick / yMax;
        svg += "<line x1=\"" + number(left) + "\" x2=\"" + number(left + plotWidth) + "\" y1=\"" + number(y) +
               "\" y2=\"" + number(y) + "\" stroke=\"#ddd\"/>\n";
        svg += "<text x=\"" + number(left - 6) + "\" y=\"" + number(y + 4) + "\" text-anchor=\"end\">" +
               number(tick) + "</text>\n";
    }
    svg += "<text x=\"12\" y=\"" + number(top + plotHeight / 2) + "\" transform=\"rotate(-90 12 " +
           number(top + plotHeight / 2) + ")\" text-anchor=\"middle\">" + escaped(yUnit) + "</text>\n";
    return svg;
}

} // namespace

double niceStep(double span, int ticks)
{
    if (span <= 0)
        return 1;
    const double raw = span / ticks;
    const double power = std::pow(10, std::floor(std::log10(raw)));
    for (double step : {1.0, 2.0, 5.0, 10.0})
        if (step * power >= raw)
            return step * power;
    return 10 * power;
}

std::string lineChartSvg(const std::string& title, const std::vector<Point>& points, const std::string& yUnit,
                         double xEnd, const std::vector<ChartSpan>& spans)
{
    double yMax = 0;
    for (const Point& p : points)
        if (!std::isnan(p.y))
            yMax = std::max(yMax, p.y);
    yMax = axisTop(yMax);
    const double xMax = xEnd > 0 ? xEnd : 1;
    const auto xOf = [&](double x) { return left + plotWidth * std::clamp(x, 0.0, xMax) / xMax; };
    std::string svg = frame(title, yMax, yUnit);
    // Each label where its span begins, or just after the label before; pulled back inside
    // the plot at its right end; left out (the span's tooltip still names it) without room.
    double labelsEnd = left;
    for (std::size_t i = 0; i < spans.size(); ++i) {
        const ChartSpan& span = spans[i];
        svg += "<rect x=\"" + number(xOf(span.from)) + "\" y=\"" + number(top) + "\" width=\"" +
               number(std::max(xOf(span.to) - xOf(span.from), 1.0)) + "\" height=\"" + number(plotHeight) +
               "\" fill=\"" + spanColours[i % 2] + "\"><title>" + escaped(span.label) + "</title></rect>\n";
        const double labelWidth = labelCharWidth * static_cast<double>(span.label.size());
        double x = std::max(xOf(span.from) + 3, labelsEnd + 4);
        if (x + labelWidth > left + plotWidth)
            x = left + plotWidth - labelWidth;
        if (x < labelsEnd + 4)
            continue;
        svg += "<text x=\"" + number(x) + "\" y=\"" + number(top + 12) + "\" fill=\"#666\">" + escaped(span.label) +
               "</text>\n";
        labelsEnd = x + labelWidth;
    }
    const double step = niceStep(xMax, 6);
    for (double tick = 0; tick <= xMax + 1e-9; tick += step)
        svg += "<text x=\"" + number(xOf(tick)) + "\" y=\"" + number(top + plotHeight + 16) +
               "\" text-anchor=\"middle\">" + number(tick) + "</text>\n";
    svg += "<text x=\"" + number(left + plotWidth / 2) + "\" y=\"" + number(height - 6) +
           "\" text-anchor=\"middle\">seconds</text>\n";
    const std::size_t stride = std::max<std::size_t>(1, points.size() / 1000);
    std::string coordinates;
    const auto flush = [&] {
        if (!coordinates.empty())
            svg += "<polyline fill=\"none\" stroke=\"#2a6fdb\" stroke-width=\"2\" points=\"" + coordinates + "\"/>\n";
        coordinates.clear();
    };
    for (std::size_t i = 0; i < points.size(); i += stride) {
        if (std::isnan(points[i].y)) {
            flush(); // no value: a gap, not a line across it
            continue;
        }
        coordinates += number(xOf(points[i].x)) + "," + number(top + plotHeight - plotHeight * points[i].y / yMax) + " ";
    }
    flush();
    return svg + "</svg>\n";
}

std::string barChartSvg(const std::string& title, const std::vector<Bar>& bars, const std::string& yUnit,
                        const std::string& xUnit)
{
    double yMax = 0;
    for (const Bar& bar : bars)
        yMax = std::max(yMax, bar.value);
    yMax = axisTop(yMax);
    std::string svg = frame(title, yMax, yUnit);
    const double slot = bars.empty() ? plotWidth : plotWidth / static_cast<double>(bars.size());
    const std::size_t labelEvery = std::max<std::size_t>(1, bars.size() / 8);
    for (std::size_t i = 0; i < bars.size(); ++i) {
        const double barHeight = plotHeight * bars[i].value / yMax;
        const double x = left + slot * static_cast<double>(i);
        svg += "<rect x=\"" + number(x + slot * 0.1) + "\" y=\"" + number(top + plotHeight - barHeight) +
               "\" width=\"" + number(std::max(slot * 0.8, 1.0)) + "\" height=\"" + number(barHeight) +
               "\" fill=\"#2a6fdb\"><title>" + escaped(bars[i].label) + ": " + number(bars[i].value) +
               "</title></rect>\n";
        if (i % labelEvery == 0)
            svg += "<text x=\"" + number(x + slot / 2) + "\" y=\"" + number(top + plotHeight + 16) +
                   "\" text-anchor=\"middle\">" + escaped(bars[i].label) + "</text>\n";
    }
    svg += "<text x=\"" + number(left + plotWidth / 2) + "\" y=\"" + number(height - 6) +
           "\" text-anchor=\"middle\">" + escaped(xUnit) + "</text>\n";
    return svg + "</svg>\n";
}

} // namespace wsload

// Time runs from 0 to xEnd across the plot; the y axis ends at the first tick at or above
// the highest value of any series.
#include <algorithm>
#include <cmath>

#include "results/chart_parts.hpp"
#include "results/svg_chart.hpp"

namespace wsload {
namespace {

using namespace chart;

// Turns a LineChart into the HTML of one figure. A first pass over all series finds the highest
// value, which axisTop() rounds up to a tick; that top and xMax then scale the spans, grid lines
// and polylines alike. Shapes are written between plotStart() and plotInnerEnd() in plot units,
// while span labels and time ticks follow with their x as a percentage. What is written later is
// painted over what came before.
constexpr const char* spanColours[] = {"#eef3fb", "#f7f2e8"};
constexpr double labelRows[] = {plotTop + 12, plotTop + 25};

// Rounds up to a whole number of steps: with a step of 25, 80 gives ceil(3.2) = 4 steps, so 100.
// The 1e-9 keeps a value already on a tick from being pushed a step higher by rounding error.
double axisTop(double value)
{
    // With no value above zero the top is 1, so the divisions by yMax stay defined.
    if (value <= 0)
        return 1;
    const double step = niceStep(value, 4);
    return std::ceil(value / step - 1e-9) * step;
}

std::string polylines(const Series& series, double xMax, double yMax)
{
    std::string svg, coordinates;
    const auto flush = [&] {
        if (!coordinates.empty())
            svg += "<polyline data-series=\"" + escaped(series.key) + "\" fill=\"none\" stroke=\"" + series.colour +
                   "\" stroke-width=\"2\"" + (series.dashed ? " stroke-dasharray=\"6 4\"" : "") +
                   " vector-effect=\"non-scaling-stroke\" points=\"" + coordinates + "\"/>\n";
        coordinates.clear();
    };
    // Thins long series: up to 1999 points are all visited, while 2500 give a stride of 2 and 1250
    // visits.
    const std::size_t stride = std::max<std::size_t>(1, series.points.size() / 1000);
    for (std::size_t i = 0; i < series.points.size(); i += stride) {
        const Point& p = series.points[i];
        if (std::isnan(p.y)) {
            flush(); // no value: a gap, not a line across it
            continue;
        }
        // SVG's y grows downwards, hence the subtraction from plotHeight. Times outside the axis
        // are pinned to its ends and negative values to the base line.
        coordinates += coordinate(innerWidth * std::clamp(p.x, 0.0, xMax) / xMax) + "," +
                       coordinate(plotHeight - plotHeight * std::max(p.y, 0.0) / yMax) + " ";
    }
    flush();
    return svg;
}

} // namespace

std::string lineChartHtml(const LineChart& c)
{
    double yMax = 0;
    for (const Series& series : c.series)
        for (const Point& p : series.points)
            if (!std::isnan(p.y))
                yMax = std::max(yMax, p.y);
    yMax = axisTop(yMax);
    const double xMax = c.xEnd > 0 ? c.xEnd : 1;
    std::vector<LegendEntry> legend;
    for (const Series& series : c.series)
        legend.push_back({series.key, series.name, series.colour, series.dashed});
    std::string html = figureStart(c.key, c.title, legend, c.note);
    std::vector<std::pair<std::string, double>> yTicks;
    const double yStep = niceStep(yMax, 4);
    // The half step of slack keeps the top tick despite error adding up in the sum: for a top of
    // 100 and a step of 25, 100 is within 112.5 and 125 is not.
    for (double tick = 0; tick <= yMax + yStep / 2; tick += yStep)
        yTicks.push_back({number(tick), plotHeight * tick / yMax});
    html += yAxis(yTicks, c.yUnit) + plotStart();
    for (std::size_t i = 0; i < c.spans.size(); ++i) {
        const ChartSpan& span = c.spans[i];
        const double from = innerWidth * std::clamp(span.from / xMax, 0.0, 1.0);
        const double to = innerWidth * std::clamp(span.to / xMax, 0.0, 1.0);
        // At least one unit wide, so a very short span can still be seen.
        html += "<rect x=\"" + coordinate(from) + "\" y=\"0\" width=\"" + coordinate(std::max(to - from, 1.0)) +
                "\" height=\"" + coordinate(plotHeight) + "\" fill=\"" + spanColours[i % 2] + "\"><title>" +
                escaped(span.label) + "</title></rect>\n";
    }
    for (const auto& [label, height] : yTicks)
        html += "<line x1=\"0\" x2=\"" + coordinate(innerWidth) + "\" y1=\"" + coordinate(plotHeight - height) + "\" y2=\"" +
                coordinate(plotHeight - height) + "\" stroke=\"#ddd\" vector-effect=\"non-scaling-stroke\"/>\n";
    for (const Series& series : c.series)
        html += polylines(series, xMax, yMax);
    html += plotInnerEnd();
    const auto places = placeSpanLabels(c.spans, c.xEnd);
    for (std::size_t i = 0; i < c.spans.size(); ++i) {
        // A negative row means the label is not drawn; other rows index labelRows.
        if (places[i].row < 0)
            continue;
        // Each alternative closes the x attribute itself and leaves its last attribute open for
        // the quote that follows.
        const std::string at = places[i].anchor == LabelAnchor::plotEnd   ? "100%\" dx=\"-3\" text-anchor=\"end"
                               : places[i].anchor == LabelAnchor::spanEnd ? percent(c.spans[i].to / xMax) + "\" dx=\"-3\" text-anchor=\"end"
                                                                          : percent(c.spans[i].from / xMax) + "\" dx=\"3";
        html += "<text class=\"span-label\" x=\"" + at +
                "\" y=\"" + coordinate(labelRows[places[i].row]) + "\" fill=\"#555\">" + escaped(c.spans[i].label) +
                "</text>\n";
    }
    const double xStep = niceStep(xMax, 6);
    for (double tick = 0; tick <= xMax + 1e-9; tick += xStep)
        html += "<text class=\"tick\" x=\"" + percent(tick / xMax) + "\" y=\"" + coordinate(plotTop + plotHeight + 16) +
                "\" text-anchor=\"middle\">" + number(tick) + "</text>\n";
    html += "<text class=\"unit\" x=\"50%\" y=\"" + coordinate(svgHeight - 6) + "\" text-anchor=\"middle\">seconds</text>\n";
    return html + figureEnd();
}

} // namespace wsload

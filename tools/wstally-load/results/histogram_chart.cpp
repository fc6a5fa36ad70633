// Counts on a log axis: a bar's height grows with log10(count) from half a count (so that
// a count of 1 is a visible bar) up to countTop.
#include <algorithm>
#include <cmath>

#include "results/chart_parts.hpp"
#include "results/svg_chart.hpp"

namespace wsload {
namespace {

using namespace chart;

// Draws counts as bars in an HTML figure with inline SVG. One `top` is fixed first, and ticks,
// grid lines and bars all take their height from heightOf() with it, so they line up. Bars and
// lines go into the stretched inner svg; the labels below follow after plotInnerEnd(), so that
// their text is not stretched.
constexpr double axisBottom = 0.5;

// Maps axisBottom to 0 and `top` to plotHeight, cutting larger counts to `top`. With a top of 50,
// a count of 5 gives log10(10) / log10(100), half of 200 px. `top` must be above axisBottom, or
// the divisor is zero or negative.
double heightOf(double count, double top)
{
    if (count <= 0)
        return 0;
    return plotHeight * std::log10(std::min(count, top) / axisBottom) / std::log10(top / axisBottom);
}

} // namespace

std::string histogramChartHtml(const HistogramChart& c)
{
    double highest = 0;
    for (const Bar& bar : c.bars)
        highest = std::max(highest, bar.value);
    const double top = std::max(c.countTop, logAxisTop(highest));
    std::string html = figureStart(c.key, c.title, {}, c.note, " data-count-scale=\"log\"");
    std::vector<std::pair<std::string, double>> ticks;
    // The small margin keeps the last tick when rounding leaves `top` just below a power of ten.
    for (double tick = 1; tick <= top * 1.001; tick *= 10)
        ticks.push_back({number(tick), heightOf(tick, top)});
    html += yAxis(ticks, "count (log scale)") + plotStart();
    for (const auto& [label, height] : ticks)
        html += "<line x1=\"0\" x2=\"" + coordinate(innerWidth) + "\" y1=\"" + coordinate(plotHeight - height) + "\" y2=\"" +
                coordinate(plotHeight - height) + "\" stroke=\"#ddd\" vector-effect=\"non-scaling-stroke\"/>\n";
    html += "<line x1=\"0\" x2=\"" + coordinate(innerWidth) + "\" y1=\"" + coordinate(plotHeight) + "\" y2=\"" +
            coordinate(plotHeight) + "\" stroke=\"#999\" vector-effect=\"non-scaling-stroke\"/>\n";
    // Counting at least one slot keeps the division finite when there are no bars.
    const double slot = innerWidth / static_cast<double>(std::max<std::size_t>(c.bars.size(), 1));
    for (std::size_t i = 0; i < c.bars.size(); ++i) {
        const double height = heightOf(c.bars[i].value, top);
        if (height <= 0)
            continue;
        // The bar fills the middle 80% of its slot: with 20 bars a slot is 50 units, and the first
        // bar runs from 5 to 45.
        html += "<rect class=\"bar\" data-count=\"" + std::to_string(std::llround(c.bars[i].value)) + "\" x=\"" +
                coordinate(slot * (static_cast<double>(i) + 0.1)) + "\" y=\"" + coordinate(plotHeight - height) +
                "\" width=\"" + coordinate(slot * 0.8) + "\" height=\"" + coordinate(height) + "\" fill=\"#2a6fdb\"><title>" +
                escaped(c.bars[i].tooltip) + "</title></rect>\n";
    }
    html += plotInnerEnd();
    // Range labels a fixed number of slots apart: about eight over the plot.
    const std::size_t labelEvery = std::max<std::size_t>(1, (c.bars.size() + 7) / 8);
    // With 20 bars labelEvery is 27 / 8 = 3, so slots 0, 3 and so on to 18 get seven labels.
    for (std::size_t i = 0; i < c.bars.size(); i += labelEvery)
        html += "<text class=\"tick\" x=\"" +
                percent((static_cast<double>(i) + 0.5) / static_cast<double>(c.bars.size())) + "\" y=\"" +
                coordinate(plotTop + plotHeight + 16) + "\" text-anchor=\"middle\">" + escaped(c.bars[i].label) + "</text>\n";
    html += "<text class=\"unit\" x=\"50%\" y=\"" + coordinate(svgHeight - 6) + "\" text-anchor=\"middle\">" +
            escaped(c.xUnit) + "</text>\n";
    return html + figureEnd();
}

} // namespace wsload

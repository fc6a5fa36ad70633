// A chart is a flex row of two svgs: the y axis at a fixed width, and the plot taking the
// rest. The plot's lines and bars sit in an inner svg stretched to its size (their strokes
// keep their width); its text is placed in px and %, so that it keeps its size.
#include "results/svg_chart.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "results/chart_parts.hpp"

namespace wsload {
namespace chart {

// Works for element text and double-quoted attributes; a single quote is left as it is. Apply it
// once only: a second pass would turn &amp; into &amp;amp;.
std::string escaped(const std::string& text)
{
    std::string out;
    for (char c : text)
        out += c == '<' ? "&lt;" : c == '>' ? "&gt;" : c == '&' ? "&amp;" : c == '"' ? "&quot;" : std::string(1, c);
    return out;
}

// Shortens only where no digit is lost: 2000000 gives 2M, 1500000 gives 1500k, 12500 stays 12500.
// Millions are tested first, as they are multiples of a thousand too. Fractions below 100 keep two
// significant digits, so 2.34 gives 2.3.
std::string number(double value)
{
    char text[32];
    if (std::fabs(value) >= 1e6 && std::fmod(value, 1e6) == 0)
        std::snprintf(text, sizeof text, "%.0fM", value / 1e6);
    else if (std::fabs(value) >= 1e4 && std::fmod(value, 1e3) == 0)
        std::snprintf(text, sizeof text, "%.0fk", value / 1e3);
    else if (std::fabs(value) >= 100 || value == std::floor(value))
        std::snprintf(text, sizeof text, "%.0f", value);
    else
        std::snprintf(text, sizeof text, "%.2g", value);
    return text;
}

std::string coordinate(double value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", value);
    std::string out = text;
    if (out.size() > 2 && out.ends_with(".0"))
        out.resize(out.size() - 2);
    return out == "-0" ? "0" : out;
}

std::string percent(double fraction)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.2f%%", 100 * std::clamp(fraction, 0.0, 1.0));
    return text;
}

// Leaves the figure and the plot div open for figureEnd() to close. extraAttributes goes into the
// tag as it is, so it must start with a space and be escaped already; legend colours are likewise
// written unescaped.
std::string figureStart(const std::string& key, const std::string& title, const std::vector<LegendEntry>& legend,
                        const std::string& note, const std::string& extraAttributes)
{
    std::string html = "<figure class=\"chart\" data-chart=\"" + escaped(key) + "\"" + extraAttributes +
                       ">\n<figcaption>" + escaped(title) + "</figcaption>\n";
    if (!legend.empty()) {
        html += "<div class=\"legend\">";
        for (const LegendEntry& entry : legend)
            html += "<span data-series=\"" + escaped(entry.key) + "\"><i style=\"border-top:3px " +
                    (entry.dashed ? "dashed " : "solid ") + entry.colour + "\"></i>" + escaped(entry.name) + "</span>";
        html += "</div>\n";
    }
    if (!note.empty())
        html += "<div class=\"note\">" + escaped(note) + "</div>\n";
    return html + "<div class=\"plot\">";
}

// Each tick is a label and its height in px above the plot's bottom. SVG's y grows downwards,
// hence the subtraction; the extra 4 lowers the text's baseline so that the label sits about level
// with its tick.
std::string yAxis(const std::vector<std::pair<std::string, double>>& ticks, const std::string& unit)
{
    std::string svg = "<svg class=\"y-axis\" xmlns=\"http://www.w3.org/2000/svg\" width=\"" + coordinate(yAxisWidth) +
                      "\" height=\"" + coordinate(svgHeight) + "\" font-size=\"11\">\n";
    for (const auto& [label, height] : ticks)
        svg += "<text class=\"tick\" x=\"" + coordinate(yAxisWidth - 6) + "\" y=\"" +
               coordinate(plotTop + plotHeight - height + 4) + "\" text-anchor=\"end\">" + escaped(label) + "</text>\n";
    // Used for both the text's y and the rotation's centre, so the unit turns about its own anchor
    // and stays in place.
    const std::string middle = coordinate(plotTop + plotHeight / 2);
    svg += "<text class=\"unit\" x=\"14\" y=\"" + middle + "\" transform=\"rotate(-90 14 " + middle +
           ")\" text-anchor=\"middle\">" + escaped(unit) + "</text>\n";
    return svg + "</svg>";
}

// Opens two svgs: plotInnerEnd() closes the inner one and figureEnd() the outer. The inner height
// equals its viewBox height, so only x is stretched and y stays in px.
std::string plotStart()
{
    return "<svg class=\"area\" xmlns=\"http://www.w3.org/2000/svg\" width=\"100%\" height=\"" + coordinate(svgHeight) +
           "\" font-size=\"11\">\n<svg class=\"inner\" y=\"" + coordinate(plotTop) + "\" width=\"100%\" height=\"" +
           coordinate(plotHeight) + "\" viewBox=\"0 0 " + coordinate(innerWidth) + " " + coordinate(plotHeight) +
           "\" preserveAspectRatio=\"none\">\n";
}

// What is added after this lands in the outer svg, where text isn't stretched.
std::string plotInnerEnd()
{
    return "</svg>\n";
}

std::string figureEnd()
{
    return "</svg></div>\n</figure>\n";
}

} // namespace chart

// For a span of 900 and 5 ticks, raw is 180 and power 100; 100 is too small, so the step is 200.
// Rounding up keeps the number of steps from exceeding `ticks`, which must be above 0.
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

double logAxisTop(double highest)
{
    double top = 10;
    // The bound ends the loop even for an infinite input.
    while (top < highest && top < 1e18)
        top *= 10;
    return top;
}

// Goes through the spans once, remembering only where each row's last label ends. Spans should
// come in order of their start: one that steps back finds the rows taken and may lose its label,
// but doesn't overlap another.
std::vector<SpanLabelPlace> placeSpanLabels(const std::vector<ChartSpan>& spans, double xEnd)
{
    constexpr double gap = 4, inset = 3;
    const double xMax = xEnd > 0 ? xEnd : 1;
    const auto px = [&](double x) { return narrowestPlot * std::clamp(x / xMax, 0.0, 1.0); };
    std::vector<SpanLabelPlace> places(spans.size());
    // Starting at -gap lets a first label sit as far left as 0.
    double rowEnds[2] = {-gap, -gap}; // where the last label of each row ends, in px
    for (std::size_t i = 0; i < spans.size(); ++i) {
        // size() counts bytes, so a label with multi-byte characters is taken as wider than it is,
        // which can drop it but not make it collide.
        const double width = labelCharWidth * static_cast<double>(spans[i].label.size());
        if (spans[i].label.empty() || width + 2 * inset > narrowestPlot)
            continue;
        // Each candidate: its anchor and left edge; at the start first, in either row.
        std::pair<LabelAnchor, double> candidates[2] = {{LabelAnchor::spanStart, px(spans[i].from) + inset},
                                                        {LabelAnchor::spanEnd, px(spans[i].to) - inset - width}};
        // A 7-character label is 45.5 px wide, so it may start at 431.5 at the latest; beyond that
        // it is set against the plot's right end.
        if (candidates[0].second + width > narrowestPlot - inset)
            candidates[0] = {LabelAnchor::plotEnd, narrowestPlot - inset - width};
        // The end position is used only if the label stays inside its own span, and not when the
        // first candidate has moved to the plot's end.
        const bool endFitsInSpan = candidates[1].second >= px(spans[i].from) + inset && candidates[0].first != LabelAnchor::plotEnd;
        for (const auto& [anchor, left] : candidates) {
            if (anchor == LabelAnchor::spanEnd && !endFitsInSpan)
                continue;
            // Two 65 px labels at 3 and 40: the first ends at 68 in row 0, which is then free from
            // 72, so the second goes to row 1.
            for (int row = 0; row < 2 && places[i].row < 0; ++row)
                if (left >= rowEnds[row] + gap) {
                    places[i] = {row, anchor};
                    rowEnds[row] = left + width;
                }
            if (places[i].row >= 0)
                break;
        }
    }
    return places;
}

} // namespace wsload

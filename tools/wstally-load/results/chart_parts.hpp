// The pieces the line and bar charts share: the figure with its title, legend and note;
// the y axis beside the plot; the plot's geometry. For svg_chart's files only.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace wsload::chart {

// Heights in px: the plot, above it room for two rows of span labels, below it the x
// tick labels and the x axis's name. The plot's inner width is `innerWidth` units,
// stretched to the page.
inline constexpr double plotTop = 8, plotHeight = 200, svgHeight = 252, innerWidth = 1000;
inline constexpr double yAxisWidth = 64;

std::string escaped(const std::string& text);
// Axis figures: "0", "0.5", "2.5", "250", "12k", "1M".
std::string number(double value);
// A position or length in px or plot units: "12.5".
std::string coordinate(double value);
// A percentage of the plot's width, for x positions of text.
std::string percent(double fraction);

struct LegendEntry {
    std::string key;
    std::string name;
    std::string colour;
    bool dashed = false;
};

// <figure ...><figcaption>title</figcaption>, the legend, the note, then the plot's row.
std::string figureStart(const std::string& key, const std::string& title, const std::vector<LegendEntry>& legend,
                        const std::string& note, const std::string& extraAttributes = "");
// The y axis's svg: labelled ticks at (value, height above the plot's bottom in px), and
// the axis's name written upwards.
std::string yAxis(const std::vector<std::pair<std::string, double>>& ticks, const std::string& unit);
// Opens the plot's svg and its stretched inner svg (x 0..innerWidth, y 0..plotHeight).
std::string plotStart();
// Closes the inner svg; what follows is text over the whole plot width, in px and %.
std::string plotInnerEnd();
std::string figureEnd();

} // namespace wsload::chart

// The grammar is small and fixed: METRIC OP NUMBER [UNIT], spaces allowed between them,
// OP one of < <= > >= ==, UNIT one of ms s % where the metric allows it; any other text
// after the number is a unit that does not fit, named as such.
#include "cli/threshold.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cmath>

#include "cli/closest_name.hpp"
#include "cli/metric_catalogue.hpp"

namespace wsload {
namespace {

// Returns a view into the same characters, empty when there is nothing but white space. The casts
// are needed because isspace() is undefined for negative char values.
std::string_view trim(std::string_view text)
{
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
        text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
        text.remove_suffix(1);
    return text;
}

// to_chars() without a precision writes the shortest digits that identify the value, so 0.1 stays
// "0.1" where to_string() would give "0.100000".
std::string numberText(double value)
{
    char text[32];
    auto [end, error] = std::to_chars(text, text + sizeof text, value);
    return error == std::errc() ? std::string(text, end) : std::to_string(value);
}

// Indexed by the Comparison value, so the order must match the enum's.
constexpr std::string_view operatorTexts[] = {"<", "<=", ">", ">=", "=="};

// Called for a non-empty unit only; a number without a unit fits every metric. A percentage needs
// a count that has a base to be a share of.
bool unitFits(const MetricInfo& metric, std::string_view unit)
{
    switch (metric.kind) {
    case MetricKind::count:
        return unit == "%" && metric.hasPercent;
    case MetricKind::millis:
    case MetricKind::seconds:
        return unit == "ms" || unit == "s";
    case MetricKind::rate:
        return false;
    }
    return false;
}

// The wording for the complaint when unitFits() says no; the two switches must change together.
std::string_view unitsOf(const MetricInfo& metric)
{
    switch (metric.kind) {
    case MetricKind::count:
        return metric.hasPercent ? "no unit (a count) or %" : "no unit (a count)";
    case MetricKind::millis:
        return "ms or s (ms when left out)";
    case MetricKind::seconds:
        return "s or ms (s when left out)";
    case MetricKind::rate:
        return "no unit (handshakes a second)";
    }
    return {};
}

// What other load tools call a latency figure, and what it may be called here, the likeliest
// first: a catalogue without a 95th percentile still has the stricter 99th, and the median
// is the nearest to a mean.
struct MetricAlias {
    // Unused slots are empty views, so an empty figure would match them; likelyMetric() rules that
    // out before searching.
    std::array<std::string_view, 4> forms;
    // Tried in order, each with the latency prefix put in front, until the catalogue has the name.
    std::array<std::string_view, 2> meanings;
};

// Spellings are in lower case because the name is lowered before the search.
constexpr MetricAlias metricAliases[] = {
    {{"p(50)", "p50", "med", "median"}, {"p50"}},
    {{"p(90)", "p90"}, {"p90"}},
    {{"p(95)", "p95"}, {"p95", "p99"}},
    {{"p(99)", "p99"}, {"p99"}},
    {{"p(99.9)", "p99.9", "p999"}, {"p999"}},
    {{"avg", "average", "mean"}, {"mean", "p50"}},
    {{"min", "minimum"}, {"min"}},
    {{"max", "maximum", "p(100)", "p100"}, {"max"}},
};

std::string lowercase(std::string_view text)
{
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    return lower;
}

// The catalogue's name for another tool's "p(99)" (the handshake's) or "ping_avg"; else the
// name nearest by edits; "" when none is close.
std::string likelyMetric(std::string_view name)
{
    // figure is a view into lower, which must stay alive and unchanged while figure is used.
    const std::string lower = lowercase(name);
    // A figure without a prefix is taken as the handshake's: "p(99)" leads to handshake_p99, while
    // "ping_avg" tries ping_mean and then ping_p50.
    std::string_view figure = lower, latency = "handshake_";
    for (std::string_view prefix : {"handshake_", "ping_"})
        if (figure.starts_with(prefix)) {
            latency = prefix;
            figure.remove_prefix(prefix.size());
        }
    // Every suggestion is looked up first, so an alias cannot propose a metric the catalogue
    // lacks.
    for (const MetricAlias& alias : metricAliases)
        if (!figure.empty() && std::find(alias.forms.begin(), alias.forms.end(), figure) != alias.forms.end())
            for (std::string_view meaning : alias.meanings)
                if (const MetricInfo* metric = findMetric(std::string(latency) + std::string(meaning)))
                    return std::string(metric->name);
    std::vector<std::string_view> known;
    for (const MetricInfo& metric : allMetrics())
        known.push_back(metric.name);
    return std::string(closestName(name, known));
}

} // namespace

// Equality is exact, with no tolerance: 99.999 does not equal 100. A NaN on either side fails all
// five comparisons.
bool compare(double actual, Comparison comparison, double wanted)
{
    switch (comparison) {
    case Comparison::less:
        return actual < wanted;
    case Comparison::lessOrEqual:
        return actual <= wanted;
    case Comparison::greater:
        return actual > wanted;
    case Comparison::greaterOrEqual:
        return actual >= wanted;
    case Comparison::equal:
        return actual == wanted;
    }
    return false;
}

// Splits at the operator, resolves the metric first because the allowed units depend on it, then
// takes the number and its unit apart. For a metric in milliseconds, " x < 0.05s" would give value
// 50 but keep "0.05s" in the normalised text.
Outcome<Threshold> parseThreshold(std::string_view text)
{
    const std::string quoted = "\"" + std::string(text) + "\"";
    const auto opAt = text.find_first_of("<>=");
    if (opAt == std::string_view::npos)
        return Failure{"invalid --threshold " + quoted + ": want METRIC OP VALUE, e.g. dropped<=10 or handshake_p99<50ms"};
    Threshold threshold;
    threshold.metric = std::string(trim(text.substr(0, opAt)));
    const MetricInfo* metric = findMetric(threshold.metric);
    if (metric == nullptr) {
        const std::string likely = likelyMetric(threshold.metric);
        return Failure{"unknown metric \"" + threshold.metric + "\" in --threshold " + quoted +
                       (likely.empty() ? "" : ": did you mean " + likely + "?") + " (see --help)"};
    }
    std::string_view rest = text.substr(opAt);
    std::size_t opLength = 1;
    // The two-character operators come first, or "<=10" would be read as "<" followed by "=10". A
    // lone "=" matches none of them and is refused.
    if (rest.starts_with("<="))
        threshold.comparison = Comparison::lessOrEqual, opLength = 2;
    else if (rest.starts_with(">="))
        threshold.comparison = Comparison::greaterOrEqual, opLength = 2;
    else if (rest.starts_with("=="))
        threshold.comparison = Comparison::equal, opLength = 2;
    else if (rest.starts_with("<"))
        threshold.comparison = Comparison::less;
    else if (rest.starts_with(">"))
        threshold.comparison = Comparison::greater;
    else
        return Failure{"invalid operator in --threshold " + quoted + ": want <, <=, >, >= or =="};
    std::string_view valueText = trim(rest.substr(opLength));
    // The unit is whatever follows the number: checked against the metric's units below.
    const auto unitAt = valueText.find_last_of("0123456789. \t") + 1;
    const std::string_view unit = valueText.substr(unitAt);
    valueText = trim(valueText.substr(0, unitAt));
    double value = 0;
    // The fixed format takes no exponent, so "1e3" stops after the 1 and fails the test that
    // everything was consumed.
    auto [end, error] = std::from_chars(valueText.data(), valueText.data() + valueText.size(), value,
                                        std::chars_format::fixed);
    // The empty test must come before front(). The check for a minus sign catches "-0", which is
    // not below zero.
    if (valueText.empty() || error != std::errc() || end != valueText.data() + valueText.size() ||
        !std::isfinite(value) || value < 0 || valueText.front() == '-')
        return Failure{"invalid number in --threshold " + quoted + ": want a number of 0 or more"};
    if (!unit.empty() && !unitFits(*metric, unit))
        return Failure{"--threshold " + quoted + ": unit \"" + std::string(unit) + "\" does not apply to " +
                       threshold.metric + ", which takes " + std::string(unitsOf(*metric))};
    threshold.percent = unit == "%";
    threshold.value = value;
    // The stored value is in the metric's own unit, as compare() needs: 2s becomes 2000 for a
    // millisecond metric, 500ms becomes 0.5 for one in seconds.
    if (metric->kind == MetricKind::millis && unit == "s")
        threshold.value = value * 1000;
    else if (metric->kind == MetricKind::seconds && unit == "ms")
        threshold.value = value / 1000;
    // The text keeps the unit the user wrote and fills in the default one when it was left out, so
    // "50" on a millisecond metric shows as "50ms".
    std::string shownUnit(unit);
    if (shownUnit.empty() && metric->kind == MetricKind::millis)
        shownUnit = "ms";
    else if (shownUnit.empty() && metric->kind == MetricKind::seconds)
        shownUnit = "s";
    // Uses value, not threshold.value, because shownUnit belongs to the number before conversion.
    threshold.text = threshold.metric + std::string(operatorTexts[static_cast<std::size_t>(threshold.comparison)]) +
                     numberText(value) + shownUnit;
    return threshold;
}

// The results are dereferenced unchecked, so the catalogue must keep these three metrics and a
// percentage for connections.
std::vector<Threshold> defaultThresholds()
{
    std::vector<Threshold> thresholds;
    for (std::string_view text : {"connections==100%", "failures==0", "dropped==0"})
        thresholds.push_back(*parseThreshold(text));
    return thresholds;
}

std::vector<Threshold> thresholdsWithDefaults(const std::vector<Threshold>& given)
{
    std::vector<Threshold> thresholds = given;
    // The names are compared with the user's list only. Given 'dropped<=10', the result is that
    // one, then connections==100% and failures==0. Several thresholds on one metric are all kept.
    for (Threshold& fallback : defaultThresholds())
        if (std::none_of(given.begin(), given.end(), [&](const Threshold& t) { return t.metric == fallback.metric; }))
            thresholds.push_back(std::move(fallback));
    return thresholds;
}

std::string thresholdMetricsHelp()
{
    std::string help;
    for (const MetricInfo& metric : allMetrics()) {
        std::string name(metric.name);
        // Pads to 24 columns but leaves at least two spaces: a name of 10 characters fills 24, one
        // of 23 takes 25.
        name.resize(std::max<std::size_t>(name.size() + 2, 24), ' ');
        help += "    " + name + std::string(metric.help) + "\n";
    }
    return help;
}

} // namespace wsload

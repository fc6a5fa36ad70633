// Numbers are written with up to 17 significant digits; label values escape \, " and
// line feeds.
#include "metrics_text.hpp"

#include <cmath>
#include <cstdio>

namespace wsload {
namespace {

// Writes Prometheus text by hand into one growing string: family() adds two header lines, sample()
// one line per value, and histogram() builds its series out of sample() calls. Nothing checks that
// a sample's name fits the family before it, so callers start the family first and pass the same
// name again.
constexpr double bucketBounds[] = {0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025,
                                   0.05,   0.1,     0.25,   0.5,   1,      2.5,   5,    10};

std::string escapedLabel(std::string_view value)
{
    std::string out;
    for (char c : value) {
        if (c == '\\' || c == '"')
            out += '\\', out += c;
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

// Infinities are spelt as Prometheus expects, where printf would write inf. 17 significant digits
// let a double be read back unchanged, though 0.1 then becomes 0.10000000000000001.
std::string number(double value)
{
    if (std::isinf(value))
        return value > 0 ? "+Inf" : "-Inf";
    char text[40];
    std::snprintf(text, sizeof text, "%.17g", value);
    return text;
}

std::string labelsText(const MetricLabels& labels)
{
    if (labels.empty())
        return {};
    std::string text = "{";
    for (std::size_t i = 0; i < labels.size(); ++i)
        text += (i == 0 ? "" : ",") + labels[i].first + "=\"" + escapedLabel(labels[i].second) + "\"";
    return text + "}";
}

} // namespace

MetricsText& MetricsText::family(std::string_view name, std::string_view type, std::string_view help)
{
    text_ += "# HELP " + std::string(name) + " " + std::string(help) + "\n";
    text_ += "# TYPE " + std::string(name) + " " + std::string(type) + "\n";
    return *this;
}

MetricsText& MetricsText::sample(std::string_view name, const MetricLabels& labels, double value)
{
    text_ += std::string(name) + labelsText(labels) + " " + number(value) + "\n";
    return *this;
}

MetricsText& MetricsText::histogram(std::string_view name, const MetricLabels& labels, const LatencyHistogram& histogram)
{
    const auto buckets = histogram.buckets();
    // Both run on across the bounds, so the counts are cumulative: latency buckets ending at 80
    // and 200 us with counts 4 and 1 give 4 for bound 0.0001 and 5 for 0.00025.
    std::size_t next = 0;
    double cumulative = 0;
    for (double bound : bucketBounds) {
        const double boundMicros = bound * 1e6;
        // Each pass takes one bucket; they are in increasing order.
        while (next < buckets.size() && static_cast<double>(buckets[next].highMicros) <= boundMicros)
            cumulative += static_cast<double>(buckets[next++].count);
        // A copy per bound keeps `le` out of `labels`, which the _sum and _count samples below use
        // and which must not carry it.
        MetricLabels withBound = labels;
        withBound.emplace_back("le", number(bound));
        sample(std::string(name) + "_bucket", withBound, cumulative);
    }
    MetricLabels infinity = labels;
    infinity.emplace_back("le", "+Inf");
    sample(std::string(name) + "_bucket", infinity, static_cast<double>(histogram.count()));
    sample(std::string(name) + "_sum", labels, static_cast<double>(histogram.sumMicros()) / 1e6);
    sample(std::string(name) + "_count", labels, static_cast<double>(histogram.count()));
    return *this;
}

} // namespace wsload

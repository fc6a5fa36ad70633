// Pass criteria over a run's summary figures, as --threshold states them: a metric, an
// operator and a value with an optional unit, e.g. "dropped<=10", "handshake_p99<50ms",
// "failures<0.1%". By default a run passes when every connection was open at once, no
// handshake failed and none was dropped before the closing began; a threshold given on one
// of those metrics takes the place of its default.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "values/outcome.hpp"

namespace wsload {

enum class Comparison : std::uint8_t { less, lessOrEqual, greater, greaterOrEqual, equal };

struct Threshold {
    std::string text;    // normalised: "handshake_p99<50ms"
    std::string metric;
    Comparison comparison = Comparison::equal;
    double value = 0;    // in the metric's unit: ms, s, a count, a rate, or a percentage
    bool percent = false;
};

// Fails with a one-line message naming what is wrong (unknown metric, operator, number or a
// unit that does not fit the metric); for an unknown metric, with the one it most likely
// means, as "did you mean handshake_p99?" for another tool's "p(99)".
Outcome<Threshold> parseThreshold(std::string_view text);

// The three defaults: connections==100%, failures==0, dropped==0.
std::vector<Threshold> defaultThresholds();

// The thresholds a run is judged by: the user's, then each default whose metric none of
// them names (naming a metric is how its default is relaxed, e.g. 'connections>=99%').
std::vector<Threshold> thresholdsWithDefaults(const std::vector<Threshold>& given);

// One line per metric for --help: name and what it measures.
std::string thresholdMetricsHelp();

// A metric's value: a count, a percentage of the count's base, milliseconds, seconds or a
// rate; nullopt when the run has no sample for it (no handshake completed, no pong).
struct MetricValue {
    std::optional<double> value;
    std::string shown; // "3", "0.15%", "12.4 ms", "n/a"
};

struct ThresholdResult {
    Threshold threshold;
    MetricValue actual;
    bool passed = false;
};

bool compare(double actual, Comparison comparison, double wanted);

} // namespace wsload

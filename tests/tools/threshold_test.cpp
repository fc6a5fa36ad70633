// --threshold's grammar: one valid base changed one way per row, and what each form means;
// and each metric's value in a run whose every figure differs, so none reads another's.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/threshold.hpp"
#include "results/threshold_metrics.hpp"

namespace {

using wsload::Comparison;

// Checks threshold parsing, comparison and metric lookup against tables of literal rows, without
// starting the tool or opening a socket. Parsing rows go through parseThreshold and are then
// compared field by field, or by their error text when they must be refused. The metric rows are
// read from a single RunResult built by hand, whose figures are chosen so that a metric wired to
// the wrong field yields a visibly wrong number. The tests share only constant tables, so they can
// run in any order.
struct ThresholdCase {
    const char* text;
    bool valid;
    const char* normalised; // or a piece of the complaint
    // In rows with valid false, this and the two fields below are fillers: the loop moves on
    // before it reads them.
    Comparison comparison;
    // Held in the metric's own unit, not the one typed: "handshake_p99<2s" gives 2000 because that
    // metric counts in ms, while "time_to_reach<500ms" gives 0.5 because that one counts in
    // seconds.
    double value;
    bool percent;
};

// Normalising drops spaces and adds a unit that was left out, but keeps one that was typed:
// "handshake_p99<50" becomes "handshake_p99<50ms", yet "handshake_p99<2s" stays as it is although
// its value is 2000.
const ThresholdCase thresholdCases[] = {
    {"dropped<=10", true, "dropped<=10", Comparison::lessOrEqual, 10, false},
    {" dropped <= 10 ", true, "dropped<=10", Comparison::lessOrEqual, 10, false},
    {"dropped<10", true, "dropped<10", Comparison::less, 10, false},
    {"dropped>=10", true, "dropped>=10", Comparison::greaterOrEqual, 10, false},
    {"dropped>10", true, "dropped>10", Comparison::greater, 10, false},
    {"dropped==10", true, "dropped==10", Comparison::equal, 10, false},
    {"dropped<=0.5%", true, "dropped<=0.5%", Comparison::lessOrEqual, 0.5, true},
    {"handshake_p99<50", true, "handshake_p99<50ms", Comparison::less, 50, false},
    {"handshake_p99<50ms", true, "handshake_p99<50ms", Comparison::less, 50, false},
    {"handshake_p99<2s", true, "handshake_p99<2s", Comparison::less, 2000, false},
    {"time_to_reach<500ms", true, "time_to_reach<500ms", Comparison::less, 0.5, false},
    {"time_to_reach<2", true, "time_to_reach<2s", Comparison::less, 2, false},
    {"setup_rate>=1000", true, "setup_rate>=1000", Comparison::greaterOrEqual, 1000, false},
    {"dropped<=10 %", true, "dropped<=10%", Comparison::lessOrEqual, 10, true},
    {"dropped=10", false, "want <, <=, >, >= or ==", Comparison::equal, 0, false},
    {"dropped<=-1", false, "invalid number", Comparison::equal, 0, false},
    {"dropped<=", false, "invalid number", Comparison::equal, 0, false},
    {"dropped<=1e3", false, "invalid number", Comparison::equal, 0, false},
    {"handshake_p99<ms", false, "invalid number", Comparison::equal, 0, false},
    {"dropped<=10x", false, "unit \"x\" does not apply to dropped, which takes no unit (a count) or %",
     Comparison::equal, 0, false},
    {"dropped<=10s", false, "unit \"s\" does not apply to dropped, which takes no unit (a count) or %",
     Comparison::equal, 0, false},
    {"handshake_p99<50us", false, "unit \"us\" does not apply to handshake_p99, which takes ms or s (ms when left out)",
     Comparison::equal, 0, false},
    {"ping_max < 2 min", false, "unit \"min\" does not apply to ping_max, which takes ms or s", Comparison::equal, 0,
     false},
    {"time_to_reach<1h", false, "unit \"h\" does not apply to time_to_reach, which takes s or ms (s when left out)",
     Comparison::equal, 0, false},
    {"setup_rate>1000/s", false, "unit \"/s\" does not apply to setup_rate, which takes no unit (handshakes a second)",
     Comparison::equal, 0, false},
    {"setup_rate>5%", false, "unit \"%\" does not apply to setup_rate, which takes no unit (handshakes a second)",
     Comparison::equal, 0, false},
    {"handshake_p99<5%", false, "unit \"%\" does not apply to handshake_p99", Comparison::equal, 0, false},
    {"dropt<=10", false, "unknown metric \"dropt\"", Comparison::equal, 0, false},
    {"<=10", false, "unknown metric \"\"", Comparison::equal, 0, false},
    {"dropped", false, "want METRIC OP VALUE", Comparison::equal, 0, false},
};

TEST(ThresholdTest, ParsesTheFixedGrammarOnly)
{
    for (const ThresholdCase& c : thresholdCases) {
        SCOPED_TRACE(c.text);
        auto threshold = wsload::parseThreshold(c.text);
        // Must be ASSERT: with the wrong outcome, the lines below would read a threshold or an
        // error that is not there. The message prints whichever of the two exists.
        ASSERT_EQ(static_cast<bool>(threshold), c.valid) << (threshold ? threshold->text : threshold.error());
        if (!c.valid) {
            // A substring is enough here, so a row needs to give only the part of the complaint
            // that sets it apart.
            EXPECT_NE(threshold.error().find(c.normalised), std::string::npos) << threshold.error();
            continue;
        }
        EXPECT_EQ(threshold->text, c.normalised);
        EXPECT_EQ(threshold->comparison, c.comparison);
        EXPECT_DOUBLE_EQ(threshold->value, c.value);
        EXPECT_EQ(threshold->percent, c.percent);
    }
}

struct UnknownMetricCase {
    const char* text;
    // The name as the error must quote it: spaces around it are gone but its case is kept, so "P99
    // < 50ms" gives "P99".
    const char* metric;
    // The first of these that the catalogue has is the hint; no hint when it has none of them
    // (a name the catalogue lacks is never suggested).
    std::vector<std::string> likely;
};

// Rows with an empty list expect the plain error: neither "latency" nor an empty name is close
// enough to one metric to earn a hint.
const UnknownMetricCase unknownMetricCases[] = {
    {"p(99)<50", "p(99)", {"handshake_p99"}},
    {"P99 < 50ms", "P99", {"handshake_p99"}},
    {"p(90)<50", "p(90)", {"handshake_p90"}},
    {"p50<50", "p50", {"handshake_p50"}},
    {"med<50", "med", {"handshake_p50"}},
    {"median<50", "median", {"handshake_p50"}},
    {"p(99.9)<50", "p(99.9)", {"handshake_p999"}},
    {"p999<50", "p999", {"handshake_p999"}},
    {"max<50", "max", {"handshake_max"}},
    {"p(95)<50", "p(95)", {"handshake_p95", "handshake_p99"}},
    {"p95<50", "p95", {"handshake_p95", "handshake_p99"}},
    {"avg<50", "avg", {"handshake_mean", "handshake_p50"}},
    {"mean<50", "mean", {"handshake_mean", "handshake_p50"}},
    {"min<50", "min", {"handshake_min"}},
    {"ping_avg<5", "ping_avg", {"ping_mean", "ping_p50"}},
    {"ping_p(95)<5", "ping_p(95)", {"ping_p95", "ping_p99"}},
    {"handshake_median<5", "handshake_median", {"handshake_p50"}},
    {"handshake_p100<5", "handshake_p100", {"handshake_max"}},
    {"droped<5", "droped", {"dropped"}},
    {"Dropped<5", "Dropped", {"dropped"}},
    {"failure<1", "failure", {"failures"}},
    {"conections>=99%", "conections", {"connections"}},
    {"latency<50", "latency", {}},
    {"<=10", "", {}},
};

TEST(ThresholdTest, AnUnknownMetricNamesTheOneItMostLikelyMeans)
{
    for (const UnknownMetricCase& c : unknownMetricCases) {
        SCOPED_TRACE(c.text);
        auto threshold = wsload::parseThreshold(c.text);
        ASSERT_FALSE(threshold) << threshold->text;
        std::string expected = "unknown metric \"" + std::string(c.metric) + "\" in --threshold \"" + c.text + "\"";
        // The expected hint follows the catalogue: "p(95)<50" wants handshake_p95 if findMetric
        // knows it and falls back to handshake_p99 if not.
        const auto likely = std::find_if(c.likely.begin(), c.likely.end(),
                                         [](const std::string& name) { return wsload::findMetric(name) != nullptr; });
        if (likely != c.likely.end())
            expected += ": did you mean " + *likely + "?";
        // The whole message is compared, so a hint that appears where none is expected fails as
        // surely as a missing one.
        EXPECT_EQ(threshold.error(), expected + " (see --help)");
    }
}

TEST(ThresholdTest, ComparisonsHoldAtTheirEdges)
{
    EXPECT_TRUE(wsload::compare(10, Comparison::lessOrEqual, 10));
    EXPECT_FALSE(wsload::compare(10, Comparison::less, 10));
    EXPECT_TRUE(wsload::compare(10, Comparison::greaterOrEqual, 10));
    EXPECT_FALSE(wsload::compare(10, Comparison::greater, 10));
    EXPECT_TRUE(wsload::compare(10, Comparison::equal, 10));
    // Half a unit apart must not count as equal, which catches a comparison that rounds to whole
    // numbers.
    EXPECT_FALSE(wsload::compare(10.5, Comparison::equal, 10));
}

// Every count differs from every other, and so does every share of its base: 1000 started,
// 800 opened, 790 open at once of 900 wanted, 4 s to the last handshake. Latencies: 1000
// samples, 500 at the lowest value, 400 at the next, then 90, 9 and 1, so that p50, p90,
// p99, p99.9 and max are five different values; the pings' are 100 us above the handshakes'.
wsload::RunResult runWithDistinctFigures()
{
    wsload::RunResult run;
    run.target = 900;
    run.peakHeld = 790;
    // With the 800 opened below, this gives a setup_rate of 800 / 4 = 200 a second.
    run.secondsToReach = 4;
    wsload::WorkerReport& t = run.totals;
    t.started = 1000;
    t.connected = 800;
    // The six causes add up to 81, which is the failures metric: 8.1% of the 1000 started.
    t.failures = {11, 12, 13, 14, 15, 16};
    t.dropped = 21;
    // These add up to 779, and with the 21 dropped to the 800 opened. The unanswered metric is 22
    // + 24 = 46, a sum that no other two of 22, 23 and 24 give, so taking in the wrong one shows.
    t.close = {710, 22, 23, 24};
    // The server counted half of what this run had open at its peak.
    run.serverCount = wsload::ServerCountReading{3.5, 395, 790, 2, 2};
    // Running totals are 500, 900, 990, 999 and 1000, so p50, p90, p99 and p99.9 each land on the
    // last sample of a group, and a rank one too high would read the next value. p95 is sample
    // 950, inside the third group, hence the same 30 as p99.
    const std::pair<std::uint64_t, int> spread[] = {{10, 500}, {20, 400}, {30, 90}, {40, 9}, {50, 1}};
    for (const auto& [micros, times] : spread)
        for (int i = 0; i < times; ++i) {
            // Samples go in as microseconds while the rows below expect milliseconds: 10 here is
            // 0.010 there. The mean is 16110 / 1000 = 16.11 us, or 0.01611 ms.
            t.handshake.add(micros);
            t.pingRoundTrip.add(micros + 100);
        }
    return run;
}

struct MetricCase {
    const char* metric;
    double value;                  // as a count, in ms, s or per second
    std::optional<double> percent; // of its base, for counts
};

// Percentages do not share one base: connections is taken of the 900 wanted, opened and the
// failures of the 1000 started, dropped and the close results of the 800 opened, and server_count
// of the 790 held at the peak (395 / 790 = 50%).
const MetricCase metricCases[] = {
    {"connections", 790, 100.0 * 790 / 900},
    {"opened", 800, 80},
    {"failures", 81, 8.1},
    {"refused", 11, 1.1},
    {"reset", 12, 1.2},
    {"timeout", 13, 1.3},
    {"bad_handshake", 14, 1.4},
    {"tls", 15, 1.5},
    {"other", 16, 1.6},
    {"dropped", 21, 100.0 * 21 / 800},
    {"no_echo", 22, 100.0 * 22 / 800},
    {"gave_up", 24, 3},
    {"unanswered", 46, 100.0 * 46 / 800},
    {"server_count", 395, 50},
    {"handshake_p50", 0.010, std::nullopt},
    {"handshake_p90", 0.020, std::nullopt},
    {"handshake_p95", 0.030, std::nullopt},
    {"handshake_p99", 0.030, std::nullopt},
    {"handshake_p999", 0.040, std::nullopt},
    {"handshake_max", 0.050, std::nullopt},
    {"handshake_min", 0.010, std::nullopt},
    {"handshake_mean", 0.01611, std::nullopt},
    {"ping_p50", 0.110, std::nullopt},
    {"ping_p90", 0.120, std::nullopt},
    {"ping_p95", 0.130, std::nullopt},
    {"ping_p99", 0.130, std::nullopt},
    {"ping_p999", 0.140, std::nullopt},
    {"ping_max", 0.150, std::nullopt},
    {"ping_min", 0.110, std::nullopt},
    {"ping_mean", 0.11611, std::nullopt},
    {"setup_rate", 200, std::nullopt},
    {"time_to_reach", 4, std::nullopt},
};

TEST(ThresholdMetricsTest, EachMetricReadsItsOwnFigure)
{
    const wsload::RunResult run = runWithDistinctFigures();
    for (const MetricCase& c : metricCases) {
        SCOPED_TRACE(c.metric);
        const wsload::MetricInfo* metric = wsload::findMetric(c.metric);
        ASSERT_NE(metric, nullptr);
        // The last argument picks the form: false asks for the plain figure, true for its
        // percentage of the base.
        const auto count = wsload::metricValue(*metric, run, false);
        ASSERT_TRUE(count.value);
        EXPECT_DOUBLE_EQ(*count.value, c.value);
        if (c.percent) {
            const auto share = wsload::metricValue(*metric, run, true);
            ASSERT_TRUE(share.value);
            EXPECT_DOUBLE_EQ(*share.value, *c.percent);
        }
    }
    // The reverse check: a metric added to the catalogue without a row above fails here, so the
    // table cannot fall behind.
    for (const wsload::MetricInfo& metric : wsload::allMetrics())
        EXPECT_TRUE(std::any_of(std::begin(metricCases), std::end(metricCases),
                                [&](const MetricCase& c) { return c.metric == metric.name; }))
            << metric.name << " has no row";
}

} // namespace

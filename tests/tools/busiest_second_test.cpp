// The busiest second of handshakes is read from when they completed: summed over worker
// processes slot by slot, and never stretched by a report or a sample that came late.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "engine/worker_report.hpp"
#include "results/run_result.hpp"
#include "results/run_summary.hpp"
#include "values/rate_slots.hpp"

namespace {

constexpr std::uint64_t second = 1'000'000; // microseconds

// Completions at `per` a second from `from` (microseconds), as one worker counts them.
wsload::RateSlots evenly(std::uint64_t from, std::uint64_t count, std::uint64_t per)
{
    wsload::RateSlots slots;
    for (std::uint64_t i = 0; i < count; ++i)
        slots.add(from + i * second / per);
    return slots;
}

TEST(BusiestSecondTest, WorkersSlotsAddUpByTimeAcrossTheirReports)
{
    struct Case {
        const char* name;
        std::vector<wsload::RateSlots> reports; // in the order they reach the parent
        std::optional<std::uint64_t> busiest;
    };
    const std::uint64_t t0 = 7'000 * second; // a monotonic clock well past zero, on a slot's start
    const Case cases[] = {
        {"none", {}, std::nullopt},
        {"one worker at 50/s for 3 s", {evenly(t0, 150, 50)}, 50},
        {"two workers at 50/s at the same time", {evenly(t0, 150, 50), evenly(t0 + 1000, 150, 50)}, 100},
        {"two workers one after the other", {evenly(t0, 50, 50), evenly(t0 + 2 * second, 50, 50)}, 50},
        // A report that arrives late (its worker was slow to write it) still lands on its own seconds.
        {"a late report of earlier slots", {evenly(t0 + second, 40, 40), evenly(t0, 30, 10)}, 50},
        {"a burst of 70 in 0.05 s within a paced 20/s", {evenly(t0, 60, 20), evenly(t0 + second + 10'000, 70, 1400)}, 90},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        wsload::RateSlots total;
        for (const wsload::RateSlots& slots : c.reports) {
            // Through the worker's report line, as the parent reads it.
            wsload::WorkerReport report;
            report.newConnects = slots;
            const std::string line = wsload::encodeReport(report);
            const auto read = wsload::decodeReport(std::string_view(line).substr(0, line.size() - 1));
            ASSERT_TRUE(read.has_value());
            total.merge(read->newConnects);
        }
        EXPECT_EQ(total.busiestSecond(), c.busiest);
    }
}

TEST(BusiestSecondTest, MalformedSlotsAreRefused)
{
    for (const char* text : {"", ":", "12:", "12:3,", "12:,3", "x:3", "12:3;4", "12:-1", "12:99999999999"})
        EXPECT_FALSE(wsload::RateSlots::decode(text).has_value()) << text;
    EXPECT_TRUE(wsload::RateSlots::decode("12:3,0,4").has_value());
}

TEST(BusiestSecondTest, ALateSampleDoesNotStretchTheSecond)
{
    // Handshakes at a steady 500/s, sampled every 0.25 s except for a stall from 2.75 s to
    // 4 s: the second up to 4 s is measured over 1.25 s.
    std::vector<wsload::TimelineSample> timeline(1);
    for (double t : {0.25, 0.5, 0.75, 1.0, 1.25, 1.5, 1.75, 2.0, 2.25, 2.5, 2.75, 4.0, 4.25, 4.5}) {
        wsload::TimelineSample sample;
        sample.seconds = t;
        sample.connected = static_cast<std::uint64_t>(t * 500);
        timeline.push_back(sample);
    }
    for (std::size_t i = 1; i < timeline.size(); ++i)
        EXPECT_NEAR(wsload::setupRateAt(timeline, i), timeline[i].seconds < 1 ? timeline[i].seconds * 500 : 500, 1e-6)
            << "at " << timeline[i].seconds << " s";
    EXPECT_NEAR(wsload::busiestSecond(timeline).value_or(0), 500, 1e-6);
}

TEST(BusiestSecondTest, TheSummaryShowsTheHandshakesOwnSecondWhenKnown)
{
    // Progress samples that read the workers' reports late show 550 in a second; the
    // handshakes' own times say 500. A merged run knows only its timeline.
    wsload::RunResult run;
    run.thresholds = wsload::defaultThresholds();
    run.timeline.resize(3);
    run.timeline[1].seconds = 1.0, run.timeline[1].connected = 400;
    run.timeline[2].seconds = 2.0, run.timeline[2].connected = 950;
    run.totals.connected = 950;
    for (const std::optional<double> own : {std::optional<double>(500), std::optional<double>()}) {
        run.busiestSetupSecond = own;
        const std::string shown = own ? "500" : "550";
        const wsload::Verdict verdict = wsload::judge(run);
        EXPECT_NE(wsload::formatSummaryText(run, verdict).find("busiest 1 s " + shown + "/s"), std::string::npos);
        EXPECT_NE(wsload::formatSummaryJson(run, verdict).find("\"setup_rate_busiest_1s\":" + shown + ","), std::string::npos);
    }
}

} // namespace

// --rate as users read it: never more than R connections start in any one-second window,
// and they start evenly (no bursts), also when the rate is shared by two worker processes.
// Start times are read where the connections arrive: the fixture server's accepts.
#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixture_server.hpp"
#include "summary_json.hpp"
#include "tool_process.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The most of `times` (in order) that fall within any window of `width`.
std::size_t busiestWindow(const std::vector<Clock::time_point>& times, Clock::duration width)
{
    std::size_t busiest = 0, first = 0;
    for (std::size_t last = 0; last < times.size(); ++last) {
        while (times[last] - times[first] >= width)
            ++first;
        busiest = std::max(busiest, last - first + 1);
    }
    return busiest;
}

TEST(RateTest, NoSecondHoldsMoreThanTheRateAndStartsAreEven)
{
    constexpr int rate = 100, connections = 250;
    tooltest::FixtureServer server;
    const auto run = tooltest::runTool({"--connections", std::to_string(connections), "--rate", std::to_string(rate),
                                        "--procs", "2", "--hold", "0", "--close", "abort", "--json", server.url()},
                                       20s);
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.status, 0) << run.err;
    const auto json = tooltest::parseJson(run.out);
    EXPECT_EQ(tooltest::jsonNumberAt(json, "opened"), connections);
    // The summary's own busiest second agrees (handshakes complete about as they start).
    EXPECT_LE(tooltest::jsonNumberAt(json, "setup_rate_busiest_1s").value_or(rate + 100), rate + 2) << run.out;
    std::vector<Clock::time_point> times = server.acceptTimes();
    ASSERT_EQ(times.size(), static_cast<std::size_t>(connections));
    std::sort(times.begin(), times.end());
    // A couple over for the accepts' own jitter; a limiter that catches up in bursts, or
    // paces per millisecond, is far over.
    EXPECT_LE(busiestWindow(times, 1s), static_cast<std::size_t>(rate + 2));
    EXPECT_LE(busiestWindow(times, 100ms), static_cast<std::size_t>(rate / 10 + 3));
    // 250 at 100 a second cannot be done in less than two seconds.
    EXPECT_GE(times.back() - times.front(), 1900ms);
}

} // namespace

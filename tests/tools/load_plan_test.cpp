// Stages (levels over time, connections started, shares per worker) and how the plan deals
// connections and source addresses over workers.
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "client/socket_address.hpp"
#include "engine/load_schedule.hpp"
#include "results/progress_line.hpp"
#include "workers/worker_plan.hpp"

namespace {

using namespace std::chrono_literals;
using wsload::LoadSchedule;

TEST(LoadScheduleTest, LevelsRiseAndFallLinearlyWithinStages)
{
    auto stages = wsload::parseStages("10s:1000,20s:1000,10s:0,0s:500,5s:500", 1'000'000);
    ASSERT_TRUE(stages) << stages.error();
    LoadSchedule schedule;
    schedule.stages = *stages;
    // The level, and how far it has risen and fallen in all: connections started and retired.
    const struct {
        wsload::Micros at;
        double level, risen, fallen;
    } levels[] = {{0s, 0, 0, 0},         {5s, 500, 500, 0},       {10s, 1000, 1000, 0},     {29s, 1000, 1000, 0},
                  {35s, 500, 1000, 500}, {40s, 500, 1500, 1000}, {44s, 500, 1500, 1000}, {100s, 500, 1500, 1000}};
    for (const auto& row : levels) {
        SCOPED_TRACE(row.at.count());
        EXPECT_DOUBLE_EQ(schedule.levelAt(row.at), row.level);
        EXPECT_DOUBLE_EQ(schedule.risenBy(row.at), row.risen);
        EXPECT_DOUBLE_EQ(schedule.fallenBy(row.at), row.fallen);
    }
    EXPECT_EQ(schedule.stageAt(5s), 0u);
    EXPECT_EQ(schedule.stageAt(40s), 4u); // the zero-length step is over at once
    EXPECT_EQ(schedule.stageAt(45s), 5u);
    EXPECT_EQ(schedule.peakLevel(), 1000);
    EXPECT_EQ(schedule.connectionsStarted(), 1500); // 1000, then 500 new after the ramp down
    EXPECT_EQ(schedule.totalDuration(), 45s);
    auto again = wsload::parseStages(wsload::stagesText(schedule.stages), 1'000'000);
    ASSERT_TRUE(again);
    EXPECT_EQ(wsload::stagesText(*again), wsload::stagesText(schedule.stages));
}

TEST(LoadScheduleTest, SharesAddUpToTheWhole)
{
    LoadSchedule schedule;
    schedule.stages = *wsload::parseStages("1s:1001,1s:7,1s:1001", 1'000'000);
    std::int64_t started = 0;
    for (int worker = 0; worker < 3; ++worker)
        started += schedule.share(3, worker).connectionsStarted();
    EXPECT_EQ(started, schedule.connectionsStarted());
}

// Counts, per source address, the connections the plan's workers make: worker w's i-th
// connection uses its source list's (i mod size)-th entry.
std::map<std::string, int> connectionsPerSource(int sources, int procs, int connections)
{
    wsload::LoadOptions options;
    options.schedule.connections = connections;
    options.procs = procs;
    for (int i = 0; i < sources; ++i)
        options.sources.push_back(*wsload::parseIpLiteral("127.0.0." + std::to_string(i + 2)));
    std::map<std::string, int> counts;
    for (const wsload::LoadOptions& share : wsload::planWorkers(options, 1 << 20))
        for (std::int64_t i = 0; i < share.schedule.connections; ++i)
            ++counts[wsload::addressText(share.sources[static_cast<std::size_t>(i) % share.sources.size()])];
    return counts;
}

TEST(WorkerPlanTest, EverySourceCarriesTheSameShare)
{
    for (int sources : {1, 2, 3, 4, 5, 6, 7})
        for (int procs : {1, 2, 3, 4, 6}) {
            SCOPED_TRACE(std::to_string(sources) + " sources over " + std::to_string(procs) + " workers");
            const int connections = 4201;
            const auto counts = connectionsPerSource(sources, procs, connections);
            ASSERT_EQ(counts.size(), static_cast<std::size_t>(sources));
            for (const auto& [source, count] : counts) {
                EXPECT_GE(count, connections / sources) << source;
                EXPECT_LE(count, connections / sources + 1) << source;
            }
        }
}

TEST(ProgressLineTest, TheLeastImportantFieldsGoFirst)
{
    const std::vector<wsload::ProgressField> fields = {
        {"open 10,000/10,000", 0}, {"failed 0", 2},       {"dropped 0", 2},   {"stage 2/3", 3},     {"4m59s left", 4},
        {"1,234/s (1 s)", 5},      {"in flight 3", 6},    {"server 10,000", 1}, {"elapsed 1m05s", 2}};
    EXPECT_EQ(wsload::fitFields(fields, 200), "open 10,000/10,000  failed 0  dropped 0  stage 2/3  4m59s left  "
                                              "1,234/s (1 s)  in flight 3  server 10,000  elapsed 1m05s");
    // An 80-column terminal keeps the server's count and the time, not the set-up rate.
    EXPECT_EQ(wsload::fitFields(fields, 80), "open 10,000/10,000  failed 0  dropped 0  server 10,000  elapsed 1m05s");
    EXPECT_EQ(wsload::fitFields(fields, 40), "open 10,000/10,000  server 10,000");
    EXPECT_EQ(wsload::fitFields(fields, 10), "open 10,0");
    for (std::size_t width = 1; width < 160; ++width)
        EXPECT_LT(wsload::fitFields(fields, width).size(), std::max<std::size_t>(width, 1)) << width;
}

} // namespace

// --threshold's grammar: one valid base changed one way per row, and what each form means.
#include <string>

#include <gtest/gtest.h>

#include "threshold.hpp"

namespace {

using wsload::Comparison;

struct ThresholdCase {
    const char* text;
    bool valid;
    const char* normalised; // or a piece of the complaint
    Comparison comparison;
    double value;
    bool percent;
};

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
    {"dropped=10", false, "want <, <=, >, >= or ==", Comparison::equal, 0, false},
    {"dropped<=-1", false, "invalid number", Comparison::equal, 0, false},
    {"dropped<=", false, "invalid number", Comparison::equal, 0, false},
    {"dropped<=1e3", false, "invalid number", Comparison::equal, 0, false},
    {"dropped<=10x", false, "invalid number", Comparison::equal, 0, false},
    {"dropped<=10s", false, "dropped is not a time", Comparison::equal, 0, false},
    {"setup_rate>5%", false, "setup_rate is not a count", Comparison::equal, 0, false},
    {"dropt<=10", false, "unknown metric \"dropt\"", Comparison::equal, 0, false},
    {"<=10", false, "unknown metric \"\"", Comparison::equal, 0, false},
    {"dropped", false, "want METRIC OP VALUE", Comparison::equal, 0, false},
};

TEST(ThresholdTest, ParsesTheFixedGrammarOnly)
{
    for (const ThresholdCase& c : thresholdCases) {
        SCOPED_TRACE(c.text);
        auto threshold = wsload::parseThreshold(c.text);
        ASSERT_EQ(static_cast<bool>(threshold), c.valid) << (threshold ? threshold->text : threshold.error());
        if (!c.valid) {
            EXPECT_NE(threshold.error().find(c.normalised), std::string::npos) << threshold.error();
            continue;
        }
        EXPECT_EQ(threshold->text, c.normalised);
        EXPECT_EQ(threshold->comparison, c.comparison);
        EXPECT_DOUBLE_EQ(threshold->value, c.value);
        EXPECT_EQ(threshold->percent, c.percent);
    }
}

TEST(ThresholdTest, ComparisonsHoldAtTheirEdges)
{
    EXPECT_TRUE(wsload::compare(10, Comparison::lessOrEqual, 10));
    EXPECT_FALSE(wsload::compare(10, Comparison::less, 10));
    EXPECT_TRUE(wsload::compare(10, Comparison::greaterOrEqual, 10));
    EXPECT_FALSE(wsload::compare(10, Comparison::greater, 10));
    EXPECT_TRUE(wsload::compare(10, Comparison::equal, 10));
    EXPECT_FALSE(wsload::compare(10.5, Comparison::equal, 10));
}

} // namespace

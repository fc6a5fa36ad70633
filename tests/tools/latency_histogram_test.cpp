// The histogram's stated precision, its quantiles against exactly known data, and merging
// (what "merge" relies on) giving the same histogram as adding every sample to one.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "values/latency_histogram.hpp"

namespace {

using wsload::LatencyHistogram;

// Tests the histogram from its bucket limits up to the text shown for a latency. The bucket test
// sets the precision that the quantile test then allows as its error. Small samples check the
// choice of rank on its own, and the merge test checks that encoding, decoding and merging parts
// lose nothing against one histogram of everything. Values are whole microseconds throughout.
TEST(LatencyHistogramTest, EveryBucketIsAtMostOneHundredTwentyEighthOfItsValuesWide)
{
    // The last bucket is left out because each step also looks at the bucket after it.
    for (std::size_t i = 0; i + 1 < LatencyHistogram::bucketCount; ++i) {
        SCOPED_TRACE(i);
        const std::uint64_t low = LatencyHistogram::lowerBound(i), high = LatencyHistogram::upperBound(i);
        ASSERT_EQ(LatencyHistogram::bucketOf(low), i);
        ASSERT_EQ(LatencyHistogram::bucketOf(high), i);
        // Both ends map back to their bucket and the next one starts right after, so the buckets
        // leave no gap and do not overlap.
        ASSERT_EQ(LatencyHistogram::lowerBound(i + 1), high + 1);
        // Below 256 each value has its own bucket. From there the width is limited: a bucket
        // starting at 256 may hold at most 2 values, as 2 / 256 is 1 / 128.
        if (low < 256)
            ASSERT_EQ(high, low); // exact
        else
            ASSERT_LE(static_cast<double>(high - low + 1) / static_cast<double>(low), 1.0 / 128);
    }
}

TEST(LatencyHistogramTest, QuantilesAreWithinHalfABucketOfTheExactValue)
{
    // The fixed seed makes a failure repeatable with the same standard library.
    std::mt19937_64 random(7);
    std::lognormal_distribution<double> spread(8.0, 1.5); // about 3 ms, with a long tail
    std::vector<std::uint64_t> samples;
    LatencyHistogram histogram;
    for (int i = 0; i < 20000; ++i) {
        samples.push_back(static_cast<std::uint64_t>(spread(random)));
        histogram.add(samples.back());
    }
    std::sort(samples.begin(), samples.end());
    for (double q : {0.0, 0.5, 0.9, 0.99, 0.999, 1.0}) {
        SCOPED_TRACE(q);
        // Ranks count from 1. For q 0.5 of 20000 samples the rank is 10000, at index 9999; for q 0
        // the product is 0 and the clamp raises it to 1, the smallest sample.
        const auto rank = std::clamp<std::size_t>(static_cast<std::size_t>(std::ceil(q * samples.size())), 1, samples.size());
        const double exact = static_cast<double>(samples[rank - 1]);
        const double shown = *histogram.quantileMicros(q);
        // Half of 1/128 is 1/256, and the extra 0.5 allows for whole microseconds: an exact value
        // of 2560 may be missed by 10.5.
        EXPECT_LE(std::fabs(shown - exact), std::max(0.5, exact / 256 + 0.5));
    }
    // The extremes are compared for equality, so they may not be rounded to a bucket.
    EXPECT_EQ(histogram.minMicros(), samples.front());
    EXPECT_EQ(histogram.maxMicros(), samples.back());
    EXPECT_EQ(*histogram.quantileMicros(1.0), static_cast<double>(samples.back())); // p100 is the max, not above it
}

// One quantile of a short list, which is given in ascending order. For 10 samples and q 0.85, q *
// n is 8.5, the rank is 9 and the expected value is 90.
struct SmallSampleCase {
    std::vector<std::uint64_t> samples;
    double q;
    double expected; // the sample of rank ceil(q * n)
};

// Few samples, so that q * n is mostly not whole and its rank must be rounded up.
const SmallSampleCase smallSampleCases[] = {
    {{100, 200, 300}, 0.5, 200},
    {{100, 200, 300}, 0.1, 100},
    {{100, 200, 300}, 0.9, 300},
    {{10, 20, 30, 40}, 0.5, 20},
    {{10, 20, 30, 40}, 0.6, 30},
    {{5, 6}, 0.75, 6},
    {{7}, 0.5, 7},
    {{10, 20, 30, 40, 50, 60, 70, 80, 90, 100}, 0.85, 90},
    {{10, 20, 30, 40, 50, 60, 70, 80, 90, 100}, 0.99, 100},
};

TEST(LatencyHistogramTest, AFewSamplesGiveTheSampleOfTheRankRoundedUp)
{
    for (const SmallSampleCase& c : smallSampleCases) {
        SCOPED_TRACE(::testing::Message() << "q " << c.q << " of " << c.samples.size() << " samples");
        LatencyHistogram histogram;
        for (std::uint64_t micros : c.samples)
            histogram.add(micros);
        // Equality is a fair demand: samples below 256 have a bucket each, and 300, the only
        // larger one, is asked for only as the maximum.
        EXPECT_EQ(histogram.quantileMicros(c.q), c.expected);
    }
}

TEST(LatencyHistogramTest, MergedPartsEqualTheWholeAndSurviveEncoding)
{
    LatencyHistogram whole, parts[3];
    for (std::uint64_t value = 0; value < 30000; value += 7) {
        whole.add(value * value % 1000003);
        // Steps of 7 leave remainders 0, 1, 2 in turn when divided by 3, so all three parts get
        // samples. The square modulo 1000003 scatters the values over many buckets.
        parts[value % 3].add(value * value % 1000003);
    }
    LatencyHistogram merged;
    for (const LatencyHistogram& part : parts) {
        // Each part goes through its text form first, so a loss in encoding would show in the
        // merged result as well.
        auto decoded = LatencyHistogram::decode(part.encode());
        ASSERT_TRUE(decoded);
        merged.merge(*decoded);
    }
    EXPECT_EQ(merged.encode(), whole.encode());
    for (double q : {0.5, 0.99})
        EXPECT_EQ(merged.quantileMicros(q), whole.quantileMicros(q));
}

TEST(LatencyHistogramTest, EmptyHasNoValuesAndMalformedTextIsRefused)
{
    const LatencyHistogram empty;
    EXPECT_FALSE(empty.quantileMicros(0.5));
    EXPECT_FALSE(empty.maxMicros());
    EXPECT_EQ(wsload::formatLatency(std::nullopt), "n/a");
    EXPECT_EQ(wsload::latencyJson(std::nullopt), "null");
    // Among the refused texts are the empty one, one with a letter for a number, one with a
    // trailing comma and one with a field too few.
    for (const char* text : {"", "1;2;3", "1;2;3;257:1", "1;2;3;300", "x;2;3;", "1;2;3;5:1,", "1;2;5:1"})
        EXPECT_FALSE(LatencyHistogram::decode(text)) << text;
}

TEST(LatencyHistogramTest, LatenciesAreShownToThreeSignificantDigits)
{
    const std::pair<double, const char*> cases[] = {
        {87, "87 us"}, {999.4, "999 us"}, {1234, "1.23 ms"}, {12345, "12.3 ms"}, {123456, "123 ms"}, {2500000, "2.50 s"}};
    for (const auto& [micros, text] : cases)
        EXPECT_EQ(wsload::formatLatency(micros), text);
    // The JSON form is in milliseconds without a unit: 87 us is 0.087, and 12345 us is 12.345 ms,
    // cut to three digits as 12.3.
    EXPECT_EQ(wsload::latencyJson(87), "0.087");
    EXPECT_EQ(wsload::latencyJson(12345), "12.3");
}

} // namespace

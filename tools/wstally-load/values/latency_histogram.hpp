// Latencies in microseconds, HDR-style: values under 256 us each have a bucket of their
// own; above, every power of two is split into 128 buckets, so a bucket is at most 1/128
// (0.8%) of its values wide and its midpoint is within 0.4% of each. Merging two histograms
// adds their counts, so histograms from many workers or machines combine exactly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wsload {

class LatencyHistogram {
public:
    static constexpr unsigned subBucketBits = 7;
    static constexpr std::uint64_t subBuckets = 1u << subBucketBits;
    // Up to 2^40 us (about 12 days); longer values land in the last bucket.
    static constexpr unsigned maxExponent = 40;
    static constexpr std::size_t bucketCount = 2 * subBuckets + (maxExponent - subBucketBits - 1) * subBuckets;

    void add(std::uint64_t micros);
    void merge(const LatencyHistogram& other);

    std::uint64_t count() const { return count_; }
    // The exact sum of every sample, for Prometheus's _sum.
    std::uint64_t sumMicros() const { return sum_; }
    // nullopt while empty.
    std::optional<std::uint64_t> minMicros() const;
    std::optional<std::uint64_t> maxMicros() const;
    // The value at quantile `q` (0-1): the midpoint of the bucket holding the sample of that
    // rank, kept within [min, max]; nullopt while empty. Never decreases as q grows.
    std::optional<double> quantileMicros(double q) const;

    struct Bucket {
        std::uint64_t lowMicros;
        std::uint64_t highMicros; // inclusive
        std::uint64_t count;
    };
    // The non-empty buckets, in order.
    std::vector<Bucket> buckets() const;

    // "min;max;sum;low:count,low:count" over the non-empty buckets, keyed by their lower
    // bound; the worker report's form.
    std::string encode() const;
    static std::optional<LatencyHistogram> decode(std::string_view text);

    // Adds `count` samples to the bucket whose lower bound is `lowMicros` (as buckets()
    // gives it); false when no bucket starts there. With setSummary(), rebuilds a histogram.
    bool addToBucket(std::uint64_t lowMicros, std::uint64_t count);
    void setSummary(std::uint64_t minMicros, std::uint64_t maxMicros, std::uint64_t sumMicros);

    static std::size_t bucketOf(std::uint64_t micros);
    static std::uint64_t lowerBound(std::size_t index);
    static std::uint64_t upperBound(std::size_t index);

private:
    std::vector<std::uint64_t> counts_; // sized on the first sample
    std::uint64_t count_ = 0;
    std::uint64_t min_ = 0;
    std::uint64_t max_ = 0;
    std::uint64_t sum_ = 0;
};

// A latency for people, to the precision the histogram has (three significant digits):
// "87 us", "1.23 ms", "12.3 ms", "2.50 s"; "n/a" for no value.
std::string formatLatency(std::optional<double> micros);

// Milliseconds rounded to three significant digits, as a JSON number, or "null".
std::string latencyJson(std::optional<double> micros);

} // namespace wsload

// Handshake latencies in microseconds, in log-linear buckets: 8 per power of two, so a
// bucket's bounds are within 12.5% of each other. Small enough to send as a text line.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wsload {

class LatencyHistogram {
public:
    static constexpr std::size_t bucketCount = 240;

    void add(std::uint64_t micros);
    void merge(const LatencyHistogram& other);

    std::uint64_t count() const { return count_; }
    std::uint64_t maxMicros() const { return max_; }
    // The upper bound of the bucket holding the value at quantile `q` (0-1), at most the max:
    // so quantiles never decrease with q and never exceed the max.
    std::uint64_t quantileMicros(double q) const;

    struct Bucket {
        std::uint64_t lowMicros;
        std::uint64_t highMicros; // inclusive
        std::uint64_t count;
    };
    // Every bucket from the first non-empty one to the last, empty ones between included.
    std::vector<Bucket> bucketsInUse() const;

    // "max;index:count,index:count" over the non-empty buckets.
    std::string encode() const;
    static std::optional<LatencyHistogram> decode(std::string_view text);

private:
    static std::size_t bucketOf(std::uint64_t micros);
    static std::uint64_t lowerBound(std::size_t index);
    static std::uint64_t upperBound(std::size_t index);

    std::array<std::uint64_t, bucketCount> counts_{};
    std::uint64_t count_ = 0;
    std::uint64_t max_ = 0;
};

} // namespace wsload

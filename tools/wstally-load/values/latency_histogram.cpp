// Bucket i < 256 holds the value i. Above, for a value v of bit width e+1 (e >= 8), the
// bucket is 256 + (e - 8) * 128 + the 7 bits after v's leading one.
#include "values/latency_histogram.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>

#include "values/read_number.hpp"

namespace wsload {
namespace {

// Three significant digits of `value`, without an exponent.
std::string threeDigits(double value)
{
    char text[32];
    // The limits sit just below 10 and 100 because of rounding: 9.996 with two decimals would
    // print as "10.00", four digits, so it already gets one decimal and prints "10.0".
    const char* pattern = value < 9.995 ? "%.2f" : value < 99.95 ? "%.1f" : "%.0f";
    std::snprintf(text, sizeof text, pattern, value);
    return text;
}

} // namespace

std::size_t LatencyHistogram::bucketOf(std::uint64_t micros)
{
    if (micros < 2 * subBuckets)
        return static_cast<std::size_t>(micros);
    const unsigned exponent = static_cast<unsigned>(std::bit_width(micros)) - 1;
    // Values too large for the table share the last bucket, so the index stays in range.
    if (exponent >= maxExponent)
        return bucketCount - 1;
    // For 1000 the exponent is 9, the shift 2 and 250 & 127 = 122, which gives bucket 256 + 128 +
    // 122 = 506.
    const std::uint64_t sub = (micros >> (exponent - subBucketBits)) & (subBuckets - 1);
    return static_cast<std::size_t>(2 * subBuckets + (exponent - subBucketBits - 1) * subBuckets + sub);
}

// Inverse of bucketOf() for the smallest value in a bucket: index 506 gives exponent 9 and sub
// 122, so (128 + 122) << 2 = 1000. The two must change together.
std::uint64_t LatencyHistogram::lowerBound(std::size_t index)
{
    if (index < 2 * subBuckets)
        return index;
    const std::uint64_t exponent = subBucketBits + 1 + (index - 2 * subBuckets) / subBuckets;
    const std::uint64_t sub = (index - 2 * subBuckets) % subBuckets;
    return (subBuckets + sub) << (exponent - subBucketBits);
}

std::uint64_t LatencyHistogram::upperBound(std::size_t index)
{
    // The last bucket has no successor and reaches to the largest 64-bit value. Bucket 506 ends at
    // 1003, one below the start of 507.
    return index + 1 < bucketCount ? lowerBound(index + 1) - 1 : ~std::uint64_t(0);
}

void LatencyHistogram::add(std::uint64_t micros)
{
    // The table is allocated with the first sample, so an unused histogram holds no buckets.
    if (counts_.empty())
        counts_.resize(bucketCount);
    ++counts_[bucketOf(micros)];
    // The first sample sets both bounds outright, so count_ must be raised only after these lines.
    min_ = count_ == 0 ? micros : std::min(min_, micros);
    max_ = count_ == 0 ? micros : std::max(max_, micros);
    sum_ += micros;
    ++count_;
}

void LatencyHistogram::merge(const LatencyHistogram& other)
{
    // An empty histogram may have no table to index, and its min_ and max_ are not samples, so it
    // must not reach the code below.
    if (other.count_ == 0)
        return;
    if (counts_.empty())
        counts_.resize(bucketCount);
    for (std::size_t i = 0; i < bucketCount; ++i)
        counts_[i] += other.counts_[i];
    min_ = count_ == 0 ? other.min_ : std::min(min_, other.min_);
    max_ = count_ == 0 ? other.max_ : std::max(max_, other.max_);
    sum_ += other.sum_;
    count_ += other.count_;
}

std::optional<std::uint64_t> LatencyHistogram::minMicros() const
{
    return count_ == 0 ? std::nullopt : std::optional(min_);
}

std::optional<std::uint64_t> LatencyHistogram::maxMicros() const
{
    return count_ == 0 ? std::nullopt : std::optional(max_);
}

std::optional<double> LatencyHistogram::quantileMicros(double q) const
{
    if (count_ == 0)
        return std::nullopt;
    // The rank is 1-based: p99 of 10 samples is ceil(9.9) = 10, the largest. The clamp makes q = 0
    // mean the first sample.
    const auto rank = std::clamp<std::uint64_t>(
        static_cast<std::uint64_t>(std::ceil(q * static_cast<double>(count_))), 1, count_);
    std::uint64_t seen = 0;
    for (std::size_t i = 0; i < bucketCount; ++i) {
        seen += counts_[i];
        if (seen < rank)
            continue;
        const double middle = (static_cast<double>(lowerBound(i)) + static_cast<double>(upperBound(i))) / 2;
        // The clamp keeps the estimate within what was measured: a single sample of 1000 has the
        // bucket middle 1001.5 but is reported as 1000.
        return std::clamp(middle, static_cast<double>(min_), static_cast<double>(max_));
    }
    return static_cast<double>(max_);
}

std::vector<LatencyHistogram::Bucket> LatencyHistogram::buckets() const
{
    std::vector<Bucket> buckets;
    for (std::size_t i = 0; i < counts_.size(); ++i)
        if (counts_[i] != 0)
            buckets.push_back({lowerBound(i), upperBound(i), counts_[i]});
    return buckets;
}

// Accepts only an exact bucket start, so 1000 is taken and 1001 refused. Repeated entries add up.
// It leaves min_, max_ and sum_ alone, so setSummary() must supply them.
bool LatencyHistogram::addToBucket(std::uint64_t lowMicros, std::uint64_t count)
{
    const std::size_t index = bucketOf(lowMicros);
    if (lowerBound(index) != lowMicros)
        return false;
    if (count == 0)
        return true;
    if (counts_.empty())
        counts_.resize(bucketCount);
    counts_[index] += count;
    count_ += count;
    return true;
}

void LatencyHistogram::setSummary(std::uint64_t minMicros, std::uint64_t maxMicros, std::uint64_t sumMicros)
{
    min_ = minMicros;
    max_ = maxMicros;
    sum_ = sumMicros;
}

// Format is min;max;sum; followed by low:count pairs joined by commas. One sample of 1000 gives
// "1000;1000;1000;1000:1".
std::string LatencyHistogram::encode() const
{
    std::string text = std::to_string(min_) + ";" + std::to_string(max_) + ";" + std::to_string(sum_) + ";";
    bool first = true;
    for (const Bucket& bucket : buckets()) {
        if (!first)
            text += ',';
        first = false;
        text += std::to_string(bucket.lowMicros) + ":" + std::to_string(bucket.count);
    }
    return text;
}

std::optional<LatencyHistogram> LatencyHistogram::decode(std::string_view text)
{
    LatencyHistogram histogram;
    std::uint64_t summary[3] = {}; // min, max, sum
    for (std::uint64_t& value : summary) {
        const auto semicolon = text.find(';');
        if (semicolon == std::string_view::npos || !readNumber(text.substr(0, semicolon), value))
            return std::nullopt;
        text.remove_prefix(semicolon + 1);
    }
    std::string_view rest = text;
    // Each pass removes one entry.
    while (!rest.empty()) {
        const auto comma = rest.find(',');
        const std::string_view entry = rest.substr(0, comma);
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        const auto colon = entry.find(':');
        std::uint64_t low = 0, count = 0;
        // The first test rejects a trailing comma, which would otherwise pass as the end of the
        // list. Text with no entries at all is accepted.
        if ((comma != std::string_view::npos && rest.empty()) || colon == std::string_view::npos || !readNumber(entry.substr(0, colon), low) ||
            !readNumber(entry.substr(colon + 1), count) || !histogram.addToBucket(low, count))
            return std::nullopt;
    }
    histogram.setSummary(summary[0], summary[1], summary[2]);
    return histogram;
}

std::string formatLatency(std::optional<double> micros)
{
    if (!micros)
        return "n/a";
    // Limits sit at the rounding point: 999.4 prints as "999 us", while 999.6 moves on to "1.00
    // ms" instead of "1000 us".
    if (*micros < 999.5)
        return std::to_string(std::llround(*micros)) + " us";
    if (*micros < 999'500)
        return threeDigits(*micros / 1e3) + " ms";
    return threeDigits(*micros / 1e6) + " s";
}

// The unit is milliseconds throughout, so there is no suffix: 250 us gives 0.250 and 2500000 us
// gives 2500.
std::string latencyJson(std::optional<double> micros)
{
    if (!micros)
        return "null";
    if (*micros < 999.5) {
        char text[16];
        std::snprintf(text, sizeof text, "%.3f", static_cast<double>(std::llround(*micros)) / 1e3);
        return text;
    }
    return threeDigits(*micros / 1e3);
}

} // namespace wsload

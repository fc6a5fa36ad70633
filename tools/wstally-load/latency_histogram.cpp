// Buckets: 0-15 one each, then for each power of two 2^e (e >= 4) eight of width 2^(e-3).
#include "latency_histogram.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <limits>

namespace wsload {

// Counts latencies in buckets that widen with the value, so memory stays fixed while a bucket from
// 16 up, bar the open-ended last one, is at most an eighth as wide as its lower edge. bucketOf and
// lowerBound are inverses and must change together; the encoded text carries bucket indexes, so
// writer and reader need the same layout too. The exact maximum is kept beside the buckets and
// caps the upper edges reported.
std::size_t LatencyHistogram::bucketOf(std::uint64_t micros)
{
    if (micros < 16)
        return static_cast<std::size_t>(micros);
    const int exponent = std::bit_width(micros) - 1;
    // Takes the three bits after the leading one. For 100 the exponent is 6 and sub is 4, giving
    // index 16 + 16 + 4 = 36, which covers 96 to 103.
    const std::size_t sub = (micros >> (exponent - 3)) & 7;
    // Values beyond the table land in the last bucket, which has no upper edge of its own.
    return std::min<std::size_t>(16 + static_cast<std::size_t>(exponent - 4) * 8 + sub, bucketCount - 1);
}

std::uint64_t LatencyHistogram::lowerBound(std::size_t index)
{
    if (index < 16)
        return index;
    const std::size_t exponent = 4 + (index - 16) / 8;
    const std::uint64_t sub = (index - 16) % 8;
    return (8 + sub) << (exponent - 3);
}

std::uint64_t LatencyHistogram::upperBound(std::size_t index)
{
    return index + 1 < bucketCount ? lowerBound(index + 1) - 1 : std::numeric_limits<std::uint64_t>::max();
}

void LatencyHistogram::add(std::uint64_t micros)
{
    ++counts_[bucketOf(micros)];
    ++count_;
    max_ = std::max(max_, micros);
}

void LatencyHistogram::merge(const LatencyHistogram& other)
{
    for (std::size_t i = 0; i < bucketCount; ++i)
        counts_[i] += other.counts_[i];
    count_ += other.count_;
    max_ = std::max(max_, other.max_);
}

std::uint64_t LatencyHistogram::quantileMicros(double q) const
{
    if (count_ == 0)
        return 0;
    // Ranks count from 1, so q = 0 gives the lowest bucket in use; half of 5 values is rank 3.
    const auto rank = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(std::ceil(q * static_cast<double>(count_))));
    std::uint64_t seen = 0;
    for (std::size_t i = 0; i < bucketCount; ++i) {
        seen += counts_[i];
        // The answer is the bucket's upper edge, capped at the maximum: a lone 100 gives 100, not
        // 103.
        if (seen >= rank)
            return std::min(upperBound(i), max_);
    }
    return max_;
}

std::vector<LatencyHistogram::Bucket> LatencyHistogram::bucketsInUse() const
{
    std::vector<Bucket> buckets;
    // The two walks below have no bounds check and rely on some bucket being non-zero.
    if (count_ == 0)
        return buckets;
    std::size_t first = 0, last = bucketCount - 1;
    while (counts_[first] == 0)
        ++first;
    while (counts_[last] == 0)
        --last;
    // Empty buckets between the ends are kept, so a chart shows the gaps.
    for (std::size_t i = first; i <= last; ++i)
        buckets.push_back({lowerBound(i), std::min(upperBound(i), max_), counts_[i]});
    return buckets;
}

std::string LatencyHistogram::encode() const
{
    // The maximum goes first because the buckets cannot give it back. Two values of 100 encode as
    // "100;36:2", an empty histogram as "0;".
    std::string text = std::to_string(max_) + ";";
    bool first = true;
    for (std::size_t i = 0; i < bucketCount; ++i) {
        if (counts_[i] == 0)
            continue;
        if (!first)
            text += ',';
        first = false;
        text += std::to_string(i) + ":" + std::to_string(counts_[i]);
    }
    return text;
}

std::optional<LatencyHistogram> LatencyHistogram::decode(std::string_view text)
{
    const auto readNumber = [](std::string_view digits, std::uint64_t& value) {
        auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        // from_chars stops at the first character that is not a digit, so the end is checked to
        // refuse trailing characters.
        return error == std::errc() && end == digits.data() + digits.size();
    };
    LatencyHistogram histogram;
    const auto semicolon = text.find(';');
    if (semicolon == std::string_view::npos || !readNumber(text.substr(0, semicolon), histogram.max_))
        return std::nullopt;
    std::string_view rest = text.substr(semicolon + 1);
    while (!rest.empty()) {
        const auto comma = rest.find(',');
        const std::string_view entry = rest.substr(0, comma);
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        const auto colon = entry.find(':');
        std::uint64_t index = 0, count = 0;
        if (colon == std::string_view::npos || !readNumber(entry.substr(0, colon), index) ||
            !readNumber(entry.substr(colon + 1), count) || index >= bucketCount)
            return std::nullopt;
        // The index was checked above, before it is used here. The total is not in the text and is
        // rebuilt from the entries.
        histogram.counts_[index] += count;
        histogram.count_ += count;
    }
    return histogram;
}

} // namespace wsload

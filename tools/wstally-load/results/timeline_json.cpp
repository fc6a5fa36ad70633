// Counts are written as whole numbers and read back only as such; the time to the
// millisecond.
#include "results/timeline_json.hpp"

#include "results/json_output.hpp"

namespace wsload {
namespace {

namespace json = boost::json;

std::optional<std::uint64_t> countIn(const json::object& object, std::string_view key)
{
    const json::value* value = object.if_contains(key);
    if (value != nullptr && value->is_uint64())
        return value->as_uint64();
    if (value != nullptr && value->is_int64() && value->as_int64() >= 0)
        return static_cast<std::uint64_t>(value->as_int64());
    return std::nullopt;
}

} // namespace

json::object timelineRecord(const TimelineSample& sample)
{
    json::object failed;
    // Kinds with a count of zero are written too, since the reader requires a number for every
    // kind.
    for (FailureKind kind : allFailureKinds)
        failed[failureKey(kind)] = sample.failures[static_cast<std::size_t>(kind)];
    json::object record;
    record["t"] = fixedNumber(sample.seconds, 3);
    // Closing wins over a stage number. Stages count from 0 in memory and from 1 in the record, so
    // stage 0 is written as 1.
    if (sample.closing)
        record["stage"] = "closing";
    else if (sample.stage >= 0)
        record["stage"] = sample.stage + 1;
    else
        record["stage"] = nullptr;
    record["open"] = sample.held;
    record["opened"] = sample.connected;
    record["failed"] = std::move(failed);
    record["dropped"] = sample.dropped;
    record["closed"] = sample.closed;
    if (sample.serverCount)
        record["server_count"] = *sample.serverCount;
    else
        record["server_count"] = nullptr;
    record["server_count_t"] = fixedNumber(sample.serverCountSeconds, 3);
    record["server_count_urls"] = sample.serverCountUrls;
    return record;
}

std::optional<TimelineSample> readTimelineRecord(const json::value& record)
{
    if (!record.is_object())
        return std::nullopt;
    const json::object& object = record.as_object();
    const json::value* t = object.if_contains("t");
    const json::value* stage = object.if_contains("stage");
    const json::value* failed = object.if_contains("failed");
    const json::value* serverCount = object.if_contains("server_count");
    const auto held = countIn(object, "open"), connected = countIn(object, "opened"),
               dropped = countIn(object, "dropped"), closed = countIn(object, "closed");
    // These fields are mandatory, though "stage" and "server_count" may be null. The checks come
    // before the optionals and pointers are dereferenced below.
    if (t == nullptr || !t->is_number() || stage == nullptr || failed == nullptr || !failed->is_object() ||
        serverCount == nullptr || !(serverCount->is_null() || serverCount->is_int64() || serverCount->is_uint64()) ||
        !held || !connected || !dropped || !closed)
        return std::nullopt;
    TimelineSample sample;
    boost::system::error_code error;
    sample.seconds = t->to_number<double>(error);
    sample.held = *held;
    sample.connected = *connected;
    sample.dropped = *dropped;
    sample.closed = *closed;
    for (FailureKind kind : allFailureKinds) {
        const auto count = countIn(failed->as_object(), failureKey(kind));
        if (!count)
            return std::nullopt;
        sample.failures[static_cast<std::size_t>(kind)] = *count;
    }
    // The upper bound keeps the narrowing to int exact. A null stage is accepted and leaves the
    // sample's defaults in place.
    if (stage->is_string() && stage->as_string() == "closing")
        sample.closing = true;
    else if (stage->is_int64() && stage->as_int64() >= 1 && stage->as_int64() <= 1'000'000)
        sample.stage = static_cast<int>(stage->as_int64() - 1);
    else if (!stage->is_null())
        return std::nullopt;
    if (serverCount->is_int64())
        sample.serverCount = serverCount->as_int64();
    else if (serverCount->is_uint64())
        return std::nullopt; // past any count a server can hold
    // When the count was read and over how many URLs: absent from older summaries.
    if (const json::value* read = object.if_contains("server_count_t"); read != nullptr && !read->is_null()) {
        // A reading time makes sense only beside a count, so a record with the time but a null
        // count is refused.
        if (!read->is_number() || !sample.serverCount)
            return std::nullopt;
        sample.serverCountSeconds = read->to_number<double>(error);
    }
    // Absence is allowed, but a key that is present must hold a count: null is refused here. The
    // limit of 1000 also keeps the cast to 32 bits exact.
    if (object.contains("server_count_urls")) {
        const auto urls = countIn(object, "server_count_urls");
        if (!urls || *urls > 1000)
            return std::nullopt;
        sample.serverCountUrls = static_cast<std::uint32_t>(*urls);
    }
    // The range test is written as a negation so that NaN, which fails both comparisons, is
    // refused as well.
    if (error || !(sample.seconds >= 0 && sample.seconds <= longestTimelineSeconds))
        return std::nullopt;
    return sample;
}

// Compares whole seconds only. After 0 written, 0.75 is refused, 1.02 accepted and 1.27 refused; a
// jump to 3.1 is accepted and second 2 is simply skipped.
bool startsNewSecond(double seconds, int& lastSecond)
{
    if (static_cast<int>(seconds) <= lastSecond)
        return false;
    lastSecond = static_cast<int>(seconds);
    return true;
}

// Samples before second 1 are left out unless one is the last. From 0.00, 0.25, 1.00, 1.25 and
// 1.50 the result is 1.00 and 1.50. A last sample that also starts a second is added once.
std::vector<TimelineSample> secondByTimeline(const std::vector<TimelineSample>& timeline)
{
    std::vector<TimelineSample> kept;
    int lastSecond = 0;
    for (std::size_t i = 0; i < timeline.size(); ++i)
        if (startsNewSecond(timeline[i].seconds, lastSecond) || i + 1 == timeline.size())
            kept.push_back(timeline[i]);
    return kept;
}

} // namespace wsload

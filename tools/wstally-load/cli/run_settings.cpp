/*
 * Turns a load run's options into line-based text, hashes that text to 64 bits, and builds a run
 * id from the start time and the hash's first eight digits. Each step feeds the next, so a change
 * here in wording, order or number format changes the digest of a run whose settings stayed the
 * same. Hosts sharing a run must therefore produce the text byte for byte alike.
 */
#include "cli/run_settings.hpp"

#include <cstdio>

#include "values/wall_time.hpp"

namespace wsload {
namespace {

std::string scheduleText(const LoadSchedule& schedule)
{
    if (schedule.staged())
        return "stages " + stagesText(schedule.stages);
    // Six fixed decimals give equal rates equal text: 250 is written 250.000000.
    char rate[64];
    std::snprintf(rate, sizeof rate, "%.6f", schedule.rate);
    return "connections " + std::to_string(schedule.connections) + " rate " + rate;
}

// An unset duration becomes "-", which keeps it distinct from a set one of zero, "0us".
std::string microsText(const std::optional<Micros>& value)
{
    return value ? std::to_string(value->count()) + "us" : "-";
}

} // namespace

// Needs one spread entry for each target. It takes the whole schedule and the segment count but
// not the segment's own number, so segments 1/3 and 2/3 get the same text.
std::string runSettingsText(const LoadOptions& o)
{
    std::string text = "targets";
    for (std::size_t i = 0; i < o.targets.size(); ++i)
        text += " " + o.targets[i].url() + "*" + std::to_string(o.spread[i]);
    text += "\n" + scheduleText(o.wholeSchedule);
    text += "\nhold " + microsText(o.hold) + " timeout " + std::to_string(o.timeout.count()) + "us";
    text += "\nclose " + std::string(o.closeMode == CloseMode::abort ? "abort" : "graceful") + " " +
            std::to_string(o.closeTimeout.count()) + "us";
    text += "\nping " + microsText(o.pingInterval) + " send " + microsText(o.sendInterval) + " size " +
            std::to_string(o.messageSize);
    text += "\nrequest " + o.request.headers + "subprotocol " + o.request.subprotocol;
    text += "\nwatch " + std::string(o.watch ? "yes" : "no");
    for (const Endpoint& url : o.watchUrls)
        text += " " + url.url();
    text += "\nthresholds";
    for (const Threshold& threshold : o.thresholds)
        text += " " + threshold.text;
    // A run without --segment counts as one segment, the same as 1/1.
    text += "\nsegments " + std::to_string(o.segment ? o.segment->count : 1);
    text += "\nstart " + (o.startAt ? std::to_string(*o.startAt) : std::string("-"));
    return text + "\n";
}

std::string runSettingsDigest(const LoadOptions& options)
{
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (const char c : runSettingsText(options)) {
        // Without the cast, a byte above 127 would be sign-extended where char is signed, and
        // hosts could disagree on the digest.
        hash ^= static_cast<unsigned char>(c);
        hash *= 0x100000001b3ULL;
    }
    // Sixteen digits and the terminating null; %016llx keeps leading zeros, so the length is
    // fixed.
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
    return text;
}

// A planned start wins over startMicros, so hosts given the same --start-at derive the same id
// whatever moment each began.
std::string runIdOf(const LoadOptions& options, std::int64_t startMicros)
{
    if (!options.runId.empty())
        return options.runId;
    // Nineteen characters cover the date and time up to the seconds; a fraction is cut off, not
    // rounded.
    std::string when = wallTimeText(options.startAt.value_or(startMicros)).substr(0, 19); // to the second
    std::erase(when, '-');
    std::erase(when, ':');
    return "run-" + when + "Z-" + runSettingsDigest(options).substr(0, 8);
}

} // namespace wsload

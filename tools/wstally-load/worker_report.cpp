// Line format: space-separated key=value pairs after a one-letter tag, ending in "\n".
#include "worker_report.hpp"

#include <algorithm>
#include <charconv>
#include <utility>
#include <vector>

namespace wsload {
namespace {

// Indexed by the numeric value of WorkerPhase, and decodeReport casts a position back to it, so
// the order here must match the enum's.
constexpr std::string_view phaseNames[] = {"ramp", "hold", "closing", "done"};

// The counters in a fixed order, as (key, member) pairs.
template <class Report>
auto counterFields(Report& r)
{
    using Field = std::pair<std::string_view, decltype(&r.started)>;
    // The pairs point into r, so they are valid only while r lives. A const report gives read-only
    // pointers, a mutable one lets add() and decodeReport() write through them. A counter listed
    // here is summed, encoded and decoded without further code; one left out is silently lost in
    // all three.
    return std::vector<Field>{
        {"started", &r.started},   {"connected", &r.connected},   {"held", &r.held},
        {"inflight", &r.inflight}, {"refused", &r.failures[0]},   {"reset", &r.failures[1]},
        {"timeout", &r.failures[2]}, {"bad_handshake", &r.failures[3]}, {"other", &r.failures[4]},
        {"dropped", &r.dropped},   {"closed", &r.closed},         {"close_timeouts", &r.closeTimeouts},
        {"pings", &r.pingsSent},   {"pongs", &r.pongs},           {"messages", &r.messagesSent},
        {"rss", &r.rssBytes}};
}

// Accepts only text that is a number to its last character: empty text, "12x" and a value too
// large for Number all fail.
template <class Number>
bool readNumber(std::string_view text, Number& value)
{
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size();
}

} // namespace

std::uint64_t WorkerReport::failed() const
{
    std::uint64_t total = 0;
    for (auto count : failures)
        total += count;
    return total;
}

void WorkerReport::add(const WorkerReport& other)
{
    // Phases compare in enum order, so hold with done gives hold, and the sum is done only when
    // both sides are. A default report is at ramp and would keep any sum started from it there.
    phase = std::min(phase, other.phase);
    auto mine = counterFields(*this);
    // Both lists come from the same function, so index i is the same counter in each.
    auto theirs = counterFields(other);
    for (std::size_t i = 0; i < mine.size(); ++i)
        *mine[i].second += *theirs[i].second;
    lastConnectUs = std::max(lastConnectUs, other.lastConnectUs);
    latency.merge(other.latency);
}

std::string encodeReport(const WorkerReport& report)
{
    std::string line = "R phase=";
    line += phaseNames[static_cast<std::size_t>(report.phase)];
    for (const auto& [key, member] : counterFields(report)) {
        line += ' ';
        line += key;
        line += '=';
        line += std::to_string(*member);
    }
    line += " last_connect=" + std::to_string(report.lastConnectUs);
    // decodeReport splits at spaces, so the encoded histogram has to stay a single token.
    line += " latency=" + report.latency.encode() + "\n";
    return line;
}

// Keys may come in any order and a missing one keeps its default, but one unknown key or bad value
// rejects the whole line. The line is expected without its "\n", which would otherwise become part
// of the last value.
std::optional<WorkerReport> decodeReport(std::string_view line)
{
    if (!line.starts_with("R "))
        return std::nullopt;
    WorkerReport report;
    auto fields = counterFields(report);
    std::string_view rest = line.substr(2);
    while (!rest.empty()) {
        const auto space = rest.find(' ');
        const std::string_view token = rest.substr(0, space);
        rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
        // Splits at the first '=', so a value may itself contain one. Two spaces in a row make an
        // empty token, which fails here.
        const auto equals = token.find('=');
        if (equals == std::string_view::npos)
            return std::nullopt;
        const std::string_view key = token.substr(0, equals), value = token.substr(equals + 1);
        if (key == "phase") {
            auto found = std::find(std::begin(phaseNames), std::end(phaseNames), value);
            if (found == std::end(phaseNames))
                return std::nullopt;
            report.phase = static_cast<WorkerPhase>(found - std::begin(phaseNames));
        } else if (key == "last_connect") {
            if (!readNumber(value, report.lastConnectUs))
                return std::nullopt;
        } else if (key == "latency") {
            auto histogram = LatencyHistogram::decode(value);
            if (!histogram)
                return std::nullopt;
            report.latency = *histogram;
        } else {
            auto field = std::find_if(fields.begin(), fields.end(), [&](const auto& f) { return f.first == key; });
            // The end check comes first, so an unknown key never dereferences the end iterator.
            if (field == fields.end() || !readNumber(value, *field->second))
                return std::nullopt;
        }
    }
    return report;
}

// A line break inside the text would split the message in two for the reader, so each becomes a
// space. The key is written as it is and must hold no space, since the decoder ends it at the
// first one.
std::string encodeFailureDetail(const FailureDetail& detail)
{
    std::string text = detail.text;
    std::replace(text.begin(), text.end(), '\n', ' ');
    std::replace(text.begin(), text.end(), '\r', ' ');
    return "N " + detail.key + " " + text + "\n";
}

// "N timeout no reply yet" gives the key "timeout" and the text "no reply yet". The space after
// the key is required even when the text is empty.
std::optional<FailureDetail> decodeFailureDetail(std::string_view line)
{
    if (!line.starts_with("N "))
        return std::nullopt;
    line.remove_prefix(2);
    const auto space = line.find(' ');
    if (space == std::string_view::npos)
        return std::nullopt;
    return FailureDetail{std::string(line.substr(0, space)), std::string(line.substr(space + 1))};
}

} // namespace wsload

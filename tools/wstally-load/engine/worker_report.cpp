// Line format: space-separated key=value pairs after a one-letter tag, ending in "\n".
#include "engine/worker_report.hpp"

#include <algorithm>
#include <cctype>
#include <utility>
#include <vector>

#include "values/read_number.hpp"

namespace wsload {
namespace {

// Carries a worker's counters and histograms as one line of text, reads such a line back, and sums
// the reports of several workers. counterFields drives encoding, decoding and adding alike, and
// tallyFields both directions of a target's field, so a counter added to one of these lists is
// written and read in step. Failure totals are not sent but worked out from the kinds. Decoding is
// all or nothing: an unknown key or a malformed value rejects the whole line. Failure details
// travel as a line kind of their own, told apart by the leading letter.
constexpr std::string_view phaseNames[] = {"ramp", "hold", "closing", "done"};

// The counters in a fixed order, as (key, member) pairs.
template <class Report>
auto counterFields(Report& r)
{
    using Field = std::pair<std::string_view, decltype(&r.started)>;
    // Being a template, this yields pointers to const for a const report and writable ones for the
    // decoder. They point into `r`, which must stay in place while the list is used.
    std::vector<Field> fields{
        {"started", &r.started},     {"connected", &r.connected},     {"held", &r.held},
        {"peak_held", &r.peakHeld},
        {"inflight", &r.inflight},   {"cancelled", &r.cancelled},     {"dropped", &r.dropped},
        {"close_echo", &r.close.echo}, {"close_no_echo", &r.close.noEcho}, {"close_reset", &r.close.reset},
        {"close_gave_up", &r.close.gaveUp}, {"pings", &r.pingsSent},  {"pongs", &r.pongs},
        {"messages", &r.messagesSent}, {"rss", &r.rssBytes}};
    // Each kind gets its own key, and its enum value is the index into the array.
    for (FailureKind kind : allFailureKinds)
        fields.push_back({failureKey(kind), &r.failures[static_cast<std::size_t>(kind)]});
    return fields;
}

// A target's counters in the order of its "tK=" field: the failures by kind in place of
// their total, which the reader adds up.
template <class Tally>
auto tallyFields(Tally& t)
{
    // The order here is the wire format, so both ends of the pipe must agree on it. The peak and
    // the histogram are absent because they travel in fields of their own.
    std::vector<decltype(&t.started)> fields{&t.started, &t.connected, &t.held};
    for (auto& count : t.failures)
        fields.push_back(&count);
    fields.push_back(&t.dropped);
    fields.push_back(&t.closed);
    return fields;
}

// "tK=started:connected:held:refused:reset:timeout:bad_handshake:tls:other:dropped:closed",
// "pK=<peak held>" or "hK=<histogram>" for target K.
bool decodeTargetField(std::string_view key, std::string_view value, WorkerReport& report)
{
    std::size_t index = 0;
    // The bound on the index keeps a bad key from growing the vector without limit.
    if (!readNumber(key.substr(1), index) || index >= 1000)
        return false;
    // Targets may arrive in any order; an index past the end fills the gap with zeroed tallies.
    if (report.targets.size() <= index)
        report.targets.resize(index + 1);
    TargetTally& tally = report.targets[index];
    if (key[0] == 'p')
        return readNumber(value, tally.peakHeld);
    if (key[0] == 'h') {
        auto histogram = LatencyHistogram::decode(value);
        if (!histogram)
            return false;
        tally.handshake = std::move(*histogram);
        return true;
    }
    const auto fields = tallyFields(tally);
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const auto colon = value.find(':');
        const bool last = i + 1 == fields.size();
        // A colon must follow each number but the last, so too few or too many numbers both fail:
        // "1:2" stops at the second, which has no colon though more are due.
        if ((colon == std::string_view::npos) != last || !readNumber(value.substr(0, colon), *fields[i]))
            return false;
        value.remove_prefix(last ? value.size() : colon + 1);
    }
    // Zeroed before summing, so that a repeated field replaces the total instead of adding to it.
    tally.failed = 0;
    for (std::uint64_t count : tally.failures)
        tally.failed += count;
    return true;
}

} // namespace

// Raises the kind and the total together, so that `failed` stays the sum of `failures`.
void TargetTally::addFailure(FailureKind kind)
{
    ++failures[static_cast<std::size_t>(kind)];
    ++failed;
}

void TargetTally::add(const TargetTally& other)
{
    started += other.started;
    connected += other.connected;
    held += other.held;
    // Added by itself, not recomputed from the kinds, because a tally read back from --json has a
    // total but zero kinds.
    failed += other.failed;
    dropped += other.dropped;
    closed += other.closed;
    peakHeld += other.peakHeld;
    handshake.merge(other.handshake);
    for (std::size_t i = 0; i < failures.size(); ++i)
        failures[i] += other.failures[i];
}

std::uint64_t WorkerReport::failed() const
{
    std::uint64_t total = 0;
    for (auto count : failures)
        total += count;
    return total;
}

void WorkerReport::add(const WorkerReport& other)
{
    // The enumerators run from ramp to done, so the sum is done only when both sides are. A fresh
    // WorkerReport begins at ramp and would hold the sum there.
    phase = std::min(phase, other.phase);
    auto mine = counterFields(*this);
    auto theirs = counterFields(other);
    // Both lists come from counterFields, so equal positions mean the same counter.
    for (std::size_t i = 0; i < mine.size(); ++i)
        *mine[i].second += *theirs[i].second;
    // A time of 0 means no handshake yet and must not win the minimum. The maximum below needs no
    // such check.
    if (other.firstConnectUs != 0)
        firstConnectUs = firstConnectUs == 0 ? other.firstConnectUs : std::min(firstConnectUs, other.firstConnectUs);
    lastConnectUs = std::max(lastConnectUs, other.lastConnectUs);
    handshake.merge(other.handshake);
    pingRoundTrip.merge(other.pingRoundTrip);
    // Targets known only to the other report start from zero here.
    if (targets.size() < other.targets.size())
        targets.resize(other.targets.size());
    for (std::size_t i = 0; i < other.targets.size(); ++i)
        targets[i].add(other.targets[i]);
}

std::string encodeReport(const WorkerReport& report)
{
    std::string line = "R phase=";
    // The enum value is the index, so phaseNames must keep the order of WorkerPhase.
    line += phaseNames[static_cast<std::size_t>(report.phase)];
    for (const auto& [key, member] : counterFields(report)) {
        line += ' ';
        line += key;
        line += '=';
        line += std::to_string(*member);
    }
    line += " first_connect=" + std::to_string(report.firstConnectUs);
    line += " last_connect=" + std::to_string(report.lastConnectUs);
    line += " handshake=" + report.handshake.encode();
    line += " ping=" + report.pingRoundTrip.encode();
    for (std::size_t i = 0; i < report.targets.size(); ++i) {
        const TargetTally& t = report.targets[i];
        line += " t" + std::to_string(i);
        // The first number follows '=' and the later ones ':', which gives the shape t0=5:4:3 and
        // so on.
        char separator = '=';
        for (const std::uint64_t* count : tallyFields(t)) {
            line += separator + std::to_string(*count);
            separator = ':';
        }
        line += " p" + std::to_string(i) + "=" + std::to_string(t.peakHeld);
        line += " h" + std::to_string(i) + "=" + t.handshake.encode();
    }
    // Left out when empty; the decoder then keeps its default-constructed value.
    if (!report.newConnects.empty())
        line += " connects=" + report.newConnects.encode();
    return line + "\n";
}

std::optional<WorkerReport> decodeReport(std::string_view line)
{
    if (!line.starts_with("R "))
        return std::nullopt;
    WorkerReport report;
    // These pointers reach into `report`, so it must not be moved or copied away before the loop
    // ends. Resizing its targets does not disturb them.
    auto fields = counterFields(report);
    // The closing newline must already be gone: nothing here strips it, and it would stick to the
    // last value.
    std::string_view rest = line.substr(2);
    while (!rest.empty()) {
        const auto space = rest.find(' ');
        const std::string_view token = rest.substr(0, space);
        rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
        // Two spaces in a row give an empty token, which has no '=' and fails the line.
        const auto equals = token.find('=');
        if (equals == std::string_view::npos)
            return std::nullopt;
        const std::string_view key = token.substr(0, equals), value = token.substr(equals + 1);
        if (key == "phase") {
            auto found = std::find(std::begin(phaseNames), std::end(phaseNames), value);
            if (found == std::end(phaseNames))
                return std::nullopt;
            // Turns the position in phaseNames back into the enum value, the reverse of
            // encodeReport.
            report.phase = static_cast<WorkerPhase>(found - std::begin(phaseNames));
        } else if (key == "first_connect" || key == "last_connect") {
            if (!readNumber(value, key == "first_connect" ? report.firstConnectUs : report.lastConnectUs))
                return std::nullopt;
        } else if ((key.starts_with("t") || key.starts_with("h") || key.starts_with("p")) && key.size() > 1 && std::isdigit(static_cast<unsigned char>(key[1]))) {
            // The digit after the letter keeps counters such as held and pings, which begin with
            // the same letters, out of this branch.
            if (!decodeTargetField(key, value, report))
                return std::nullopt;
        } else if (key == "handshake" || key == "ping") {
            auto histogram = LatencyHistogram::decode(value);
            if (!histogram)
                return std::nullopt;
            (key == "handshake" ? report.handshake : report.pingRoundTrip) = std::move(*histogram);
        } else if (key == "connects") {
            auto slots = RateSlots::decode(value);
            if (!slots)
                return std::nullopt;
            report.newConnects = std::move(*slots);
        } else {
            // What remains must be a plain counter, so a worker that sends a new key needs a
            // parent that knows it.
            auto field = std::find_if(fields.begin(), fields.end(), [&](const auto& f) { return f.first == key; });
            if (field == fields.end() || !readNumber(value, *field->second))
                return std::nullopt;
        }
    }
    return report;
}

std::string encodeFailureDetail(const FailureDetail& detail)
{
    std::string text = detail.text;
    // A line break inside the text would end the message early, so each becomes a space. The key
    // goes out as it is and must hold neither spaces nor line breaks.
    std::replace(text.begin(), text.end(), '\n', ' ');
    std::replace(text.begin(), text.end(), '\r', ' ');
    return "N " + detail.key + " " + text + "\n";
}

std::optional<FailureDetail> decodeFailureDetail(std::string_view line)
{
    if (!line.starts_with("N "))
        return std::nullopt;
    line.remove_prefix(2);
    // The first space ends the key and the rest is text, spaces included: "N close no answer"
    // gives "close" and "no answer".
    const auto space = line.find(' ');
    if (space == std::string_view::npos)
        return std::nullopt;
    return FailureDetail{std::string(line.substr(0, space)), std::string(line.substr(space + 1))};
}

} // namespace wsload

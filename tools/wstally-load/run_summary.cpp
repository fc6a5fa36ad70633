// Latencies are shown in milliseconds with three decimals; rates as whole numbers.
#include "run_summary.hpp"

#include <algorithm>
#include <cstdio>

namespace wsload {
namespace {

std::string format(const char* pattern, double value)
{
    char text[64];
    std::snprintf(text, sizeof text, pattern, value);
    return text;
}

std::string millis(std::uint64_t micros)
{
    return format("%.3f", static_cast<double>(micros) / 1000.0);
}

std::string jsonString(const std::string& text)
{
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\')
            out += std::string("\\") + c;
        else if (static_cast<unsigned char>(c) < 0x20)
            out += format("\\u%04x", static_cast<unsigned char>(c));
        else
            out += c;
    }
    return out + "\"";
}

const char* closeModeName(CloseMode mode)
{
    return mode == CloseMode::abort ? "abort" : "graceful";
}

} // namespace

std::string formatSummaryText(const RunResult& r)
{
    const WorkerReport& t = r.totals;
    const LatencyHistogram& latency = t.latency;
    std::string text = "wstally-load " + r.url + "\n";
    text += "  connections  " + std::to_string(r.peakHeld) + " of " + std::to_string(r.target) + " held at once" +
            (r.reached() ? "" : " (target not reached)") + ", " + std::to_string(r.procs) +
            (r.procs == 1 ? " process\n" : " processes\n");
    text += "  set-up       " + std::to_string(t.connected) + " opened in " + format("%.3f", r.secondsToReach) +
            " s (" + format("%.0f", r.setupRate()) + "/s)\n";
    text += "  handshake    p50 " + millis(latency.quantileMicros(0.5)) + " ms  p90 " +
            millis(latency.quantileMicros(0.9)) + " ms  p99 " + millis(latency.quantileMicros(0.99)) +
            " ms  max " + millis(latency.maxMicros()) + " ms\n";
    text += "  failures     " + std::to_string(t.failed()) + " (";
    for (FailureKind kind : allFailureKinds)
        text += std::string(kind == FailureKind::refused ? "" : ", ") + std::string(failureName(kind)) + " " +
                std::to_string(t.failures[static_cast<std::size_t>(kind)]);
    text += ")\n";
    text += "  held         " + format("%.3f", r.heldSeconds) + " s, " + std::to_string(t.dropped) + " dropped" +
            (r.interrupted ? ", interrupted\n" : "\n");
    text += "  closed       " + std::to_string(t.closed) + " (" + closeModeName(r.closeMode) + ") in " +
            format("%.3f", r.closeSeconds) + " s, " + std::to_string(t.closeTimeouts) + " without an echo\n";
    if (t.pingsSent + t.messagesSent > 0)
        text += "  traffic      " + std::to_string(t.pingsSent) + " pings, " + std::to_string(t.pongs) + " pongs, " +
                std::to_string(t.messagesSent) + " messages\n";
    if (r.watched)
        text += "  server count " + (r.serverCount ? std::to_string(*r.serverCount) : std::string("unknown")) + "\n";
    text += "  client RSS   " + format("%.1f", static_cast<double>(t.rssBytes) / (1024.0 * 1024.0)) +
            " MiB in the workers\n";
    return text;
}

std::string formatSummaryJson(const RunResult& r)
{
    const WorkerReport& t = r.totals;
    const LatencyHistogram& latency = t.latency;
    std::string json = "{\"url\":" + jsonString(r.url);
    json += ",\"target\":" + std::to_string(r.target);
    json += ",\"connections\":" + std::to_string(r.peakHeld);
    json += std::string(",\"reached\":") + (r.reached() ? "true" : "false");
    json += ",\"procs\":" + std::to_string(r.procs);
    json += ",\"opened\":" + std::to_string(t.connected);
    json += ",\"time_to_reach_s\":" + format("%.6f", r.secondsToReach);
    json += ",\"setup_rate\":" + format("%.1f", r.setupRate());
    json += ",\"latency_ms\":{\"p50\":" + millis(latency.quantileMicros(0.5)) +
            ",\"p90\":" + millis(latency.quantileMicros(0.9)) + ",\"p99\":" + millis(latency.quantileMicros(0.99)) +
            ",\"max\":" + millis(latency.maxMicros()) + "}";
    json += ",\"failures\":{";
    for (FailureKind kind : allFailureKinds)
        json += std::string(kind == FailureKind::refused ? "" : ",") + "\"" + std::string(failureKey(kind)) +
                "\":" + std::to_string(t.failures[static_cast<std::size_t>(kind)]);
    json += "},\"failed\":" + std::to_string(t.failed());
    json += ",\"dropped\":" + std::to_string(t.dropped);
    json += ",\"held_s\":" + format("%.3f", r.heldSeconds);
    json += std::string(",\"close\":{\"mode\":\"") + closeModeName(r.closeMode) +
            "\",\"closed\":" + std::to_string(t.closed) + ",\"timed_out\":" + std::to_string(t.closeTimeouts) +
            ",\"seconds\":" + format("%.3f", r.closeSeconds) + "}";
    json += ",\"pings_sent\":" + std::to_string(t.pingsSent) + ",\"pongs\":" + std::to_string(t.pongs) +
            ",\"messages_sent\":" + std::to_string(t.messagesSent);
    json += ",\"client_rss_bytes\":" + std::to_string(t.rssBytes);
    json += ",\"server_count\":" + (r.serverCount ? std::to_string(*r.serverCount) : std::string("null"));
    json += std::string(",\"interrupted\":") + (r.interrupted ? "true" : "false") + "}\n";
    return json;
}

std::string shortfallMessage(const RunResult& r, const std::vector<FailureDetail>& details)
{
    const std::string reached =
        std::to_string(r.peakHeld) + " of " + std::to_string(r.target) + " connections reached";
    if (r.interrupted && r.totals.failed() == 0)
        return "interrupted: " + reached;
    // The most frequent failure kind names the cause.
    const auto& failures = r.totals.failures;
    const auto worst = static_cast<std::size_t>(std::max_element(failures.begin(), failures.end()) - failures.begin());
    if (failures[worst] == 0)
        return r.totals.dropped > 0 ? "connections dropped while opening: " + reached : reached;
    const auto kind = static_cast<FailureKind>(worst);
    std::string cause = std::string(failureName(kind));
    if (kind == FailureKind::refused)
        cause = "connection refused";
    for (const FailureDetail& detail : details)
        if (detail.key == failureKey(kind)) {
            cause = kind == FailureKind::other ? detail.text : cause + ": " + detail.text;
            break;
        }
    return cause + " (" + reached + ", " + std::to_string(r.totals.failed()) + " failed)";
}

} // namespace wsload

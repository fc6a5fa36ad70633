// One line (or JSON object) a second: a timestamp, each server's count or how long it has
// been down, the total over the servers that are up and how many they are; each labelled
// with its whole URL, so that two paths on one host are told apart. Servers that are down
// are retried with back-off; one that is not a count endpoint (found by its answer, by
// silence after the upgrade, or silent still when watching ends) or whose TLS handshake
// fails is said so once on standard error and shown as "error".
#include "watch_command.hpp"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

#include "client/count_subscriber.hpp"
#include "metrics/metrics_page.hpp"
#include "metrics/metrics_server.hpp"
#include "results/json_output.hpp"
#include "workers/stop_signals.hpp"

namespace wsload {
namespace {

using Clock = CountSubscriber::Clock;
using Subscribers = std::vector<std::unique_ptr<CountSubscriber>>;

long long downSeconds(const CountSubscriber& subscriber, Clock::time_point now)
{
    return std::chrono::duration_cast<std::chrono::seconds>(now - subscriber.downSince()).count();
}

std::int64_t fleetTotal(const Subscribers& subscribers, std::size_t& up)
{
    std::int64_t total = 0;
    up = 0;
    for (const auto& subscriber : subscribers)
        if (subscriber->count()) {
            total += *subscriber->count();
            ++up;
        }
    return total;
}

std::string countsLine(const Subscribers& subscribers, Clock::time_point now)
{
    std::string line = utcTimestamp();
    for (const auto& subscriber : subscribers) {
        line += " " + subscriber->endpoint().url() + "=";
        if (subscriber->count())
            line += std::to_string(*subscriber->count());
        else if (subscriber->wrongUrl())
            line += "error";
        else
            line += "down(" + std::to_string(downSeconds(*subscriber, now)) + "s)";
    }
    std::size_t up = 0;
    const std::int64_t total = fleetTotal(subscribers, up);
    return line + " total=" + std::to_string(total) + " up=" + std::to_string(up) + "/" +
           std::to_string(subscribers.size()) + "\n";
}

std::string countsJson(const Subscribers& subscribers, Clock::time_point now)
{
    boost::json::array servers;
    for (const auto& subscriber : subscribers) {
        boost::json::object server;
        server["target"] = subscriber->endpoint().url();
        server["up"] = subscriber->up();
        if (subscriber->count()) {
            server["count"] = *subscriber->count();
        } else {
            server["down_s"] = downSeconds(*subscriber, now);
            server["error"] = subscriber->whyNoCount();
        }
        servers.push_back(std::move(server));
    }
    std::size_t up = 0;
    const std::int64_t total = fleetTotal(subscribers, up);
    boost::json::object line;
    line["time"] = utcTimestamp();
    line["total"] = total;
    line["up"] = up;
    line["servers"] = subscribers.size();
    line["counts"] = std::move(servers);
    return jsonText(line) + "\n";
}

// A wrong URL is said once, not every second.
void reportWrongUrls(const Subscribers& subscribers, std::vector<std::string>& reported)
{
    for (std::size_t i = 0; i < subscribers.size(); ++i) {
        const CountSubscriber& subscriber = *subscribers[i];
        if (subscriber.wrongUrl() && reported[i] != subscriber.lastError()) {
            reported[i] = subscriber.lastError();
            std::fprintf(stderr, "wstally-load: %s: %s\n", subscriber.endpoint().url().c_str(), reported[i].c_str());
        }
    }
}

// When watching ends: a count follows its upgrade at once, but may be a moment behind the
// 101 on the wire, so read for up to 200 ms before calling a silent subscription wrong.
void endWaitingForCounts(Subscribers& subscribers)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(200);
    auto awaiting = [&] {
        return std::any_of(subscribers.begin(), subscribers.end(), [](const auto& s) { return s->awaitingFirstCount(); });
    };
    while (awaiting() && Clock::now() < deadline) {
        std::vector<pollfd> entries;
        for (const auto& subscriber : subscribers)
            entries.push_back(subscriber->awaitingFirstCount() ? subscriber->pollEntry() : pollfd{-1, 0, 0});
        ::poll(entries.data(), entries.size(), 20);
        for (std::size_t i = 0; i < subscribers.size(); ++i)
            subscribers[i]->handle(entries[i].fd >= 0 ? entries[i].revents : 0);
    }
    for (auto& subscriber : subscribers)
        subscriber->endWaiting();
}

} // namespace

std::string watchMetrics(const Subscribers& subscribers)
{
    MetricsPage page;
    page.gauge("wstally_connections", "WebSocket connections a wstally server counts, from its /ws-count.");
    for (const auto& subscriber : subscribers)
        if (subscriber->count())
            page.sample({{"target", subscriber->endpoint().url()}}, static_cast<double>(*subscriber->count()));
    page.gauge("wstally_up", "1 while the server's count endpoint answers, else 0.");
    for (const auto& subscriber : subscribers)
        page.sample({{"target", subscriber->endpoint().url()}}, subscriber->up() ? 1 : 0);
    std::size_t up = 0;
    const std::int64_t total = fleetTotal(subscribers, up);
    page.gauge("wstally_fleet_connections", "The sum of wstally_connections over the servers that are up.")
        .sample({}, static_cast<double>(total));
    page.gauge("wstally_fleet_servers_up", "How many of the watched servers are up.").sample({}, static_cast<double>(up));
    return page.text();
}

int runWatch(const WatchOptions& options)
{
    installStopSignals();
    CountRequest request{nullptr, options.request};
    if (std::any_of(options.servers.begin(), options.servers.end(), [](const Endpoint& e) { return e.tls; })) {
        auto tls = TlsContext::create(options.tls);
        if (!tls) {
            std::fprintf(stderr, "wstally-load: %s\n", tls.error().c_str());
            return 3;
        }
        request.tls = *tls;
    }
    Subscribers subscribers;
    for (const Endpoint& server : options.servers) {
        auto resolved = resolveEndpoint(server);
        if (!resolved) {
            std::fprintf(stderr, "wstally-load: %s\n", resolved.error().c_str());
            return 3;
        }
        subscribers.push_back(std::make_unique<CountSubscriber>(*resolved, options.timeout, request));
    }
    std::unique_ptr<MetricsServer> metrics;
    if (options.metricsAddress) {
        auto server = MetricsServer::listen(*options.metricsAddress);
        if (!server) {
            std::fprintf(stderr, "wstally-load: %s\n", server.error().c_str());
            return 3;
        }
        metrics = std::move(*server);
    }
    const auto start = Clock::now();
    const auto end = options.duration ? start + *options.duration : Clock::time_point::max();
    auto nextPrint = start + std::chrono::seconds(1);
    std::vector<std::string> reported(subscribers.size());
    for (auto& subscriber : subscribers)
        subscriber->tick(start);
    // Ends at `end` or on a signal; each pass waits at most 50 ms.
    for (;;) {
        std::vector<pollfd> entries;
        for (const auto& subscriber : subscribers)
            entries.push_back(subscriber->pollEntry());
        const std::size_t metricsFirst = entries.size();
        if (metrics)
            metrics->addPollEntries(entries);
        const auto untilPrint = std::chrono::duration_cast<std::chrono::milliseconds>(nextPrint - Clock::now());
        ::poll(entries.data(), entries.size(), static_cast<int>(std::clamp<long long>(untilPrint.count(), 0, 50)));
        for (std::size_t i = 0; i < subscribers.size(); ++i)
            subscribers[i]->handle(entries[i].fd >= 0 ? entries[i].revents : 0);
        if (metrics)
            metrics->handle(entries, metricsFirst, [&] { return watchMetrics(subscribers); });
        const auto now = Clock::now();
        for (auto& subscriber : subscribers)
            subscriber->tick(now);
        const bool ending = now >= end || stopSignalCount() > 0;
        // Settled before the last line, so that it shows what the exit status says.
        if (ending)
            endWaitingForCounts(subscribers);
        reportWrongUrls(subscribers, reported);
        if (now >= nextPrint) {
            std::fputs((options.json ? countsJson(subscribers, now) : countsLine(subscribers, now)).c_str(), stdout);
            std::fflush(stdout);
            nextPrint += std::chrono::seconds(1);
        }
        if (ending)
            break;
    }
    const bool wrongUrl = std::any_of(subscribers.begin(), subscribers.end(), [](const auto& s) { return s->wrongUrl(); });
    return wrongUrl ? 1 : 0;
}

} // namespace wsload

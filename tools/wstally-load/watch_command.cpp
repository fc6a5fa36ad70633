// One poll() loop over all subscribers; a server lost later shows as "?" until it is back.
#include "watch_command.hpp"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

#include "count_subscriber.hpp"
#include "stop_signals.hpp"

namespace wsload {
namespace {

using Clock = CountSubscriber::Clock;

std::string countsLine(const std::vector<std::unique_ptr<CountSubscriber>>& subscribers)
{
    std::string line;
    std::int64_t total = 0;
    for (const auto& subscriber : subscribers) {
        const auto count = subscriber->count();
        line += subscriber->endpoint().hostPort() + "=" + (count ? std::to_string(*count) : "?") + " ";
        total += count.value_or(0);
    }
    return line + "total=" + std::to_string(total) + "\n";
}

} // namespace

int runWatch(const WatchOptions& options)
{
    installStopSignals();
    std::vector<std::unique_ptr<CountSubscriber>> subscribers;
    for (const Endpoint& server : options.servers)
        subscribers.push_back(std::make_unique<CountSubscriber>(server, options.timeout));

    const auto start = Clock::now();
    const auto end = options.duration ? start + *options.duration : Clock::time_point::max();
    auto nextPrint = start + std::chrono::seconds(1);
    for (auto& subscriber : subscribers)
        subscriber->tick(start);
    // Ends at `end` or on a signal; each pass waits at most 50 ms.
    for (;;) {
        std::vector<pollfd> entries;
        for (const auto& subscriber : subscribers)
            entries.push_back(subscriber->pollEntry());
        const auto untilPrint = std::chrono::duration_cast<std::chrono::milliseconds>(nextPrint - Clock::now());
        ::poll(entries.data(), entries.size(), static_cast<int>(std::clamp<long long>(untilPrint.count(), 0, 50)));
        for (std::size_t i = 0; i < subscribers.size(); ++i)
            subscribers[i]->handle(entries[i].fd >= 0 ? entries[i].revents : 0);
        const auto now = Clock::now();
        for (auto& subscriber : subscribers) {
            subscriber->tick(now);
            if (!subscriber->everCounted() && !subscriber->lastError().empty()) {
                std::fprintf(stderr, "wstally-load: cannot subscribe to %s: %s\n",
                             subscriber->endpoint().url().c_str(), subscriber->lastError().c_str());
                return 1;
            }
        }
        if (now >= nextPrint) {
            std::fputs(countsLine(subscribers).c_str(), stdout);
            std::fflush(stdout);
            nextPrint += std::chrono::seconds(1);
        }
        if (now >= end || stopSignalCount() > 0)
            return 0;
    }
}

} // namespace wsload

// The /metrics page and its server in-process: a load run's histogram buckets written as
// Prometheus' own clients write them, and the server answering on IPv4 and IPv6 loopback
// at a port the system chose.
#include <poll.h>

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "metrics/load_metrics.hpp"
#include "metrics/metrics_page.hpp"
#include "metrics/metrics_server.hpp"
#include "support/raw_client.hpp"
#include "support/server_process.hpp"

namespace {

using namespace std::chrono_literals;

// The `name_bucket{le="..."} value` lines of a page, in order, as (le, value) pairs.
std::vector<std::pair<std::string, std::string>> bucketLines(const std::string& page, const std::string& name)
{
    const std::string prefix = name + "_bucket{le=\"";
    std::vector<std::pair<std::string, std::string>> lines;
    for (std::size_t at = page.find(prefix); at != std::string::npos; at = page.find(prefix, at + 1)) {
        const std::size_t boundEnd = page.find("\"} ", at + prefix.size());
        const std::size_t lineEnd = page.find('\n', boundEnd);
        if (boundEnd == std::string::npos || lineEnd == std::string::npos)
            break;
        lines.emplace_back(page.substr(at + prefix.size(), boundEnd - at - prefix.size()),
                           page.substr(boundEnd + 3, lineEnd - boundEnd - 3));
    }
    return lines;
}

TEST(MetricsPageTest, HistogramBucketsAreWrittenAsPrometheusClientsWriteThem)
{
    wsload::WorkerReport total;
    // 50 us and 100 us at or below 100 us; 200 and 250 us at 250 us; 80 ms at 100 ms; 3 s at
    // 5 s; 20 s only in +Inf.
    for (std::uint64_t micros : {50, 100, 200, 250, 80'000, 3'000'000, 20'000'000})
        total.handshake.add(micros);
    const std::string page = wsload::loadMetrics(wsload::RunResult{}, total);

    const std::vector<std::pair<std::string, std::string>> expected = {
        {"0.0001", "2"}, {"0.00025", "4"}, {"0.0005", "4"}, {"0.001", "4"}, {"0.0025", "4"}, {"0.005", "4"},
        {"0.01", "4"},   {"0.025", "4"},   {"0.05", "4"},   {"0.1", "5"},   {"0.25", "5"},   {"0.5", "5"},
        {"1", "5"},      {"2.5", "5"},     {"5", "6"},      {"10", "6"},    {"+Inf", "7"}};
    EXPECT_EQ(bucketLines(page, "wstally_load_handshake_seconds"), expected) << page;
    EXPECT_NE(page.find("wstally_load_handshake_seconds_count 7\n"), std::string::npos) << page;
    EXPECT_NE(page.find("wstally_load_handshake_seconds_sum 23.0806\n"), std::string::npos) << page;
    const auto pingBuckets = bucketLines(page, "wstally_load_ping_seconds");
    ASSERT_EQ(pingBuckets.size(), expected.size()) << page;
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(pingBuckets[i], std::make_pair(expected[i].first, std::string("0")));
}

TEST(MetricsServerTest, ServesThePageOnLoopbackAtAPortTheSystemChose)
{
    struct Case {
        std::string listenHost; // as --metrics takes it
        std::string host;
        bool ipv6;
    };
    const Case cases[] = {{"127.0.0.1", "127.0.0.1", false}, {"[::1]", "::1", true}};
    const std::string page = wsload::MetricsPage().gauge("wstally_up", "Up.").sample({}, 1).text();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.listenHost);
        if (c.ipv6 && !testsupport::hasIPv6Loopback())
            continue;
        auto address = wsload::parseListenAddress(c.listenHost + ":0");
        ASSERT_TRUE(address) << address.error();
        auto server = wsload::MetricsServer::listen(*address);
        ASSERT_TRUE(server) << server.error();
        ASSERT_NE((*server)->port(), 0);

        auto client = testsupport::RawClient::connect((*server)->port(), c.host);
        client.send("GET /metrics HTTP/1.1\r\nHost: metrics\r\n\r\n");
        bool answered = false;
        // Passes of at most 20 ms until the page is asked for, 2 s at most.
        for (int pass = 0; pass < 100 && !answered; ++pass) {
            std::vector<pollfd> entries;
            (*server)->addPollEntries(entries);
            ::poll(entries.data(), entries.size(), 20);
            (*server)->handle(entries, 0, [&] {
                answered = true;
                return page;
            });
        }
        const auto response = client.readHttpResponse(false, 2s);
        EXPECT_EQ(response.status, 200);
        EXPECT_EQ(response.header("Content-Type"), std::string(wsload::metricsContentType));
        EXPECT_EQ(response.body, page);

        // The same address and port again: taken.
        const std::string takenAddress = c.listenHost + ":" + std::to_string((*server)->port());
        auto taken = wsload::parseListenAddress(takenAddress);
        ASSERT_TRUE(taken) << taken.error();
        const auto second = wsload::MetricsServer::listen(*taken);
        ASSERT_FALSE(second);
        EXPECT_EQ(second.error(), "cannot listen on " + takenAddress + " for --metrics: Address already in use");
    }
}

} // namespace

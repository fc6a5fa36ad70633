// Which URLs watch reads: the same count endpoint given twice is watched once and counted
// once, however it is spelled; two count endpoints on one host, told apart by their paths (a
// proxy routing by path), are two, labelled with their whole URLs in the line, the JSON and
// the Prometheus page.
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fixture_server.hpp"
#include "summary_json.hpp"
#include "support/raw_client.hpp"
#include "support/server_process.hpp"
#include "tool_process.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::RawClient;
using testsupport::ServerProcess;

struct SameUrlCase {
    const char* name;
    std::vector<std::string> urls; // "{base}" is ws://127.0.0.1:PORT
    int watched;                   // URLs watched
};

const SameUrlCase sameUrlCases[] = {
    {"given twice", {"{base}/ws-count", "{base}/ws-count"}, 1},
    {"with and without the path", {"{base}", "{base}/ws-count"}, 1},
    {"with the scheme in capitals", {"{base}/ws-count", "WS://127.0.0.1:{port}/ws-count"}, 1},
    // A query makes another URL of it, though the server is the same.
    {"three times besides another", {"{base}/ws-count", "{base}/ws-count?x=1", "{base}", "{base}/ws-count"}, 2},
};

TEST(WatchUrlsTest, TheSameUrlIsWatchedAndCountedOnce)
{
    ServerProcess server = ServerProcess::start();
    ASSERT_TRUE(server.running());
    std::vector<RawClient> held;
    for (int i = 0; i < 3; ++i) {
        held.push_back(RawClient::connect(server.port()));
        held.back().send(testsupport::upgradeRequest("/ws"));
        ASSERT_EQ(held.back().readHttpResponse().status, 101);
    }
    const std::string port = std::to_string(server.port());
    for (const SameUrlCase& c : sameUrlCases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args{"watch", "--json", "--for", "1100ms"};
        for (std::string url : c.urls) {
            for (const auto& [name, value] : {std::pair<std::string, std::string>{"{base}", "ws://127.0.0.1:" + port},
                                              std::pair<std::string, std::string>{"{port}", port}})
                if (auto at = url.find(name); at != std::string::npos)
                    url.replace(at, name.size(), value);
            args.push_back(url);
        }
        const auto run = tooltest::runTool(args);
        ASSERT_FALSE(run.timedOut);
        EXPECT_EQ(run.status, 0) << run.err;
        const auto json = tooltest::parseJson(run.out);
        EXPECT_EQ(tooltest::jsonNumberAt(json, "servers"), c.watched) << run.out;
        EXPECT_EQ(tooltest::jsonNumberAt(json, "total"), 3 * c.watched) << run.out;
        EXPECT_EQ(tooltest::jsonNumberAt(json, "up"), c.watched) << run.out;
    }
}

// GET /metrics from 127.0.0.1:port; the body, empty when it cannot be had.
std::string scrape(std::uint16_t port)
{
    auto client = RawClient::tryConnect(port);
    if (!client)
        return {};
    client->send("GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    return client->readHttpResponse(false, 5s).body;
}

TEST(WatchUrlsTest, TwoPathsOnOneHostAreToldApart)
{
    // A proxy that routes /eu/ and /us/ to two regions' count endpoints.
    tooltest::FixtureServer proxy({[](const std::string& accept, const std::string& request) {
                                       const bool eu = request.starts_with("GET /eu/ws-count ");
                                       return tooltest::switchingProtocols(accept) +
                                              (eu ? "\x81\x0c{\"count\":3}\n" : "\x81\x0c{\"count\":5}\n");
                                   },
                                   {}, false});
    const std::string eu = proxy.url("/eu/ws-count");
    const std::string us = proxy.url("/us/ws-count");
    const std::uint16_t metricsPort = testsupport::pickFreePort();
    auto watch = tooltest::ToolProcess::start(
        {"watch", "--for", "1100ms", "--metrics", "127.0.0.1:" + std::to_string(metricsPort), eu, us});
    ASSERT_TRUE(testsupport::waitAccepting(metricsPort, 5s));
    std::string page;
    // Until both counts are in, at most 1 s.
    for (int attempt = 0; attempt < 20 && page.find("wstally_fleet_connections 8\n") == std::string::npos; ++attempt) {
        std::this_thread::sleep_for(50ms);
        page = scrape(metricsPort);
    }
    for (const std::string& line : {"wstally_connections{target=\"" + eu + "\"} 3\n",
                                    "wstally_connections{target=\"" + us + "\"} 5\n", "wstally_up{target=\"" + eu + "\"} 1\n",
                                    "wstally_up{target=\"" + us + "\"} 1\n", std::string("wstally_fleet_connections 8\n")})
        EXPECT_NE(page.find(line), std::string::npos) << line << " in\n" << page;
    const auto run = watch.wait(10s);
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(run.out.ends_with(" " + eu + "=3 " + us + "=5 total=8 up=2/2\n")) << run.out;

    const auto json = tooltest::runTool({"watch", "--json", "--for", "1100ms", eu, us});
    const auto object = tooltest::parseJson(json.out);
    const auto* counts = tooltest::jsonAt(object, "counts");
    ASSERT_TRUE(counts != nullptr && counts->is_array() && counts->as_array().size() == 2) << json.out;
    EXPECT_EQ(counts->as_array()[0].as_object().at("target").as_string(), eu);
    EXPECT_EQ(counts->as_array()[1].as_object().at("target").as_string(), us);
    EXPECT_EQ(tooltest::jsonNumberAt(counts->as_array()[1], "count"), 5) << json.out;
}

} // namespace

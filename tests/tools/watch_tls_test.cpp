// watch over wss://, through the TLS-terminating relay as through a proxy with a test
// certificate: counts read when the certificate checks out against --ca (or unchecked with
// --insecure), an error worded as a load run words it when it does not; -H headers reach
// the count endpoint.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "case_name.hpp"
#include "count_reader.hpp"
#include "fixture_server.hpp"
#include "support/raw_client.hpp"
#include "support/server_process.hpp"
#include "tls_relay_process.hpp"
#include "tool_process.hpp"

namespace {

using testsupport::RawClient;
using testsupport::ServerProcess;

struct WatchTlsCase {
    const char* name;
    const char* san;                  // the relay certificate's names
    std::vector<std::string> options; // "{ca}" becomes the certificate's path
    const char* host;
    int status;
    const char* shown;    // the count's place in the last line: "=3" or "=error"
    const char* complaint; // on standard error; "" for none
};

const WatchTlsCase watchTlsCases[] = {
    {"trusted through --ca", "IP:127.0.0.1,DNS:localhost", {"--ca", "{ca}"}, "127.0.0.1", 0, "=3", ""},
    {"trusted by host name", "IP:127.0.0.1,DNS:localhost", {"--ca", "{ca}"}, "localhost", 0, "=3", ""},
    {"unchecked with --insecure", "DNS:other.test", {"--insecure"}, "127.0.0.1", 0, "=3", ""},
    {"untrusted certificate", "IP:127.0.0.1,DNS:localhost", {}, "127.0.0.1", 1, "=error",
     "TLS handshake with 127.0.0.1:{port}: certificate verify failed"},
    {"certificate for another address", "DNS:other.test", {"--ca", "{ca}"}, "127.0.0.1", 1, "=error",
     "TLS handshake with 127.0.0.1:{port}: certificate verify failed: IP address mismatch"},
    {"certificate for another name", "IP:127.0.0.1,DNS:other.test", {"--ca", "{ca}"}, "localhost", 1, "=error",
     "TLS handshake with localhost:{port}: certificate verify failed: hostname mismatch"},
};

void PrintTo(const WatchTlsCase& c, std::ostream* out)
{
    *out << c.name;
}

class WatchTlsTest : public ::testing::TestWithParam<WatchTlsCase> {};

TEST_P(WatchTlsTest, CountsOverTlsWhenTheCertificateChecksOut)
{
    const WatchTlsCase& c = GetParam();
    ServerProcess server = ServerProcess::start();
    ASSERT_TRUE(server.running());
    auto held = tooltest::openWebSockets(server.port(), 3);
    tooltest::TlsRelay relay(server.port(), c.san);
    std::vector<std::string> args{"watch", "--for", "1100ms"};
    for (const std::string& option : c.options)
        args.push_back(option == "{ca}" ? relay.certPath() : option);
    const std::string url = relay.url(c.host, "/ws-count");
    args.push_back(url);
    const auto run = tooltest::runTool(args);
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_TRUE(run.out.ends_with(" " + url + c.shown + (c.status == 0 ? " total=3 up=1/1\n" : " total=0 up=0/1\n")))
        << run.out;
    std::string complaint = c.complaint;
    if (auto at = complaint.find("{port}"); at != std::string::npos)
        complaint.replace(at, 6, std::to_string(relay.port()));
    if (complaint.empty()) {
        EXPECT_EQ(run.err, "");
    } else {
        EXPECT_TRUE(run.err.starts_with("wstally-load: " + url + ": " + complaint)) << run.err;
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << "said once: " << run.err;
    }
}

INSTANTIATE_TEST_SUITE_P(Certificates, WatchTlsTest, ::testing::ValuesIn(watchTlsCases),
                         [](const auto& info) { return tooltest::caseName(info.param.name); });

// A count endpoint behind a proxy that wants a token and routes by Host: both come through.
TEST(WatchHeaderTest, HeadersReachTheCountEndpointOverTls)
{
    tooltest::FixtureServer counter({[](const std::string& accept, const std::string&) {
                                         return tooltest::switchingProtocols(accept) + "\x81\x0c{\"count\":7}\n";
                                     },
                                     {}, false});
    tooltest::TlsRelay relay(counter.port(), "IP:127.0.0.1");
    const std::string url = relay.url("127.0.0.1", "/ws-count");
    const auto run = tooltest::runTool({"watch", "--for", "1100ms", "--ca", relay.certPath(), "-H",
                                        "Authorization: Bearer fleet", "--header", "Host: counts.test", url});
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(run.out.ends_with(" " + url + "=7 total=7 up=1/1\n")) << run.out;
    const auto requests = counter.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_TRUE(requests[0].starts_with("GET /ws-count HTTP/1.1\r\n")) << requests[0];
    EXPECT_NE(requests[0].find("\r\nAuthorization: Bearer fleet\r\n"), std::string::npos) << requests[0];
    EXPECT_NE(requests[0].find("\r\nHost: counts.test\r\n"), std::string::npos) << requests[0];
    EXPECT_EQ(requests[0].find("Host: 127.0.0.1"), std::string::npos) << requests[0];
}

} // namespace

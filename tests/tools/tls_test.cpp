// wss:// through a TLS-terminating relay in front of a real wstally: the server counts the
// connections held over TLS and they close with an echo; certificates are checked against
// --ca (or not, with --insecure), and each way of failing verification is a "tls" failure;
// wss:// aimed at a plain port says so.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "case_name.hpp"
#include "count_reader.hpp"
#include "summary_json.hpp"
#include "support/server_process.hpp"
#include "tls_relay_process.hpp"
#include "tool_process.hpp"

namespace {

using namespace std::chrono_literals;
using tooltest::jsonNumberAt;
using tooltest::TlsRelay;

struct TlsCase {
    const char* name;
    const char* san;                  // the relay certificate's names
    std::vector<std::string> options; // "{ca}" becomes the certificate's path
    const char* host;
    int opened;
    const char* error; // on standard error when nothing opened
};

const TlsCase tlsCases[] = {
    {"trusted through --ca", "IP:127.0.0.1,DNS:localhost", {"--ca", "{ca}"}, "127.0.0.1", 60, ""},
    {"trusted by host name", "IP:127.0.0.1,DNS:localhost", {"--ca", "{ca}"}, "localhost", 60, ""},
    {"unchecked with --insecure", "DNS:other.test", {"--insecure"}, "127.0.0.1", 60, ""},
    {"untrusted certificate", "IP:127.0.0.1,DNS:localhost", {}, "127.0.0.1", 0,
     "tls: TLS handshake with 127.0.0.1:"},
    {"certificate for another address", "DNS:other.test", {"--ca", "{ca}"}, "127.0.0.1", 0,
     "IP address mismatch"},
    {"certificate for another name", "IP:127.0.0.1,DNS:other.test", {"--ca", "{ca}"}, "localhost", 0,
     "hostname mismatch"},
};

void PrintTo(const TlsCase& c, std::ostream* out)
{
    *out << c.name;
}

class TlsTest : public ::testing::TestWithParam<TlsCase> {};

TEST_P(TlsTest, ConnectionsAreHeldOverTlsWhenTheCertificateChecksOut)
{
    const TlsCase& c = GetParam();
    testsupport::ServerProcess server = testsupport::ServerProcess::start();
    ASSERT_TRUE(server.running());
    TlsRelay relay(server.port(), c.san);
    tooltest::CountReader counts(server.port());
    std::vector<std::string> args;
    for (const std::string& option : c.options)
        args.push_back(option == "{ca}" ? relay.certPath() : option);
    // Held two seconds: the server's count comes once a second, slowly under the sanitizers.
    args.insert(args.end(), {"--connections", "60", "--procs", "2", "--hold", "2s", "--ping-interval", "200ms", "--json",
                             relay.url(c.host)});
    tooltest::ToolProcess tool = tooltest::ToolProcess::start(args);
    if (c.opened > 0) {
        EXPECT_EQ(counts.waitFor(c.opened, 10s), c.opened);
    }
    const auto run = tool.wait(20s);
    ASSERT_FALSE(run.timedOut);
    const auto json = tooltest::parseJson(run.out);
    EXPECT_EQ(jsonNumberAt(json, "opened"), c.opened) << run.err;
    if (c.opened > 0) {
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(jsonNumberAt(json, "close.echo"), c.opened) << run.out;
        EXPECT_GE(jsonNumberAt(json, "pongs").value_or(0), c.opened);
        EXPECT_EQ(counts.waitFor(0, 5s), 0);
    } else {
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(jsonNumberAt(json, "failures.tls"), 60) << run.out;
        EXPECT_NE(run.err.find(c.error), std::string::npos) << run.err;
    }
}

INSTANTIATE_TEST_SUITE_P(Certificates, TlsTest, ::testing::ValuesIn(tlsCases),
                         [](const auto& info) { return tooltest::caseName(info.param.name); });

// One run over a ws:// and a wss:// URL: TLS for the one, plain for the other (it used to try
// TLS on both, and every ws:// connection failed its "handshake").
TEST(TlsMixed, PlainAndTlsTargetsInOneRunEachSpeakTheirOwn)
{
    testsupport::ServerProcess server = testsupport::ServerProcess::start();
    ASSERT_TRUE(server.running());
    TlsRelay relay(server.port(), "IP:127.0.0.1");
    tooltest::CountReader counts(server.port());
    const std::string plain = "ws://127.0.0.1:" + std::to_string(server.port()) + "/ws";
    tooltest::ToolProcess tool = tooltest::ToolProcess::start(
        {"--ca", relay.certPath(), "--connections", "60", "--procs", "2", "--hold", "2s", "--json", plain, relay.url()});
    EXPECT_EQ(counts.waitFor(60, 10s), 60);
    const auto run = tool.wait(20s);
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.status, 0) << run.err;
    const auto json = tooltest::parseJson(run.out);
    EXPECT_EQ(jsonNumberAt(json, "opened"), 60) << run.err;
    EXPECT_EQ(jsonNumberAt(json, "failures.tls"), 0) << run.out;
}

// wss:// at wstally's own plain port: it answers the ClientHello in HTTP, which OpenSSL
// calls a "wrong version number"; the user is told what that means, checked or not.
TEST(TlsPlainPort, WssToAPlainPortSaysTheServerDidNotAnswerInTls)
{
    testsupport::ServerProcess server = testsupport::ServerProcess::start();
    ASSERT_TRUE(server.running());
    const std::string hostPort = "127.0.0.1:" + std::to_string(server.port());
    const std::vector<std::string> checks[] = {{}, {"--insecure"}};
    for (const auto& check : checks) {
        SCOPED_TRACE(check.empty() ? "verified" : "unverified");
        std::vector<std::string> args = check;
        args.insert(args.end(), {"--connections", "20", "--json", "wss://" + hostPort + "/ws"});
        const auto run = tooltest::runTool(args, 20s);
        ASSERT_FALSE(run.timedOut);
        EXPECT_EQ(run.status, 1) << run.err;
        EXPECT_EQ(jsonNumberAt(tooltest::parseJson(run.out), "failures.tls"), 20) << run.out;
        EXPECT_NE(run.err.find("tls: TLS handshake with " + hostPort + ": the server did not answer in TLS (is it plain ws://?)\n"),
                  std::string::npos)
            << run.err;
    }
}

} // namespace

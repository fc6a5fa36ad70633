// What a user gets for bad input: one line on standard error naming the problem, status 2
// for usage errors, 3 for runs that cannot be made and 1 for runs that fail; and the usage
// text for --help.

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "case_name.hpp"
#include "support/loopback_listener.hpp"
#include "support/server_process.hpp"
#include "tool_process.hpp"

namespace {

using testsupport::ServerProcess;

// Runs the tool as a child process with one argument list per case and checks what its user sees:
// the exit status together with standard error for bad input, or standard output for help and
// version. Ports are known only at run time, so the bad-input table names them by placeholders,
// which the test replaces in the arguments before the run and in the expected message after it.
// The help and version tests need no server.
struct BadInput {
    const char* name;
    // "{port}": a running server, "{closed}": nobody listening, "{silent}": a listener that
    // never answers
    std::vector<std::string> args;
    // The line between 2 and 3 is finer than bad text against a failed start: a report path that
    // cannot be written gives 2, while a CA file that cannot be loaded gives 3. Status 1 needs a
    // run that took place, such as one whose connections were refused.
    int status;
    // Matched as a part of the output, so a row may stop before a detail it leaves open. A row
    // ending in "\n" also fixes where the message ends: with one line allowed, nothing may follow
    // it.
    const char* message; // found in the one line on standard error, placeholders replaced
};

// Rows for usage errors mostly point at the running server too, so that a tool which overlooked
// the mistake would get a connection and not fail for another reason. The "metrics address in use"
// row uses the same port differently: the server already holds it, so the tool's own listener
// cannot bind there. Row names become test names with everything but letters and digits removed,
// so two names that differ only in punctuation or spaces would clash.
const BadInput badInputs[] = {
    {"http scheme", {"http://127.0.0.1:{port}/ws"}, 2, "not a ws:// or wss:// URL: \"http://127.0.0.1:"},
    {"host that does not resolve", {"ws://no-such-host.invalid:{port}/ws"}, 3, "cannot resolve host \"no-such-host.invalid\""},
    {"worker option is not for users", {"--worker", "ws://127.0.0.1:{port}/ws"}, 2, "unknown option \"--worker\""},
    {"tls option on a plain URL", {"--insecure", "ws://127.0.0.1:{port}/ws"}, 2, "--insecure applies to wss:// URLs only"},
    {"missing CA file", {"--ca", "/nonexistent/ca.pem", "wss://127.0.0.1:{port}/ws"}, 3,
     "cannot load trusted certificates from /nonexistent/ca.pem"},
    {"unknown threshold metric", {"--threshold", "drops<5", "ws://127.0.0.1:{port}/ws"}, 2, "unknown metric \"drops\""},
    {"threshold without operator", {"--threshold", "dropped 5", "ws://127.0.0.1:{port}/ws"}, 2,
     "want METRIC OP VALUE"},
    {"threshold with a bad number", {"--threshold", "dropped<=ten", "ws://127.0.0.1:{port}/ws"}, 2,
     "invalid number in --threshold"},
    {"percent on a latency", {"--threshold", "handshake_p99<5%", "ws://127.0.0.1:{port}/ws"}, 2,
     "unit \"%\" does not apply to handshake_p99, which takes ms or s"},
    {"time unit on a count", {"--threshold", "dropped<5ms", "ws://127.0.0.1:{port}/ws"}, 2,
     "unit \"ms\" does not apply to dropped"},
    {"stages with connections", {"--stages", "1s:10", "--connections", "5", "ws://127.0.0.1:{port}/ws"}, 2,
     "--stages sets the whole load"},
    {"stage without level", {"--stages", "1s:10,2s", "ws://127.0.0.1:{port}/ws"}, 2, "invalid stage \"2s\""},
    {"stages never open", {"--stages", "1s:0", "ws://127.0.0.1:{port}/ws"}, 2, "never asks for an open connection"},
    {"header without colon", {"-H", "X-Test", "ws://127.0.0.1:{port}/ws"}, 2, "invalid header \"X-Test\""},
    {"header the handshake sets", {"-H", "Sec-WebSocket-Key: x", "ws://127.0.0.1:{port}/ws"}, 2,
     "-H cannot set Sec-WebSocket-Key"},
    {"report in a missing directory", {"--report", "/nonexistent/dir/r.html", "ws://127.0.0.1:{port}/ws"}, 2,
     "cannot write report /nonexistent/dir/r.html"},
    {"merge without files", {"merge", "--json"}, 2, "merge needs at least one file"},
    {"merge of a file that is not a summary", {"merge", "/proc/self/status"}, 3, "not a wstally-load --json summary"},
    {"merge of a file that cannot be read", {"merge", "/nonexistent/run.json"}, 3, "cannot read /nonexistent/run.json"},
    {"port out of range", {"ws://127.0.0.1:70000/ws"}, 2, "bad port \"70000\""},
    {"port not a number", {"ws://127.0.0.1:http/ws"}, 2, "bad port \"http\""},
    {"missing host", {"ws://:{port}/ws"}, 2, "missing host in URL"},
    {"user information", {"ws://user:secret@127.0.0.1:{port}/ws"}, 2, "user information is not supported in URL"},
    {"empty port", {"ws://127.0.0.1:/ws"}, 2, "bad port \"\" in URL \"ws://127.0.0.1:/ws\" (1-65535)"},
    {"port past 64 bits", {"ws://127.0.0.1:99999999999999999999/ws"}, 2, "bad port \"99999999999999999999\""},
    {"zone of no interface", {"ws://[::1%25no-such-if]:{port}/ws"}, 2, "no network interface \"no-such-if\" for the zone"},
    {"space in the path", {"ws://127.0.0.1:{port}/a b"}, 2, "character \" \" must be percent-encoded as %20"},
    {"upper-case WSS at a plain port", {"--connections", "3", "WSS://127.0.0.1:{port}/ws"}, 1,
     "tls: TLS handshake with 127.0.0.1:{port}: the server did not answer in TLS (is it plain ws://?)"},
    {"missing URL", {"--connections", "5"}, 2, "missing URL"},
    {"unknown option", {"--bogus", "ws://127.0.0.1:{port}/ws"}, 2, "unknown option \"--bogus\" (see --help)\n"},
    {"option a letter short", {"--stage", "10s:100", "ws://127.0.0.1:{port}/ws"}, 2,
     "unknown option \"--stage\": did you mean --stages? (see --help)\n"},
    {"option cut short", {"--conn=5", "ws://127.0.0.1:{port}/ws"}, 2,
     "unknown option \"--conn=5\": did you mean --connections? (see --help)\n"},
    {"watch option with letters swapped", {"watch", "--fro", "1s", "ws://127.0.0.1:{port}/ws-count"}, 2,
     "unknown option \"--fro\" for watch: did you mean --for? (see --help)\n"},
    {"merge option a letter long", {"merge", "--thresholds", "dropped<1", "run.json"}, 2,
     "unknown option \"--thresholds\" for merge: did you mean --threshold? (see --help)\n"},
    {"another tool's percentile", {"--threshold", "p(99)<50", "ws://127.0.0.1:{port}/ws"}, 2,
     "unknown metric \"p(99)\" in --threshold \"p(99)<50\": did you mean handshake_p99? (see --help)\n"},
    {"option without value", {"ws://127.0.0.1:{port}/ws", "--connections"}, 2, "option --connections needs a value"},
    {"count not a number", {"--connections", "many", "ws://127.0.0.1:{port}/ws"}, 2,
     "invalid value \"many\" for --connections"},
    {"duration without unit", {"--hold", "5", "ws://127.0.0.1:{port}/ws"}, 2, "invalid value \"5\" for --hold"},
    {"unknown close mode", {"--close", "slam", "ws://127.0.0.1:{port}/ws"}, 2, "invalid value \"slam\" for --close"},
    {"bad source", {"--source", "127.0.0.300", "ws://127.0.0.1:{port}/ws"}, 2, "bad source address"},
    {"refused connection", {"--connections", "20", "ws://127.0.0.1:{closed}/ws"}, 1, "connection refused"},
    {"path without WebSocket", {"--connections", "5", "ws://127.0.0.1:{port}/"}, 1,
     "bad handshake: server answered \"HTTP/1.1 200 OK\""},
    {"path not found", {"--connections", "5", "ws://127.0.0.1:{port}/x"}, 1,
     "bad handshake: server answered \"HTTP/1.1 404 Not Found\", not 101 Switching Protocols\n"},
    {"URL without a path", {"--connections", "5", "WS://127.0.0.1:{port}"}, 1,
     "bad handshake: server answered \"HTTP/1.1 200 OK\", not 101 Switching Protocols (the URL has no path: for "
     "wstally, ws://127.0.0.1:{port}/ws)\n"},
    {"silent server", {"--connections", "3", "--timeout", "300ms", "ws://127.0.0.1:{silent}/ws"}, 1,
     "timeout: no handshake response from 127.0.0.1:"},
    {"watch a host that does not resolve", {"watch", "--for", "1s", "ws://no-such-host.invalid/ws-count"}, 3,
     "cannot resolve host"},
    {"watch with a metrics address in use", {"watch", "--for", "1s", "--metrics", "127.0.0.1:{port}", "ws://127.0.0.1:{port}"},
     3, "cannot listen on 127.0.0.1:{port} for --metrics: Address already in use"},
    {"spread without a weight per URL", {"--spread", "1,2", "ws://127.0.0.1:{port}/ws"}, 2, "--spread has 2 weights for 1 URLs"},
    {"spread weight of zero", {"--spread", "0", "ws://127.0.0.1:{port}/ws"}, 2, "invalid value \"0\" for --spread"},
    {"metrics address without port", {"--metrics", "127.0.0.1", "ws://127.0.0.1:{port}/ws"}, 2, "invalid --metrics address"},
    {"metrics address by name", {"watch", "--metrics", "localhost:9464", "ws://127.0.0.1:{port}/ws-count"}, 2,
     "the host must be an IP address"},
    {"watch without URL", {"watch", "--for", "1s"}, 2, "watch needs at least one URL"},
    {"watch with a TLS option on plain URLs", {"watch", "--insecure", "ws://127.0.0.1:{port}/ws-count"}, 2,
     "--insecure applies to wss:// URLs only"},
    {"watch with a missing CA file", {"watch", "--for", "1s", "--ca", "/nonexistent/ca.pem", "wss://127.0.0.1:{port}/ws-count"},
     3, "cannot load trusted certificates from /nonexistent/ca.pem"},
    {"watch with a header the handshake sets", {"watch", "-H", "Upgrade: x", "ws://127.0.0.1:{port}/ws-count"}, 2,
     "-H cannot set Upgrade"},
    {"count URL after a plain --watch", {"--watch", "ws://127.0.0.1:{port}/ws-count", "ws://127.0.0.1:{port}/ws"}, 2,
     "--watch takes count URLs after \"=\": --watch=ws://127.0.0.1:"},
    {"count URL that is not ws", {"--watch=http://127.0.0.1:{port}/ws-count", "ws://127.0.0.1:{port}/ws"}, 2,
     "not a ws:// or wss:// URL: \"http://127.0.0.1:"},
    {"CA for plain targets and count URLs", {"--ca", "x.pem", "--watch=ws://127.0.0.1:{port}", "ws://127.0.0.1:{port}/ws"}, 2,
     "--ca applies to wss:// URLs only"},
    {"count URL host that does not resolve", {"--watch=ws://no-such-host.invalid/ws-count", "ws://127.0.0.1:{port}/ws"}, 3,
     "cannot resolve host \"no-such-host.invalid\""},
    {"metrics linger without unit", {"--metrics-linger", "5", "ws://127.0.0.1:{port}/ws"}, 2,
     "invalid value \"5\" for --metrics-linger"},
};

// Keeps failure output to the row's name; GoogleTest would otherwise dump the bytes of the struct,
// pointers included.
void PrintTo(const BadInput& c, std::ostream* out)
{
    *out << c.name;
}

class BadInputTest : public ::testing::TestWithParam<BadInput> {};

TEST_P(BadInputTest, ExplainsInOneLineAndFails)
{
    // Static, so the rows run in one process share a single server, started by the first of them
    // and ended at process exit. The rows must therefore not change it in a way that a later row
    // would notice.
    static ServerProcess server = ServerProcess::start();
    // Checked in each row: with no server, the rows expecting a usage error could still pass,
    // while those expecting an HTTP answer would fail misleadingly.
    ASSERT_TRUE(server.running());
    const std::string port = std::to_string(server.port());
    // Listens (the kernel completes connections) but never accepts or answers.
    testsupport::LoopbackListener silent;
    // Built anew for each row, because the silent listener and the free port belong to this row
    // alone. The listener has to stay in scope until the tool has ended; otherwise its port would
    // refuse connections and the "timeout" row would see "connection refused".
    const std::pair<std::string, std::string> placeholders[] = {
        {"{port}", port},
        {"{closed}", std::to_string(testsupport::pickFreePort())},
        {"{silent}", std::to_string(silent.port())}};
    // A copy, since GetParam() gives a const reference to the row.
    std::vector<std::string> args = GetParam().args;
    for (std::string& arg : args)
        for (const auto& [name, value] : placeholders)
            if (auto at = arg.find(name); at != std::string::npos)
                arg.replace(at, name.size(), value);
    // The limit has to cover the slowest row. The silent server's row sets its own --timeout of
    // 300 ms, and the watch rows that name a duration ask for 1 s.
    const auto run = tooltest::runTool(args, std::chrono::seconds(10));
    // Comes first because the status and output of a run cut off by the limit would say nothing
    // about the input.
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.status, GetParam().status) << run.err;
    // Fixes the start of the output, so the tool's name must lead the line whichever part of the
    // tool found the problem.
    EXPECT_TRUE(run.err.starts_with("wstally-load: ")) << run.err;
    std::string message = GetParam().message;
    for (const auto& [name, value] : placeholders)
        if (auto at = message.find(name); at != std::string::npos)
            message.replace(at, name.size(), value);
    EXPECT_NE(run.err.find(message), std::string::npos) << run.err;
    // Exactly one newline rules out an empty output, a missing line end and repeated messages. The
    // refused-connection row shows the point: 20 connections fail, yet the user gets one line.
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
}

// The generator turns a row's name into the test's suffix, such as "MissingUrl" style names: "path
// not found" gives "PathNotFound", which can be used in a test filter.
INSTANTIATE_TEST_SUITE_P(Inputs, BadInputTest, ::testing::ValuesIn(badInputs),
                         [](const auto& info) { return tooltest::caseName(info.param.name); });

// One request for help with the texts it must and must not contain, so that each command's help is
// checked both for completeness and for keeping out the other commands' options.
struct HelpCase {
    const char* name;
    std::vector<std::string> args;
    // Compared with the very start of standard output, so nothing may be printed before it.
    const char* usage; // how the text begins
    std::vector<std::string> shown;
    std::vector<std::string> leftOut;
};

// Spacing in these texts is significant. "--watch " with its space finds the plain option, not
// "--watch=URL", and "  load run  0" finds a line of the exit status list. "Exit status:\n  watch
// 0" goes further: the command's own line must directly follow the heading, with no other
// command's line between. A change to the column widths of the help needs the same change here.
const HelpCase helpCases[] = {
    {"the whole text", {"--help"}, "Usage: wstally-load [options] ws://HOST:PORT/PATH",
     {"--connections N", "--rate R", "--inflight K", "--hold DURATION", "--stages LIST", "--close MODE",
      "--close-timeout D", "--ping-interval D", "--send-interval D", "--message-size BYTES", "--source LIST",
      "--procs auto|K", "--timeout DURATION", "-H, --header", "--origin ORIGIN", "--subprotocol NAME", "--insecure",
      "--ca FILE", "--threshold", "--watch ", "--watch=URL[,URL...]", "--json", "--json-lines FILE",
      "--report FILE.html", "--metrics-linger D", "--version", "wstally-load watch", "--for DURATION",
      "wstally-load merge", "_failed_total{target,kind}", "handshake_p99", "gave_up", "setup_rate", "  load run  0",
      "  watch     0", "  merge     0"},
     {"--worker"}},
    {"watch's own", {"watch", "--help"}, "Usage: wstally-load watch [options] ws://HOST:PORT/ws-count",
     {"--for DURATION", "--timeout DURATION", "--json", "--metrics ADDR", "-H, --header", "--insecure", "--ca FILE",
      "watched once", "Exit status:\n  watch     0"},
     {"--connections", "--watch", "merge:", "  load run  0", "  merge     0"}},
    {"merge's own", {"merge", "-h"}, "Usage: wstally-load merge [options] RUN.json",
     {"--json, --report FILE.html, --threshold T", "given twice", "Exit status:\n  merge     0"},
     {"--connections", "--for DURATION", "watch:", "  load run  0", "  watch     0"}},
};

TEST(HelpTest, ShowsTheOptionsOfTheCommandAsked)
{
    // The checks inside do not stop the test, so one run reports the missing and surplus texts of
    // all three commands.
    for (const HelpCase& c : helpCases) {
        SCOPED_TRACE(c.name);
        // Asking for help is not an error: the status is 0 and the text is looked for on standard
        // output, not on standard error as in the bad-input rows.
        const auto run = tooltest::runTool(c.args);
        EXPECT_EQ(run.status, 0);
        EXPECT_TRUE(run.out.starts_with(c.usage)) << run.out;
        for (const std::string& text : c.shown)
            EXPECT_NE(run.out.find(text), std::string::npos) << text;
        // The reverse search: any hit is a failure. A short text here forbids a lot, as "--watch"
        // also matches every longer option that begins with it.
        for (const std::string& text : c.leftOut)
            EXPECT_EQ(run.out.find(text), std::string::npos) << text;
    }
}

TEST(VersionTest, PrintsTheVersionOnOneLine)
{
    const auto run = tooltest::runTool({"--version"});
    EXPECT_EQ(run.status, 0);
    // The number itself is left open, so a new version needs no change here.
    EXPECT_TRUE(run.out.starts_with("wstally-load ") && run.out.ends_with("\n")) << run.out;
    // Together with the line end checked above, a count of one means that the sole newline is the
    // last character.
    EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 1) << run.out;
}

} // namespace

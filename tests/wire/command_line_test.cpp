// The command line as a user meets it: help and error texts with their exit statuses, the
// stamped start-up line naming the address as parsed, and failures to listen (status 1).

#include <ctime>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/loopback_listener.hpp"
#include "support/server_process.hpp"

namespace {

using testsupport::runToExit;
using testsupport::serverBinary;

// The exact block that the help and error cases expect on stderr, compared byte for byte. It opens
// with the path from serverBinary(), so the program must name itself as it was started. Each
// description line is indented by four spaces and a tab.
std::string usageText()
{
    return "Usage of " + serverBinary() +
           ":\n"
           "  -host string\n"
           "    \tIP address to bind (default \"0.0.0.0\")\n"
           "  -port int\n"
           "    \tPort to listen on (default 8080)\n";
}

// Labels a case in failure output. The brackets keep argument borders visible: {"-port", "9000"}
// becomes "[-port] [9000] ", while an empty list gives an empty label.
std::string joined(const std::vector<std::string>& args)
{
    std::string text;
    for (const auto& arg : args)
        text += "[" + arg + "] ";
    return text;
}

// Log records: each "YYYY/MM/DD HH:MM:SS message" and a line feed.
const std::regex recordPattern(R"((\d{4})/(\d{2})/(\d{2}) (\d{2}):(\d{2}):(\d{2}) (.*))");

// One parsed log line: its local stamp turned into whole seconds since the epoch, and the text
// after the stamp.
struct Record {
    std::time_t when;
    std::string message;
};

// Splits `text` into records; fails the test for any line that is not one.
std::vector<Record> records(const std::string& text)
{
    std::vector<Record> out;
    // This check is non-fatal, so a last line without a line feed is reported here and still
    // parsed by the loop below.
    EXPECT_TRUE(text.empty() || text.back() == '\n') << text;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(start, end - start);
        // Steps over the line feed. After an unterminated last line this is text.size() + 1, which
        // also ends the loop.
        start = end + 1;
        std::smatch match;
        if (!std::regex_match(line, match, recordPattern)) {
            ADD_FAILURE() << "not a log record: " << line;
            continue;
        }
        // std::tm counts years from 1900 and months from 0, so "2024/03/05" is stored as 124, 2
        // and 5.
        std::tm local{};
        local.tm_year = std::stoi(match[1]) - 1900;
        local.tm_mon = std::stoi(match[2]) - 1;
        local.tm_mday = std::stoi(match[3]);
        local.tm_hour = std::stoi(match[4]);
        local.tm_min = std::stoi(match[5]);
        local.tm_sec = std::stoi(match[6]);
        // -1 lets mktime work out whether daylight saving applies. The zero from the initializer
        // would mean standard time and shift summer stamps by an hour.
        local.tm_isdst = -1;
        out.push_back({std::mktime(&local), match[7]});
    }
    return out;
}

TEST(CommandLine, HelpPrintsOnlyTheUsageAndExitsZero)
{
    // The last case shows that help still wins, with status 0, after another flag has been read
    // and accepted.
    const std::vector<std::string> cases[] = {
        {"-h"}, {"-help"}, {"--help"}, {"--h"}, {"-help=1"}, {"-port=9000", "-h"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(joined(args));
        const auto result = runToExit(args);
        EXPECT_FALSE(result.timedOut);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.stderrText, usageText());
    }
}

TEST(CommandLine, ErrorsPrintTheMessageAndUsageAndExitTwo)
{
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // Unknown flags are reported with one dash and without their value: "--nope=1" gives "-nope".
    // "08080" fails because a leading 0 selects octal, which has no digit 8. 9223372036854775808
    // is 2^63, one more than a signed 64-bit integer holds. In the last case a valid first -port
    // does not excuse a bad second one.
    const Case cases[] = {
        {{"---x"}, "bad flag syntax: ---x"},
        {{"-=x"}, "bad flag syntax: -=x"},
        {{"-PORT", "9000"}, "flag provided but not defined: -PORT"},
        {{"--nope=1"}, "flag provided but not defined: -nope"},
        {{"-port"}, "flag needs an argument: -port"},
        {{"-port", "08080"}, "invalid value \"08080\" for flag -port: parse error"},
        {{"-port", "9223372036854775808"}, "invalid value \"9223372036854775808\" for flag -port: value out of range"},
        {{"-port="}, "invalid value \"\" for flag -port: parse error"},
        {{"-port=1", "-port=x"}, "invalid value \"x\" for flag -port: parse error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(joined(c.args));
        const auto result = runToExit(c.args);
        EXPECT_FALSE(result.timedOut);
        EXPECT_EQ(result.status, 2);
        EXPECT_EQ(result.stderrText, c.message + "\n" + usageText());
    }
}

// "-host ::1" makes the address "::1:<port>", which the listener rejects at once: the
// start-up line shows how the port was read without binding anything.
TEST(CommandLine, StartUpLineShowsThePortAsParsed)
{
    struct Case {
        std::vector<std::string> args;
        std::string port;
    };
    // The number's prefix sets its base: 0x1f90 is 4096 + 3840 + 144 = 8080, and 010 is octal for
    // 8. A repeated flag keeps its last value. "extra", "-" and "--" each end flag parsing, so the
    // -port after them is ignored and the default 8080 stays.
    const Case cases[] = {
        {{"-port", "9000"}, "9000"},
        {{"--port=9000"}, "9000"},
        {{"-port", "0x1f90"}, "8080"},
        {{"-port", "+8080"}, "8080"},
        {{"-port", "8_080"}, "8080"},
        {{"-port", "010"}, "8"},
        {{"-port", "1", "-port", "9000"}, "9000"},
        {{}, "8080"},
        {{"extra", "-port", "9000"}, "8080"},
        {{"-", "-port", "9000"}, "8080"},
        {{"--", "-port", "9000"}, "8080"},
    };
    for (const Case& c : cases) {
        // The host has to come first: placed after "extra" or "--" it would be ignored, and the
        // server would try to listen on the default address instead of failing at once.
        std::vector<std::string> args{"-host", "::1"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(joined(args));
        const auto result = runToExit(args);
        EXPECT_FALSE(result.timedOut);
        EXPECT_EQ(result.status, 1);
        const auto lines = records(result.stderrText);
        // Fatal, because the checks below index both records. It also ends the test, so later
        // cases do not run.
        ASSERT_EQ(lines.size(), 2u) << result.stderrText;
        EXPECT_EQ(lines[0].message, "Server started on ::1:" + c.port);
        EXPECT_TRUE(lines[1].message.starts_with("ListenAndServe: ")) << lines[1].message;
    }
}

TEST(CommandLine, RecordsAreStampedWithLocalTime)
{
    // The two clock readings bracket the run. Stamps carry whole seconds only, so the comparisons
    // below allow one second on either side.
    const std::time_t before = std::time(nullptr);
    const auto result = runToExit({"-host", "::1"});
    const std::time_t after = std::time(nullptr);
    const auto lines = records(result.stderrText);
    ASSERT_EQ(lines.size(), 2u) << result.stderrText;
    for (const Record& line : lines) {
        SCOPED_TRACE(line.message);
        EXPECT_GE(line.when, before - 1);
        EXPECT_LE(line.when, after + 1);
    }
}

TEST(CommandLine, ListenFailureLogsAndExitsOne)
{
    // Held for the whole test: the case that asks for this port finds it taken.
    const testsupport::LoopbackListener busy(1);
    ASSERT_GE(busy.fd(), 0);
    const std::string busyPort = std::to_string(busy.port());
    // The "::1" case gets a port picked as free, so that its failure comes from the address and
    // not from a port in use.
    const std::string freePort = std::to_string(testsupport::pickFreePort());

    struct Case {
        std::vector<std::string> args;
        std::string address;
    };
    // -1 and 65536 lie just outside the port range 0 to 65535. Both are valid integers, so they
    // pass the flag parser and fail only when listening, which gives status 1 and no usage text.
    const Case cases[] = {
        {{"-host", "127.0.0.1", "-port", busyPort}, "127.0.0.1:" + busyPort},
        {{"-port", "-1"}, "0.0.0.0:-1"},
        {{"-port", "65536"}, "0.0.0.0:65536"},
        {{"-host", "::1", "-port", freePort}, "::1:" + freePort},
        // The value of -host is the next argument whatever it holds; "9000" then ends the list.
        {{"-host", "-port", "9000"}, "-port:8080"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(joined(c.args));
        const auto result = runToExit(c.args);
        EXPECT_FALSE(result.timedOut);
        EXPECT_EQ(result.status, 1);
        const auto lines = records(result.stderrText);
        ASSERT_EQ(lines.size(), 2u) << result.stderrText;
        EXPECT_EQ(lines[0].message, "Server started on " + c.address);
        EXPECT_TRUE(lines[1].message.starts_with("ListenAndServe: ")) << lines[1].message;
        // The prefix alone would satisfy the check above; this one demands that a reason follows
        // it.
        EXPECT_GT(lines[1].message.size(), std::string("ListenAndServe: ").size());
    }
}

} // namespace

// What the run leaves behind: the report page (what was run, the verdict, first errors, the
// close phase), "merge" adding runs up exactly, and the progress line fitting the terminal.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "summary_json.hpp"
#include "support/server_process.hpp"
#include "svg_chart.hpp"
#include "tool_process.hpp"

namespace {

using namespace std::chrono_literals;
using tooltest::jsonNumberAt;

std::string temporaryPath(const std::string& name)
{
    return "/tmp/wstally-load-" + name + "-" + std::to_string(::getpid());
}

std::string fileText(const std::string& path)
{
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

std::string url(const testsupport::ServerProcess& server)
{
    return "ws://127.0.0.1:" + std::to_string(server.port()) + "/ws";
}

TEST(ReportContentTest, StatesWhatWasRunTheVerdictAndTheFirstErrors)
{
    testsupport::ServerProcess server = testsupport::ServerProcess::start();
    ASSERT_TRUE(server.running());
    const std::string path = temporaryPath("report.html");
    const auto run = tooltest::runTool({"--connections", "50", "--hold", "1s", "--threshold", "dropped<=0",
                                        "--report", path, url(server)});
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.status, 0) << run.err;
    const std::string html = fileText(path);
    std::remove(path.c_str());
    const std::string target = url(server);
    for (const char* text : {"<td>Started</td>", "<td>Command</td>", "wstally-load --connections 50 --hold 1s",
                             "--threshold 'dropped&lt;=0'", target.c_str(), "class=\"passed\"><code>passed",
                             "dropped&lt;=0", "closing", "Connections open", "Set-up rate", "Handshake latency",
                             "<td>Version</td>"})
        EXPECT_NE(html.find(text), std::string::npos) << text;

    const std::string refusedPath = temporaryPath("refused.html");
    const auto refused = tooltest::runTool({"--connections", "5", "--report", refusedPath,
                                            "ws://127.0.0.1:" + std::to_string(testsupport::pickFreePort()) + "/ws"});
    EXPECT_EQ(refused.status, 1);
    const std::string failedHtml = fileText(refusedPath);
    std::remove(refusedPath.c_str());
    for (const char* text : {"class=\"failed\"><code>failed", "FAILED", "First errors", "<b>refused</b>: connect to 127.0.0.1:",
                             "Connection refused"})
        EXPECT_NE(failedHtml.find(text), std::string::npos) << text << "\n" << failedHtml.substr(0, 3000);
}

TEST(ReportChartTest, MissingValuesAreGapsAndTheAxisEndsWithTheRun)
{
    const std::vector<wsload::Point> points = {{0, 1}, {1, 2}, {2, NAN}, {3, NAN}, {4, 5}, {5, 6}};
    const std::string svg = wsload::lineChartSvg("count", points, "n", 5.2, {{4, 5.2, "closing"}});
    std::size_t lines = 0;
    for (auto at = svg.find("<polyline"); at != std::string::npos; at = svg.find("<polyline", at + 1))
        ++lines;
    EXPECT_EQ(lines, 2u) << svg;
    EXPECT_NE(svg.find(">closing</text>"), std::string::npos);
    EXPECT_NE(svg.find(">5</text>"), std::string::npos);  // a tick at 5 s
    EXPECT_EQ(svg.find(">10</text>"), std::string::npos); // no axis running on to 10 s
}

// A run whose last stage and closing are short: their labels once ran over each other and
// off the chart's right edge.
TEST(ReportChartTest, SpanLabelsNeitherOverlapNorLeaveTheChart)
{
    const std::vector<wsload::ChartSpan> spans = {
        {0, 1.9, "stage 1"}, {1.9, 1.97, "stage 2"}, {1.97, 2.0, "closing"}, {2.0, 2.0, "x"}};
    const std::string svg = wsload::lineChartSvg("count", {{0, 1}, {2, 1}}, "n", 2.0, spans);
    std::regex label("<text x=\"([0-9.]+)\" y=\"[0-9.]+\" fill=\"#666\">([^<]*)</text>");
    double previousEnd = 0;
    std::size_t drawn = 0;
    for (auto it = std::sregex_iterator(svg.begin(), svg.end(), label); it != std::sregex_iterator(); ++it, ++drawn) {
        const double x = std::stod((*it)[1]);
        // At least 6 px a character at font-size 11.
        const double end = x + 6.0 * static_cast<double>((*it)[2].length());
        SCOPED_TRACE((*it)[2].str());
        EXPECT_GE(x, previousEnd);
        EXPECT_LE(end, 760);
        previousEnd = end;
    }
    EXPECT_GE(drawn, 2u) << svg;
    EXPECT_NE(svg.find(">stage 1</text>"), std::string::npos);
    for (const char* tooltip : {"<title>stage 2</title>", "<title>closing</title>", "<title>x</title>"})
        EXPECT_NE(svg.find(tooltip), std::string::npos) << tooltip;
}

TEST(MergeTest, CountsAndHistogramsAddUpExactly)
{
    testsupport::ServerProcess server = testsupport::ServerProcess::start();
    ASSERT_TRUE(server.running());
    std::vector<std::string> paths;
    std::vector<boost::json::value> runs;
    for (int connections : {120, 80}) {
        const auto run = tooltest::runTool({"--connections", std::to_string(connections), "--hold", "200ms",
                                            "--ping-interval", "50ms", "--json", url(server)});
        ASSERT_EQ(run.status, 0) << run.err;
        paths.push_back(temporaryPath("run" + std::to_string(connections) + ".json"));
        std::ofstream(paths.back()) << run.out;
        runs.push_back(tooltest::parseJson(run.out));
    }
    const auto merged = tooltest::runTool({"merge", "--json", paths[0], paths[1]});
    ASSERT_EQ(merged.status, 0) << merged.err;
    const auto json = tooltest::parseJson(merged.out);
    for (const char* key : {"target", "connections", "opened", "close.echo", "pongs", "histograms.handshake.count",
                            "histograms.ping.count"})
        EXPECT_EQ(jsonNumberAt(json, key), *jsonNumberAt(runs[0], key) + *jsonNumberAt(runs[1], key)) << key;
    EXPECT_EQ(jsonNumberAt(json, "latency_ms.max"),
              std::max(*jsonNumberAt(runs[0], "latency_ms.max"), *jsonNumberAt(runs[1], "latency_ms.max")));
    // The merged summary merges again: with itself it doubles.
    const std::string mergedPath = temporaryPath("merged.json");
    std::ofstream(mergedPath) << merged.out;
    const auto twice = tooltest::runTool({"merge", "--json", "--threshold", "opened==400", mergedPath, mergedPath});
    EXPECT_EQ(twice.status, 0) << twice.err;
    EXPECT_EQ(jsonNumberAt(tooltest::parseJson(twice.out), "histograms.handshake.count"), 400);
    // A histogram with a negative count is refused by name, not read as a number.
    std::string broken = merged.out;
    const auto bucket = broken.find("\"buckets\":[[");
    ASSERT_NE(bucket, std::string::npos);
    broken.insert(bucket + 12, "-");
    std::ofstream(mergedPath) << broken;
    const auto refused = tooltest::runTool({"merge", mergedPath});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("histogram is malformed"), std::string::npos) << refused.err;
    const auto text = tooltest::runTool({"merge", paths[0], paths[1]});
    EXPECT_NE(text.out.find("  connections  200 of 200 open at once"), std::string::npos) << text.out;
    for (const std::string& path : paths)
        std::remove(path.c_str());
    std::remove(mergedPath.c_str());
}

// Runs the tool with standard error on a terminal `columns` wide; returns what it drew.
std::string drawnOnTerminal(const std::vector<std::string>& args, unsigned short columns)
{
    int master = -1, slave = -1;
    winsize size{24, columns, 0, 0};
    if (::openpty(&master, &slave, nullptr, nullptr, &size) != 0) {
        ADD_FAILURE() << "openpty failed";
        return {};
    }
    std::vector<std::string> argv{WSTALLY_LOAD_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    const int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    const pid_t pid = testsupport::spawnProcess(argv, {devNull, devNull, slave});
    ::close(slave);
    ::close(devNull);
    std::string drawn;
    char buffer[4096];
    // Until the terminal's other end closes with the process, at most 15 s.
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd ready{master, POLLIN, 0};
        if (::poll(&ready, 1, 100) != 1)
            continue;
        const ssize_t got = ::read(master, buffer, sizeof buffer);
        if (got <= 0)
            break;
        drawn.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(master);
    if (!testsupport::waitForExit(pid, 5s))
        testsupport::killAndReap(pid);
    return drawn;
}

TEST(ProgressTest, TheLiveLineFitsTheTerminalAndShowsDropsAndTimeLeft)
{
    testsupport::ServerProcess server = testsupport::ServerProcess::start();
    ASSERT_TRUE(server.running());
    for (unsigned short columns : {50, 140}) {
        SCOPED_TRACE(columns);
        const std::string drawn = drawnOnTerminal({"--connections", "100", "--hold", "1500ms", url(server)}, columns);
        std::vector<std::string> lines;
        std::size_t start = 0;
        // Each redraw starts with "\r" and ends with "erase to end of line".
        for (auto at = drawn.find('\r'); at != std::string::npos; at = drawn.find('\r', start)) {
            const auto end = drawn.find("\033[K", at);
            if (end == std::string::npos)
                break;
            lines.push_back(drawn.substr(at + 1, end - at - 1));
            start = end;
        }
        ASSERT_GE(lines.size(), 3u) << drawn;
        bool sawLeft = false;
        for (const std::string& line : lines) {
            EXPECT_LT(line.size(), columns) << line;
            EXPECT_EQ(line.find('\n'), std::string::npos) << line;
            sawLeft = sawLeft || line.find(" left") != std::string::npos;
            if (!line.empty())
                EXPECT_NE(line.find("dropped 0"), std::string::npos) << line;
        }
        EXPECT_EQ(sawLeft, columns > 100);
    }
}

} // namespace

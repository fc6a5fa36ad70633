// Long request heads draw on a budget that all connections share: past it a request is
// refused with 431 and its connection ends, logged at most once a second, while requests
// within the allowance, held connections and the count carry on; a long head the budget can
// hold is served, and every claim goes back when its request ends. Against a test build of
// the server whose budget is 512 KiB.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "faults/bystanders.hpp"

namespace {

using namespace faults;

constexpr std::size_t budget = 512 * 1024;
// Each such head, unfinished, holds at least 192 KiB of the budget (its buffer past the
// 16 KiB allowance, in 64 KiB steps): the budget has room for at most two.
constexpr std::size_t longPart = 200'000;
constexpr int longHeads = 8;

std::string unfinishedHead(std::size_t valueBytes)
{
    return "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Long: " + std::string(valueBytes, 'a');
}

TEST(HeadBudgetTest, LongHeadsPastTheBudgetAreRefusedAndNothingElseIs)
{
    Bystanders bystanders;
    bystanders.start({.binary = WSTALLY_SMALL_BUDGET_SERVER});
    const std::uint16_t port = bystanders.port();

    std::vector<RawClient> heads;
    for (int i = 0; i < longHeads; ++i) {
        heads.push_back(RawClient::connect(port));
        heads.back().trySend(unfinishedHead(longPart)); // a refused one may be closed meanwhile
    }
    int refused = 0;
    std::vector<RawClient*> waiting; // heads the budget holds, still unfinished
    for (RawClient& head : heads) {
        const std::string answer = head.readAvailable(300ms);
        if (answer.starts_with("HTTP/1.1 431 ")) {
            ++refused;
            EXPECT_TRUE(head.waitClosed(patient(3s)));
        } else {
            EXPECT_EQ(answer, "");
            waiting.push_back(&head);
        }
    }
    EXPECT_GE(refused, longHeads - 2);
    ASSERT_GE(waiting.size(), 1u);
    EXPECT_TRUE(bystanders.server().waitForLog("http: long request heads hold the whole header budget (" +
                                                   std::to_string(budget) + " bytes): refused ",
                                               patient(3s)));

    // Within the allowance, a request is served whatever the budget holds.
    RawClient ordinary = RawClient::connect(port);
    ordinary.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Filler: " + std::string(10'000, 'f') + "\r\n\r\n");
    EXPECT_EQ(ordinary.readHttpResponse(false, patient(3s)).status, 200);
    RawClient stray = RawClient::connect(port);
    stray.send("GET /nope HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(stray.readHttpResponse(false, patient(3s)).status, 404);
    bystanders.expectUnharmed();

    // A long head the budget holds is served once it ends.
    for (RawClient* head : waiting) {
        head->send("\r\n\r\n");
        EXPECT_EQ(head->readHttpResponse(false, patient(3s)).status, 200);
    }
    // However many were refused in that burst, the log has a line for the first one and at
    // most one more a second.
    const std::string log = bystanders.server().log();
    std::size_t lines = 0;
    for (auto at = log.find("header budget"); at != std::string::npos; at = log.find("header budget", at + 1))
        ++lines;
    EXPECT_GE(lines, 1u);
    EXPECT_LE(lines, 3u) << log;

    // Every claim went back: the whole budget holds a head as long as it can take again.
    heads.clear();
    RawClient again = RawClient::connect(port);
    again.send(unfinishedHead(longPart) + "\r\n\r\n");
    EXPECT_EQ(again.readHttpResponse(false, patient(3s)).status, 200);
}

} // namespace

// Path cleaning, the routing decision (redirect, "*", dispatch) and the route table's
// choice between exact and subtree patterns.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "http/clean_path.hpp"
#include "http/exchange.hpp"
#include "http/request_parser.hpp"
#include "http/router.hpp"

namespace http {
namespace {

// Cleaning is purely textual. A ".." cancels the element before it; at the root it is dropped, but
// at the start of a relative path it has to stay. In "abc/def/../../../x" two of them cancel "def"
// and "abc", and the third is left over, giving "../x". An empty result is written as ".".
TEST(CleanPath, GivesTheShortestEquivalent)
{
    struct Case {
        std::string_view path;
        std::string_view clean;
    };
    const Case cases[] = {
        {"", "."},
        {".", "."},
        {"/", "/"},
        {"//", "/"},
        {"/ws", "/ws"},
        {"/ws/", "/ws"},
        {"//ws", "/ws"},
        {"/a/../ws", "/ws"},
        {"/ws/.", "/ws"},
        {"/./", "/"},
        {"/..", "/"},
        {"/../a", "/a"},
        {"/a/b/../../..", "/"},
        {"a/b", "a/b"},
        {"a//b/", "a/b"},
        {"a/..", "."},
        {"a/../..", ".."},
        {"../a/..", ".."},
        {"../../a/../b", "../../b"},
        {"abc/def/../../../x", "../x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(cleanPath(c.path), c.clean);
    }
}

// Differs from cleanPath in two ways: the result starts with a slash even for "" or "ws", and a
// trailing slash in the input survives. "/a/b/../" thus becomes "/a/", whereas "/ws/." ends in a
// dot and becomes "/ws". The root stays a single slash.
TEST(CleanRoutePath, RootsCleansAndKeepsTheTrailingSlash)
{
    struct Case {
        std::string_view path;
        std::string_view clean;
    };
    const Case cases[] = {
        {"", "/"},
        {"/", "/"},
        {"ws", "/ws"},
        {"ws/", "/ws/"},
        {"/ws", "/ws"},
        {"/ws/", "/ws/"},
        {"//ws//", "/ws/"},
        {"/./", "/"},
        {"/ws/.", "/ws"},
        {"/ws/..", "/"},
        {"/ws/../", "/"},
        {"/a/../ws", "/ws"},
        {"/a/b/../", "/a/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(cleanRoutePath(c.path), c.clean);
    }
}

TEST(DecideRoute, RedirectsDispatchesOrRefuses)
{
    using Kind = RouteDecision::Kind;
    using beast_http::verb;
    struct Case {
        verb method;
        std::string_view target;
        Kind kind;
        std::string_view location;
        std::string_view path;
    };
    // The query takes no part in the comparison: it is absent from the dispatch path but carried
    // into a redirect's location, so "/a/../ws?x=1" goes to "/ws?x=1". An absolute target is
    // reduced to its path and query first. CONNECT is dispatched with its path uncleaned, and "*"
    // is accepted for OPTIONS but refused for GET and HEAD.
    const Case cases[] = {
        {verb::get, "/ws", Kind::dispatch, "", "/ws"},
        {verb::get, "/ws/", Kind::dispatch, "", "/ws/"},
        {verb::get, "/ws-count/x", Kind::dispatch, "", "/ws-count/x"},
        {verb::get, "/ws?x=1", Kind::dispatch, "", "/ws"},
        {verb::get, "/", Kind::dispatch, "", "/"},
        {verb::get, "//ws", Kind::redirect, "/ws", ""},
        {verb::get, "/a/../ws", Kind::redirect, "/ws", ""},
        {verb::get, "/a/../ws?x=1", Kind::redirect, "/ws?x=1", ""},
        {verb::get, "/ws/.", Kind::redirect, "/ws", ""},
        {verb::get, "/./", Kind::redirect, "/", ""},
        {verb::head, "//ws", Kind::redirect, "/ws", ""},
        {verb::post, "//ws", Kind::redirect, "/ws", ""},
        {verb::connect, "/a/../ws", Kind::dispatch, "", "/a/../ws"},
        {verb::connect, "example.com:443", Kind::dispatch, "", ""},
        {verb::options, "*", Kind::optionsStar, "", ""},
        {verb::get, "*", Kind::badStar, "", ""},
        {verb::head, "*", Kind::badStar, "", ""},
        {verb::get, "http://h/a/../b?q", Kind::redirect, "/b?q", ""},
        {verb::get, "http://h/b?q", Kind::dispatch, "", "/b"},
        {verb::get, "ws", Kind::badTarget, "", ""},
        {verb::get, "example.com:443", Kind::badTarget, "", ""},
    };
    for (const Case& c : cases) {
        // The method is part of the trace because the same target occurs with several methods.
        SCOPED_TRACE(std::string(beast_http::to_string(c.method)) + " " + std::string(c.target));
        const RouteDecision decision = decideRoute(c.method, c.target);
        EXPECT_EQ(decision.kind, c.kind);
        // Location and path are checked whatever the kind, so the one that does not apply has to
        // be empty.
        EXPECT_EQ(decision.location, c.location);
        EXPECT_EQ(decision.path, c.path);
    }
}

TEST(RedirectBody, LinksToTheEscapedLocation)
{
    EXPECT_EQ(redirectBody("/ws"), "<a href=\"/ws\">Moved Permanently</a>.\n\n");
    // Quotes must be escaped as well as angle brackets and ampersands, since the location stands
    // inside a quoted attribute.
    EXPECT_EQ(redirectBody("/a?b=<x>&c=\"'"),
              "<a href=\"/a?b=&lt;x&gt;&amp;c=&#34;&#39;\">Moved Permanently</a>.\n\n");
}

// Finds out which pattern the router chose by calling the handler it returns: add() registers
// handlers that write their own pattern into chosen_, and chosenFor() reads it back.
class RouterMatch : public ::testing::Test {
protected:
    // Each handler only records which pattern it was registered for.
    void add(const std::string& pattern)
    {
        // The lambda is an ordinary function that returns a task, not a coroutine, so chosen_ is
        // set by the call itself. Making it a coroutine could delay that write until the task is
        // awaited. The pattern is captured by value because the argument may be a temporary
        // string.
        router_.handle(pattern, [this, pattern](const Request&, Exchange&) -> Task<void> {
            chosen_ = pattern;
            return nothing();
        });
    }

    // The pattern whose handler match() returns for `path`; "" when none.
    std::string chosenFor(std::string_view path)
    {
        // Cleared so that the result of an earlier lookup cannot pass for this one.
        chosen_.clear();
        const Handler* handler = router_.match(path);
        if (handler == nullptr)
            return "";
        // Never run; it just supplies the executor the socket needs. It is declared first so that
        // it outlives the socket.
        asio::io_context loop;
        ConnectionSocket socket(Socket(loop.get_executor()));
        std::unique_ptr<RequestState> state;
        Request request;
        Exchange exchange(socket, state, request, false);
        // The task is kept in a variable and destroyed without being awaited; the handler has
        // already recorded its pattern by then.
        [[maybe_unused]] Task<void> unstarted = (*handler)(request, exchange);
        return chosen_;
    }

    static Task<void> nothing() { co_return; }

    Router router_;
    std::string chosen_;
};

TEST_F(RouterMatch, ExactPatternElseLongestSubtree)
{
    for (const char* pattern : {"/", "/ws", "/ws-count", "/static/", "/static/img/"})
        add(pattern);
    struct Case {
        std::string_view path;
        std::string_view pattern;
    };
    // A pattern without a trailing slash matches that path alone, so "/ws/" and "/wsx" fall back
    // to "/". "/static/img/x" fits three subtree patterns and the longest wins. "/static" is
    // outside "/static/" because it lacks the slash.
    const Case cases[] = {
        {"/ws", "/ws"},
        {"/ws-count", "/ws-count"},
        {"/ws/", "/"},
        {"/ws-count/x", "/"},
        {"/wsx", "/"},
        {"/", "/"},
        {"/static", "/"},
        {"/static/", "/static/"},
        {"/static/a", "/static/"},
        {"/static/img/x", "/static/img/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(chosenFor(c.path), c.pattern);
    }
}

// With no "/" registered there is no fallback, so a miss is a null handler that callers have to
// check for.
TEST_F(RouterMatch, NothingWithoutAMatchingPattern)
{
    add("/ws");
    add("/static/");
    EXPECT_EQ(router_.match("/"), nullptr);
    EXPECT_EQ(router_.match("/ws/"), nullptr);
    EXPECT_EQ(router_.match("/static"), nullptr);
    EXPECT_EQ(chosenFor("/static/x"), "/static/");
}

} // namespace
} // namespace http

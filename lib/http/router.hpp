// The route table: exact patterns ("/ws") and subtree patterns ending in "/" ("/" takes
// every path), and the routing decision for one request. Built before serving starts and
// only read afterwards, so it needs no lock.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "http/exchange.hpp"
#include "http/request.hpp"
#include "http/types.hpp"

namespace http {

// A handler runs on its connection's coroutine and may keep it for as long as it needs.
using Handler = std::function<Task<void>(const Request&, Exchange&)>;

class Router {
public:
    void handle(std::string pattern, Handler handler);

    // The handler of the exact pattern equal to `path`, else of the longest subtree pattern
    // that `path` begins with; nullptr when none matches.
    const Handler* match(std::string_view path) const;

private:
    struct Route {
        std::string pattern;
        Handler handler;
    };
    std::vector<Route> routes_;
};

// What the layer does with one request before any handler runs.
struct RouteDecision {
    enum class Kind { optionsStar, badStar, badTarget, redirect, dispatch };
    Kind kind;
    std::string location;   // redirect: the cleaned path and "?query" when there is a query
    std::string path;       // dispatch: the path to match, still percent-encoded
};

RouteDecision decideRoute(beast_http::verb method, std::string_view target);

// The body of a redirect answer to GET: a link to `location`.
std::string redirectBody(std::string_view location);

} // namespace http

/*
 * Decides what to do with a request target, then finds the handler for its path. decideRoute()
 * settles the special forms and redirects, and for a dispatch yields the path that match() takes.
 */
#include "http/router.hpp"

#include "http/clean_path.hpp"
#include "http/target.hpp"

namespace http {

void Router::handle(std::string pattern, Handler handler)
{
    routes_.push_back({std::move(pattern), std::move(handler)});
}

// The pointer refers into the route table, so a later handle() call may invalidate it.
const Handler* Router::match(std::string_view path) const
{
    const Handler* best = nullptr;
    std::size_t bestLength = 0;
    for (const auto& route : routes_) {
        const std::string& pattern = route.pattern;
        if (pattern == path)
            return &route.handler;
        // For "/a/b/c", "/a/b/" beats "/a/" whichever was added first; "/a" does not match "/a/".
        // Between equal patterns the first added wins.
        if (!pattern.empty() && pattern.back() == '/' && path.starts_with(pattern) &&
            (best == nullptr || pattern.size() > bestLength)) {
            best = &route.handler;
            bestLength = pattern.size();
        }
    }
    return best;
}

RouteDecision decideRoute(beast_http::verb method, std::string_view target)
{
    using Kind = RouteDecision::Kind;
    if (target == "*")
        return {method == beast_http::verb::options ? Kind::optionsStar : Kind::badStar, {}, {}};

    const bool isConnect = method == beast_http::verb::connect;
    auto parts = splitTarget(target, isConnect);
    if (!parts)
        return {Kind::badTarget, {}, {}};
    // CONNECT is matched as received: no cleaning and no redirect.
    if (isConnect)
        return {Kind::dispatch, {}, std::string(parts->path)};

    std::string clean = cleanRoutePath(parts->path);
    // The query takes no part in the comparison but must survive the redirect: a path cleaned to
    // "/a/b" with query "x=1" gives "/a/b?x=1".
    if (clean != parts->path) {
        if (!parts->query.empty()) {
            clean += '?';
            clean += parts->query;
        }
        return {Kind::redirect, std::move(clean), {}};
    }
    return {Kind::dispatch, {}, std::move(clean)};
}

std::string redirectBody(std::string_view location)
{
    std::string body = "<a href=\"";
    body += escapeHtml(location);
    body += "\">Moved Permanently</a>.\n\n";
    return body;
}

} // namespace http

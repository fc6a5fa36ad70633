// Path cleaning and the routing decision for arbitrary request targets.
//
// Input: one byte choosing the method, then the request target.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.hpp"
#include "http/clean_path.hpp"
#include "http/router.hpp"
#include "http/target.hpp"

namespace {

namespace beast_http = boost::beast::http;
using Kind = http::RouteDecision::Kind;

// Checks rules that must hold for any request target instead of comparing fixed outputs. The entry
// point picks a verb from the first byte, views the rest as the target and passes that text
// through the four check functions. Both path checks share hasCleanElements as their own statement
// of what clean means, and checkDecision takes cleanRoutePath, checked just before it, as the
// reference for redirects and dispatches. Last, the decision is taken again and its path is looked
// up in a small router built once per process.
constexpr beast_http::verb methods[] = {
    beast_http::verb::get,     beast_http::verb::head,   beast_http::verb::post,
    beast_http::verb::options, beast_http::verb::connect, beast_http::verb::put,
    beast_http::verb::delete_, beast_http::verb::unknown,
};

// No "" element between slashes, and no "." or ".." element anywhere.
bool hasCleanElements(std::string_view path, bool allowLeadingDotDot)
{
    // One slash at each end is set aside because it would read as an empty element. A second one
    // is still caught: "//a" becomes "/a", whose first element is empty.
    if (path.starts_with('/'))
        path.remove_prefix(1);
    if (path.ends_with('/'))
        path.remove_suffix(1);
    if (path.empty())
        return true;
    // Stays true while only ".." elements have been seen, so with allowLeadingDotDot "../../a"
    // passes and "a/../b" does not.
    bool leading = true;
    for (;;) {
        const std::size_t slash = path.find('/');
        const std::string_view element = path.substr(0, slash);
        if (element.empty() || element == ".")
            return false;
        if (element == "..") {
            if (!(allowLeadingDotDot && leading))
                return false;
        } else {
            leading = false;
        }
        if (slash == std::string_view::npos)
            return true;
        path.remove_prefix(slash + 1);
    }
}

void checkCleanPath(std::string_view path)
{
    const std::string clean = http::cleanPath(path);
    FUZZ_CHECK(!clean.empty());
    FUZZ_CHECK(clean.find("//") == std::string::npos);
    FUZZ_CHECK(clean.starts_with('/') == path.starts_with('/'));
    FUZZ_CHECK(clean == "/" || !clean.ends_with('/'));
    // "." is let through by name because the element check refuses it. Only a relative result may
    // keep leading ".." elements, as a rooted one has nothing above it.
    FUZZ_CHECK(clean == "." || hasCleanElements(clean, !clean.starts_with('/')));
    FUZZ_CHECK(http::cleanPath(clean) == clean);
}

void checkCleanRoutePath(std::string_view path)
{
    const std::string clean = http::cleanRoutePath(path);
    FUZZ_CHECK(clean.starts_with('/'));
    FUZZ_CHECK(clean.find("//") == std::string::npos);
    FUZZ_CHECK(hasCleanElements(clean, false));
    FUZZ_CHECK(http::cleanRoutePath(clean) == clean);
    // A trailing slash of the input survives unless everything cleaned away to the root.
    if (!path.empty() && path.back() == '/')
        FUZZ_CHECK(clean.back() == '/');
}

void checkDecision(beast_http::verb method, std::string_view target)
{
    const http::RouteDecision decision = http::decideRoute(method, target);
    if (target == "*") {
        FUZZ_CHECK(decision.kind == (method == beast_http::verb::options ? Kind::optionsStar : Kind::badStar));
        return;
    }
    const bool isConnect = method == beast_http::verb::connect;
    const auto parts = http::splitTarget(target, isConnect);
    // This also guards the dereferences of parts below: a redirect or dispatch is not badTarget,
    // so the split has succeeded.
    FUZZ_CHECK(parts.has_value() == (decision.kind != Kind::badTarget));
    FUZZ_CHECK(decision.kind != Kind::optionsStar && decision.kind != Kind::badStar);
    switch (decision.kind) {
    case Kind::redirect: {
        FUZZ_CHECK(!isConnect);
        // A browser reads a location starting with "//" as naming another host, so the redirect
        // would leave this server.
        FUZZ_CHECK(decision.location.starts_with('/') && !decision.location.starts_with("//"));
        const std::string expected = http::cleanRoutePath(parts->path);
        FUZZ_CHECK(expected != parts->path);
        // Only the beginning is compared, which leaves room for text after the cleaned path.
        FUZZ_CHECK(decision.location.starts_with(expected));
        // Following the redirect lands on a dispatch of the cleaned path, never on
        // another redirect.
        const http::RouteDecision followed = http::decideRoute(method, decision.location);
        FUZZ_CHECK(followed.kind == Kind::dispatch);
        FUZZ_CHECK(followed.path == expected);
        const std::string body = http::redirectBody(decision.location);
        // The search starts at 1 to step over the body's first character. The next '<' must then
        // open "</a>"; an unescaped one from the location would come earlier.
        FUZZ_CHECK(body.find('<', 1) == body.find("</a>"));
        break;
    }
    case Kind::dispatch:
        if (isConnect) {
            FUZZ_CHECK(decision.path == parts->path);
        } else {
            FUZZ_CHECK(decision.path == parts->path);
            FUZZ_CHECK(http::cleanRoutePath(decision.path) == decision.path);
        }
        break;
    default:
        break;
    }
}

void checkTargetHelpers(std::string_view text)
{
    // Percent-encoding every byte and decoding gives the text back.
    constexpr char hex[] = "0123456789ABCDEF";
    std::string encoded;
    for (char c : text) {
        // Without the cast, a byte of 0x80 or more could be negative and index outside hex. A '/'
        // is 0x2F and becomes "%2F".
        const auto byte = static_cast<unsigned char>(c);
        encoded += '%';
        encoded += hex[byte >> 4];
        encoded += hex[byte & 15];
    }
    const auto decoded = http::decodePercent(encoded);
    FUZZ_CHECK(decoded && *decoded == text);
    // Arbitrary text may hold a malformed escape, so failure is accepted here. On success each
    // escape shrinks to one byte, so the result cannot be longer.
    if (const auto direct = http::decodePercent(text)) {
        FUZZ_CHECK(direct->size() <= text.size());
    }

    const std::string escaped = http::escapeHtml(text);
    FUZZ_CHECK(escaped.find_first_of("<>\"'") == std::string::npos);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    // The remainder keeps the index inside the table of eight verbs: a first byte of 9 picks index
    // 1, HEAD.
    const beast_http::verb method = methods[data[0] % std::size(methods)];
    const std::string_view target(reinterpret_cast<const char*>(data + 1), size - 1);

    checkCleanPath(target);
    checkCleanRoutePath(target);
    checkDecision(method, target);
    checkTargetHelpers(target);

    // The server's routes: every dispatched path has a handler, "/ws" exactly its own.
    static const http::Router router = [] {
        http::Router r;
        r.handle("/ws", {});
        r.handle("/ws-count", {});
        r.handle("/", {});
        return r;
    }();
    const http::RouteDecision decision = http::decideRoute(method, target);
    // checkDecision lets a dispatched CONNECT path lack the leading slash, so only rooted paths
    // are looked up.
    if (decision.kind == Kind::dispatch && decision.path.starts_with('/')) {
        const http::Handler* handler = router.match(decision.path);
        FUZZ_CHECK(handler != nullptr);
        // The comparison works both ways: "/ws" must get its own handler, and a path such as
        // "/ws-count" must not get it.
        FUZZ_CHECK((handler == router.match("/ws")) == (decision.path == "/ws"));
    }
    return 0;
}

// The checks run only to word a refusal; Boost.URL's character sets say which characters a
// path, query and fragment may hold as written (RFC 3986 section 3.3 to 3.5).
#include "client/url_problem.hpp"

#include <boost/url/grammar/hexdig_chars.hpp>
#include <boost/url/ipv6_address.hpp>
#include <boost/url/rfc/pchars.hpp>

#include <algorithm>
#include <charconv>

namespace wsload {
namespace {

namespace urls = boost::urls;

// Everything after "://" up to the first of "/?#".
std::string_view writtenAuthority(std::string_view url)
{
    const auto start = url.find("://");
    if (start == std::string_view::npos)
        return {};
    const std::string_view rest = url.substr(start + 3);
    return rest.substr(0, rest.find_first_of("/?#"));
}

std::string inUrl(std::string_view quoted)
{
    return " in URL " + std::string(quoted);
}

std::string badHost(std::string_view quoted)
{
    return "bad host" + inUrl(quoted);
}

} // namespace

std::string hostPortProblem(std::string_view host, std::optional<std::string_view> port, std::string_view quoted)
{
    if (host.empty())
        return "missing host" + inUrl(quoted);
    // The cast keeps bytes from 0x80 up, as in UTF-8 names, from turning negative and passing for
    // control characters.
    if (std::any_of(host.begin(), host.end(), [](char c) { return static_cast<unsigned char>(c) <= ' ' || c == 0x7f; }))
        return badHost(quoted);
    // No port at all is fine, unlike an empty one after a colon, which is refused below.
    if (!port)
        return {};
    // The length and the value are both limited: "000080" is 80 but has six digits, and "99999"
    // has five but is above 65535.
    unsigned number = 0;
    const char* end = port->data() + port->size();
    const auto [stop, error] = std::from_chars(port->data(), end, number);
    // from_chars takes no sign or space, so a whole match is digits only.
    if (port->empty() || port->size() > 5 || error != std::errc() || stop != end || number < 1 || number > 65535)
        return "bad port \"" + std::string(*port) + "\"" + inUrl(quoted) + " (1-65535)";
    return {};
}

std::string authorityProblem(std::string_view url, std::string_view quoted)
{
    const std::string_view authority = writtenAuthority(url);
    // Looked for first, because "user:pw@host" would otherwise be split at its colon and blamed on
    // a bad port "pw@host".
    if (authority.find('@') != std::string_view::npos)
        return "user information is not supported" + inUrl(quoted);
    std::string_view host;
    std::optional<std::string_view> port;
    if (authority.starts_with("[")) {
        const auto close = authority.find(']');
        if (close == std::string_view::npos)
            return "unclosed [" + inUrl(quoted);
        // What follows the bracket is "" for "[::1]", ":80" for "[::1]:80", and a bad host for
        // "[::1]x".
        const std::string_view after = authority.substr(close + 1);
        if (!after.empty() && after.front() != ':')
            return badHost(quoted);
        // In "[::1]:80" the bracket closes at 4, so three characters from 1 give "::1".
        host = authority.substr(1, close - 1);
        if (!after.empty())
            port = after.substr(1);
        // An empty "[]" is let through here so that hostPortProblem() can call it a missing host.
        if (!host.empty() && !urls::parse_ipv6_address(host))
            return "bad IPv6 address \"" + std::string(host) + "\"" + inUrl(quoted);
    } else {
        // One colon separates host and port; a second, as in "::1", can only be an address written
        // without brackets.
        const auto colon = authority.find(':');
        if (colon != std::string_view::npos && authority.find(':', colon + 1) != std::string_view::npos)
            return "an IPv6 host needs brackets" + inUrl(quoted);
        host = authority.substr(0, colon);
        if (colon != std::string_view::npos)
            port = authority.substr(colon + 1);
    }
    return hostPortProblem(host, port, quoted);
}

std::string resourceProblem(std::string_view url, std::string_view quoted)
{
    // One set serves path, query and fragment. "#" is not in it, so the first one opens the
    // fragment and a second is refused as "%23".
    static constexpr auto allowed = urls::pchars + '/' + '?';
    const auto start = url.find("://");
    if (start == std::string_view::npos)
        return {};
    const std::string_view authority = writtenAuthority(url);
    const std::string_view resource = url.substr(start + 3 + authority.size());
    bool inFragment = false;
    for (std::size_t at = 0; at < resource.size(); ++at) {
        const char c = resource[at];
        if (c == '%') {
            // The bound is tested before the digits are read, so a "%4" at the very end is
            // reported and not read past.
            if (at + 2 >= resource.size() || !urls::grammar::hexdig_chars(resource[at + 1]) ||
                !urls::grammar::hexdig_chars(resource[at + 2]))
                return "bad percent-encoding \"" + std::string(resource.substr(at, 3)) + "\"" + inUrl(quoted) +
                       " (a \"%\" takes two hex digits; write %25 for \"%\" itself)";
            // Skips the two digits; the loop's own step then moves past the last of them.
            at += 2;
        } else if (c == '#' && !inFragment) {
            inFragment = true;
        } else if (!allowed(c)) {
            static constexpr char hex[] = "0123456789ABCDEF";
            const auto byte = static_cast<unsigned char>(c);
            // The high and low four bits each pick a digit: a space, 0x20, gives 2 and 0, so
            // "%20". The unsigned byte keeps the index within the table.
            const std::string encoded = {'%', hex[byte >> 4], hex[byte & 15]};
            // Control and non-ASCII bytes are shown as hex to keep the message printable. Of a
            // UTF-8 "é" (C3 A9) only the first byte is named, as "\xC3" and "%C3".
            const std::string shown = byte < 0x20 || byte >= 0x7f ? "\\x" + encoded.substr(1) : std::string(1, c);
            return "character \"" + shown + "\" must be percent-encoded as " + encoded + inUrl(quoted);
        }
    }
    return {};
}

} // namespace wsload

// Header lines are checked by headerLine(), the same for the load connections and the
// count subscribers; TLS settings apply only where a URL is wss://.
#include "cli/shared_options.hpp"

#include <algorithm>
#include <cctype>

namespace wsload {
namespace {

// tolower() is undefined for negative values other than EOF, hence the unsigned char parameter.
std::string lowercase(std::string_view text)
{
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    return lower;
}

} // namespace

// The setter keeps a reference, so target must outlive it. A bad address leaves target as it was.
ValueSetter metricsSetter(std::optional<SocketAddress>& target)
{
    return [&target](const std::string& value) -> std::string {
        auto address = parseListenAddress(value);
        if (!address)
            return address.error();
        target = *address;
        return {};
    };
}

// Stops at the first bad header; lines before it have already been added to the request.
std::string addHeaderLines(const std::vector<std::string>& headers, RequestExtras& request)
{
    for (const std::string& header : headers) {
        auto line = headerLine(header);
        if (!line)
            return line.error();
        request.headers += *line;
        // Once set, hostGiven stays set. The name is compared in lower case up to the colon, so
        // "HOST: a" counts as Host.
        request.hostGiven = request.hostGiven || lowercase(line->substr(0, line->find(':'))) == "host";
    }
    return {};
}

std::string checkTlsOptions(std::span<const Endpoint> urls, const TlsSettings& tls)
{
    const bool anyTls = std::any_of(urls.begin(), urls.end(), [](const Endpoint& e) { return e.tls; });
    if (!anyTls && (tls.insecure || !tls.caFile.empty()))
        return std::string(tls.insecure ? "--insecure" : "--ca") + " applies to wss:// URLs only";
    return {};
}

// A path of exactly "/" is replaced, so a written "/" and a path left out end up the same. A
// failed parse is returned with its own complaint.
Outcome<Endpoint> parseCountUrl(std::string_view text)
{
    auto endpoint = parseWsUrl(text);
    if (endpoint && endpoint->path == "/")
        endpoint->path = "/ws-count";
    return endpoint;
}

std::vector<std::string_view> splitUrlList(std::string_view text)
{
    std::vector<std::string_view> urls;
    std::size_t start = 0;
    // Each pass ends one URL at a comma that a scheme follows, or at the end.
    for (std::size_t comma = text.find(','); ; comma = text.find(',', comma + 1)) {
        if (comma == std::string_view::npos) {
            urls.push_back(text.substr(start));
            return urls;
        }
        const std::string next = lowercase(text.substr(comma + 1, 6));
        if (next.starts_with("ws://") || next.starts_with("wss://")) {
            urls.push_back(text.substr(start, comma - start));
            start = comma + 1;
        }
    }
}

// The path is compared with regard to case, unlike the host.
bool sameCountUrl(const Endpoint& a, const Endpoint& b)
{
    return a.tls == b.tls && lowercase(a.host) == lowercase(b.host) && a.port == b.port && a.path == b.path;
}

// The first spelling of an endpoint is the one kept, and the order of first appearance is
// preserved.
void addCountUrl(std::vector<Endpoint>& urls, Endpoint url)
{
    if (std::none_of(urls.begin(), urls.end(), [&](const Endpoint& known) { return sameCountUrl(known, url); }))
        urls.push_back(std::move(url));
}

} // namespace wsload

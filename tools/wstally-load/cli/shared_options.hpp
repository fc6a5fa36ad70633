// What a load run and watch take alike: -H headers, --ca and --insecure, the --metrics
// address, and count URLs (watch's URLs, a load run's --watch=URL).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/option_parsing.hpp"
#include "client/client_handshake.hpp"
#include "client/socket_address.hpp"
#include "client/tls_client.hpp"
#include "client/ws_endpoint.hpp"
#include "values/outcome.hpp"

namespace wsload {

// --metrics ADDRESS: an IP address and a port.
ValueSetter metricsSetter(std::optional<SocketAddress>& target);

// Adds the -H values to `request` (its headers, and whether one is Host); the first bad one's
// complaint, or "".
std::string addHeaderLines(const std::vector<std::string>& headers, RequestExtras& request);

// "--insecure applies to wss:// URLs only" (or --ca's) when none of `urls` is wss://, else "".
std::string checkTlsOptions(std::span<const Endpoint> urls, const TlsSettings& tls);

// A count URL: ws:// or wss://, "/ws-count" when the path is left out.
Outcome<Endpoint> parseCountUrl(std::string_view text);

// One URL, or several separated by commas ("ws://a:8081/ws-count,ws://b:8081/ws-count"): a
// comma starts a new URL only where ws:// or wss:// follows it, so queries keep theirs.
std::vector<std::string_view> splitUrlList(std::string_view text);

// Whether two count URLs name the same endpoint: scheme and host without regard to case,
// port, and path with its query.
bool sameCountUrl(const Endpoint& a, const Endpoint& b);

// Appends `url` unless `urls` has it already (watched once, counted once).
void addCountUrl(std::vector<Endpoint>& urls, Endpoint url);

} // namespace wsload

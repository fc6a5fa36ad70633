// The --source value: local addresses to spread connections over, as a range
// ("127.0.0.1-127.0.0.40", IPv4) or a comma list of literals, and back to text for workers.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "client/socket_address.hpp"
#include "values/outcome.hpp"

namespace wsload {

// Addresses of `family` (AF_INET or AF_INET6, the target's; AF_UNSPEC while the target is
// not resolved yet: any), port 0, in the order given.
Outcome<std::vector<SocketAddress>> parseSourceList(std::string_view text, int family);

// A comma list that parseSourceList reads back.
std::string sourceListText(const std::vector<SocketAddress>& sources);

} // namespace wsload

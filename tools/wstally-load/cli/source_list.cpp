// Ranges are walked as 32-bit numbers, so 10.0.0.250-10.0.1.5 crosses the octet boundary.
#include "cli/source_list.hpp"

#include <arpa/inet.h>

namespace wsload {
namespace {

// Counts addresses, both ends included.
constexpr std::uint32_t maxRange = 65536;

// AF_UNSPEC skips the family check; otherwise each address must match the target's family, as a
// socket cannot connect across families.
Outcome<SocketAddress> parseOne(std::string_view text, int family)
{
    auto address = parseIpLiteral(text);
    if (!address)
        return Failure{"bad source address \"" + std::string(text) + "\""};
    if (family != AF_UNSPEC && address->family() != family)
        return Failure{"source address " + std::string(text) + " is not of the target's address family"};
    return *address;
}

// Converted from network order so that neighbouring addresses differ by one. The caller must have
// checked that the address is IPv4, since the storage is read as sockaddr_in.
std::uint32_t hostOrder(const SocketAddress& address)
{
    return ntohl(reinterpret_cast<const sockaddr_in*>(&address.storage)->sin_addr.s_addr);
}

} // namespace

Outcome<std::vector<SocketAddress>> parseSourceList(std::string_view text, int family)
{
    std::vector<SocketAddress> sources;
    // A dash anywhere makes the whole text a range, so each side of it must be a single address;
    // ranges cannot be mixed with a comma list.
    if (auto dash = text.find('-'); dash != std::string_view::npos) {
        auto first = parseOne(text.substr(0, dash), family);
        auto last = parseOne(text.substr(dash + 1), family);
        if (!first || !last)
            return Failure{first ? last.error() : first.error()};
        if (first->family() != AF_INET || last->family() != AF_INET)
            return Failure{"source ranges are IPv4 only; list IPv6 sources with commas"};
        const std::uint32_t from = hostOrder(*first), to = hostOrder(*last);
        // The order is tested first because the unsigned subtraction would wrap. A difference of
        // 65535 is the largest accepted, which makes 65536 addresses.
        if (to < from || to - from >= maxRange)
            return Failure{"bad source range \"" + std::string(text) + "\" (first to last, at most 65536)"};
        for (std::uint64_t value = from; value <= to; ++value) {
            // Copying the first address carries over its family and port; only the IPv4 address is
            // replaced.
            SocketAddress address = *first;
            reinterpret_cast<sockaddr_in*>(&address.storage)->sin_addr.s_addr = htonl(static_cast<std::uint32_t>(value));
            sources.push_back(address);
        }
        return sources;
    }
    std::size_t start = 0;
    // The <= gives empty text, or the end after a trailing comma, one more pass with an empty
    // piece, so parseOne() judges it instead of it being dropped silently. After the last piece
    // start is size + 1, which ends the loop.
    while (start <= text.size()) {
        auto comma = text.find(',', start);
        if (comma == std::string_view::npos)
            comma = text.size();
        auto address = parseOne(text.substr(start, comma - start), family);
        if (!address)
            return Failure{address.error()};
        sources.push_back(*address);
        start = comma + 1;
    }
    return sources;
}

// A range comes back as its single addresses, not as first-last, so the text grows with the number
// of sources.
std::string sourceListText(const std::vector<SocketAddress>& sources)
{
    std::string text;
    for (const auto& source : sources) {
        if (!text.empty())
            text += ',';
        text += addressText(source);
    }
    return text;
}

} // namespace wsload

// Why a ws:// URL is wrong, in words. Boost.URL only says that a URL does not parse (and
// 1.81 reads "ws://host:http/ws" as port "" and path "http/ws"), so these look at the text
// as written to name the part at fault. They never decide what a valid URL means: that is
// parseWsUrl's, with Boost.URL. `quoted` is the URL as the user wrote it, in quotes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace wsload {

// A host and its port, however they were found: "missing host ..." for an empty host, "bad
// host ..." for one with a space or a control character (a name percent-decoded), "bad
// port ..." for a port (when there is one; "" for "ws://host:/") that is not 1-65535 in at
// most five digits. Empty when both are fine.
std::string hostPortProblem(std::string_view host, std::optional<std::string_view> port, std::string_view quoted);

// The authority of `url` as written (between "://" and the first of "/?#"): user
// information, an unclosed "[", something after "]" other than a port, an IPv6 address
// without brackets or a bad one in them, then hostPortProblem(). Empty when it is fine.
std::string authorityProblem(std::string_view url, std::string_view quoted);

// The first character of the path, query or fragment of `url` that must be
// percent-encoded (with its encoding), or a "%" not followed by two hex digits. Empty when
// there is none.
std::string resourceProblem(std::string_view url, std::string_view quoted);

} // namespace wsload

// Splitting "host:port" addresses and the listener's refusals that need no socket.
#include <gtest/gtest.h>

#include "http/listener.hpp"

namespace http {
namespace {

// Compares address splitting and the listener's refusals with tables of inputs, results and
// complete error texts. Splitting only separates host from port; judging the port is left to
// listenTcp, which also passes on the errors of splitting.
TEST(SplitHostPort, SplitsAtTheLastColonOutsideBrackets)
{
    struct Case {
        std::string_view address;
        std::string_view host;
        std::string_view port;
    };
    // Brackets are removed from the host. Either side may be empty, and "-1" passes as a port here
    // although listenTcp refuses it below.
    const Case cases[] = {
        {"0.0.0.0:8080", "0.0.0.0", "8080"},
        {":8080", "", "8080"},
        {"[::1]:8080", "::1", "8080"},
        {"[::]:80", "::", "80"},
        {"-port:8080", "-port", "8080"},
        {"localhost:", "localhost", ""},
        {"127.0.0.1:-1", "127.0.0.1", "-1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        const auto parts = splitHostPort(c.address);
        // An assertion that ends the test is needed, since the lines after it dereference parts.
        ASSERT_TRUE(parts.has_value()) << parts.error().message();
        EXPECT_EQ(parts->host, c.host);
        EXPECT_EQ(parts->port, c.port);
    }
}

TEST(SplitHostPort, NamesTheAddressInItsErrors)
{
    struct Case {
        std::string_view address;
        std::string_view error;
    };
    // An IPv6 host without brackets is refused because its own colons cannot be told from the one
    // before the port. After a closing bracket only a colon may follow, so "[::1]x:80" counts as
    // having no port.
    const Case cases[] = {
        {"::1:8080", "listen tcp: address ::1:8080: too many colons in address"},
        {"[::1]::80", "listen tcp: address [::1]::80: too many colons in address"},
        {"localhost", "listen tcp: address localhost: missing port in address"},
        {"[::1]", "listen tcp: address [::1]: missing port in address"},
        {"[::1]x:80", "listen tcp: address [::1]x:80: missing port in address"},
        {"[::1:80", "listen tcp: address [::1:80: missing ']' in address"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        const auto parts = splitHostPort(c.address);
        ASSERT_FALSE(parts.has_value());
        EXPECT_EQ(parts.error().message(), c.error);
    }
}

TEST(ListenTcp, RefusesMalformedAddressesBeforeOpeningAnything)
{
    struct Case {
        std::string_view address;
        std::string_view error;
    };
    // A bad port is reported alone, without its host, while a splitting error quotes the whole
    // address. 65536 is one above the largest TCP port.
    const Case cases[] = {
        {"0.0.0.0:-1", "listen tcp: address -1: invalid port"},
        {"0.0.0.0:65536", "listen tcp: address 65536: invalid port"},
        {"0.0.0.0:x", "listen tcp: address x: invalid port"},
        {"::1:8080", "listen tcp: address ::1:8080: too many colons in address"},
    };
    asio::io_context loop;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        const auto acceptor = listenTcp(loop, c.address);
        ASSERT_FALSE(acceptor.has_value());
        EXPECT_EQ(acceptor.error().message(), c.error);
    }
}

} // namespace
} // namespace http

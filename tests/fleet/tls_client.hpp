// A blocking TLS client for the fleet tests: the wss:// side of HAProxy. It checks the
// server's certificate against one trusted certificate and the address 127.0.0.1, then
// moves exact bytes with deadlines. Not a general TLS client: no session reuse, no SNI.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <openssl/ssl.h>

#include "support/raw_client.hpp"

namespace fleettest {

// One SSL_CTX trusting `certificateFile` (PEM) only, shared by many clients.
class TlsTrust {
public:
    explicit TlsTrust(const std::string& certificateFile);
    SSL_CTX* context() const { return context_.get(); }
    bool valid() const { return context_ != nullptr; }

private:
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context_{nullptr, &SSL_CTX_free};
};

class TlsClient {
public:
    // TCP connect to 127.0.0.1:port, TLS handshake with certificate and address checked.
    // nullopt with `error` set on any failure.
    static std::optional<TlsClient> connect(const TlsTrust& trust, std::uint16_t port, std::string& error,
                                            std::chrono::milliseconds timeout = std::chrono::seconds(5));

    TlsClient(TlsClient&&) noexcept = default;
    TlsClient& operator=(TlsClient&&) noexcept = default;

    // Whole; false on error.
    bool send(std::string_view bytes);
    // Up to the end of the HTTP response head ("\r\n\r\n" included); empty on timeout or end.
    std::string readHead(std::chrono::milliseconds timeout = std::chrono::seconds(3));
    int fd() const { return tcp_.fd(); }

private:
    TlsClient() = default;
    // Waits until the socket is readable or writable as OpenSSL asked; false at the deadline.
    bool waitFor(int sslError, std::chrono::steady_clock::time_point deadline) const;

    testsupport::RawClient tcp_;
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl_{nullptr, &SSL_free};
};

} // namespace fleettest

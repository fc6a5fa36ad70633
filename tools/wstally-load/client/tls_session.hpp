// One client TLS session on a non-blocking socket, for a single long-lived connection driven
// by poll() (the count subscriber's): the handshake, reads and writes, each saying what it
// waits for. The load engine keeps its many sessions itself; both word failures alike.
#pragma once

#include <openssl/ssl.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "client/tls_client.hpp"
#include "client/ws_endpoint.hpp"

namespace wsload {

class TlsSession {
public:
    // What a call came to.
    enum class Step : std::uint8_t {
        done,
        wantRead,    // call again once the socket is readable
        wantWrite,   // call again once the socket is writable
        closed,      // the peer ended the session (close_notify, or the stream's end)
        socketError, // the socket failed: errorNumber() says why
        tlsError     // TLS failed: error() says why
    };
    struct Transfer {
        std::size_t bytes = 0; // moved; 0 unless step is done
        Step step = Step::done;
    };

    // Over `fd` to `target`, checking the certificate unless `context` is insecure; nullptr
    // with `error` set when OpenSSL cannot make the session.
    static std::unique_ptr<TlsSession> open(const TlsContext& context, int fd, const Endpoint& target, std::string& error);
    ~TlsSession();
    TlsSession(const TlsSession&) = delete;
    TlsSession& operator=(const TlsSession&) = delete;

    Step handshake();
    Transfer read(char* data, std::size_t size);
    Transfer write(const char* data, std::size_t size);

    // After Step::tlsError: OpenSSL's reason, with the certificate check's result when that
    // failed, as tlsFailureText() words it for the load run.
    const std::string& error() const { return error_; }
    // After Step::socketError: the errno value.
    int errorNumber() const { return errorNumber_; }

private:
    explicit TlsSession(SSL* ssl) : ssl_(ssl) {}
    Step classify(int result);

    SSL* ssl_;
    std::string error_;
    int errorNumber_ = 0;
};

} // namespace wsload

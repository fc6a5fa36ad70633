// The client side of TLS for wss:// targets: one SSL_CTX per worker (peer verification
// against the system's or --ca's certificates, or none with --insecure) and one SSL per
// connection, driven non-blocking by the load engine. Idle connections release OpenSSL's
// read and write buffers (SSL_MODE_RELEASE_BUFFERS), so a held TLS connection costs its
// SSL object and little more.
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <string>

#include "client/ws_endpoint.hpp"
#include "values/outcome.hpp"

namespace wsload {

struct TlsSettings {
    bool insecure = false; // no certificate or host name check
    std::string caFile;    // PEM file of trusted certificates; empty: the system's
};

class TlsContext {
public:
    static Outcome<std::shared_ptr<TlsContext>> create(const TlsSettings& settings);
    ~TlsContext();
    TlsContext(const TlsContext&) = delete;
    TlsContext& operator=(const TlsContext&) = delete;

    // A client SSL on `fd` for `target`: SNI for a host name, and unless insecure the
    // check of the certificate's name or IP address. nullptr (with `error` set) on failure.
    SSL* open(int fd, const Endpoint& target, std::string& error) const;

private:
    explicit TlsContext(SSL_CTX* context) : context_(context) {}
    SSL_CTX* context_;
};

// Why a TLS call failed, for a failure detail: the OpenSSL error queue's first entry (which
// is then cleared), with the verification result when that was the cause; for a handshake
// answered with something other than TLS, "the server did not answer in TLS (is it plain
// ws://?)" instead of OpenSSL's "wrong version number".
std::string tlsFailureText(SSL* ssl, int sslError);

} // namespace wsload

// The socket is switched to non-blocking after the TCP connect, so that every OpenSSL call
// returns WANT_READ or WANT_WRITE instead of blocking, and each wait is a poll with a deadline.
#include "fleet/tls_client.hpp"

#include <fcntl.h>
#include <poll.h>

#include <algorithm>

#include <openssl/err.h>
#include <openssl/x509v3.h>

namespace fleettest {
namespace {

using Clock = std::chrono::steady_clock;

// Takes the oldest entry of OpenSSL's per-thread error queue and drops the rest, so that a later
// failure is not described, or classified by SSL_get_error, from stale entries. With an empty
// queue, as after a plain timeout, the default text stands.
std::string sslErrorText()
{
    char text[256] = "unknown TLS error";
    if (const unsigned long code = ERR_get_error(); code != 0)
        ERR_error_string_n(code, text, sizeof text);
    ERR_clear_error();
    return text;
}

} // namespace

TlsTrust::TlsTrust(const std::string& certificateFile)
{
    context_.reset(SSL_CTX_new(TLS_client_method()));
    if (!context_)
        return;
    // Without SSL_VERIFY_PEER a client handshake would go on even when the certificate does not
    // verify.
    SSL_CTX_set_verify(context_.get(), SSL_VERIFY_PEER, nullptr);
    // A context without its trusted certificate is dropped, so valid() covers both ways of
    // failing.
    if (SSL_CTX_load_verify_locations(context_.get(), certificateFile.c_str(), nullptr) != 1)
        context_.reset();
}

std::optional<TlsClient> TlsClient::connect(const TlsTrust& trust, std::uint16_t port, std::string& error,
                                            std::chrono::milliseconds timeout)
{
    // Taken before the TCP connect, so the time that takes is charged to the handshake.
    const auto deadline = Clock::now() + timeout;
    auto tcp = testsupport::RawClient::tryConnect(port);
    if (!tcp || !trust.valid()) {
        error = tcp ? "no TLS context" : "TCP connect refused";
        return std::nullopt;
    }
    TlsClient client;
    client.tcp_ = std::move(*tcp);
    ::fcntl(client.fd(), F_SETFL, ::fcntl(client.fd(), F_GETFL) | O_NONBLOCK);
    client.ssl_.reset(SSL_new(trust.context()));
    SSL* ssl = client.ssl_.get();
    // Chain verification alone would accept the trusted certificate for any address; the IP
    // parameter makes a mismatch fail the handshake too.
    if (ssl == nullptr || SSL_set_fd(ssl, client.fd()) != 1 ||
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), "127.0.0.1") != 1) {
        error = sslErrorText();
        return std::nullopt;
    }
    for (;;) {
        const int result = SSL_connect(ssl);
        if (result == 1)
            return client;
        const int sslError = SSL_get_error(ssl, result);
        if (!client.waitFor(sslError, deadline)) {
            // A refused certificate has its own verify result, which says more than the error
            // queue. It stays X509_V_OK when the deadline passes first.
            const long verify = SSL_get_verify_result(ssl);
            error = verify != X509_V_OK ? X509_verify_cert_error_string(verify) : "TLS handshake: " + sslErrorText();
            return std::nullopt;
        }
    }
}

// Any other code, such as a closed session, ends the caller's retry loop.
bool TlsClient::waitFor(int sslError, Clock::time_point deadline) const
{
    short events = 0;
    if (sslError == SSL_ERROR_WANT_READ)
        events = POLLIN;
    else if (sslError == SSL_ERROR_WANT_WRITE)
        events = POLLOUT;
    else
        return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd entry{fd(), events, 0};
    // A negative timeout would make poll wait forever, hence the test on `left`. A hang-up also
    // counts as ready, and the next OpenSSL call then reports it.
    return left > 0 && ::poll(&entry, 1, static_cast<int>(left)) > 0;
}

bool TlsClient::send(std::string_view bytes)
{
    const auto deadline = Clock::now() + std::chrono::seconds(3);
    while (!bytes.empty()) {
        const int written = SSL_write(ssl_.get(), bytes.data(), static_cast<int>(bytes.size()));
        if (written > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(written));
            continue;
        }
        // The retry passes the same pointer and length, as OpenSSL requires after an unfinished
        // SSL_write.
        if (!waitFor(SSL_get_error(ssl_.get(), written), deadline))
            return false;
    }
    return true;
}

std::string TlsClient::readHead(std::chrono::milliseconds timeout)
{
    const auto deadline = Clock::now() + timeout;
    std::string head;
    // One byte at a time: nothing past the head is taken from the stream.
    while (head.size() < 16 * 1024 && !head.ends_with("\r\n\r\n")) {
        char byte = 0;
        // Reading comes before polling because bytes already decrypted inside OpenSSL do not make
        // the socket readable.
        const int received = SSL_read(ssl_.get(), &byte, 1);
        if (received == 1) {
            head.push_back(byte);
            continue;
        }
        if (!waitFor(SSL_get_error(ssl_.get(), received), deadline))
            return {};
    }
    return head;
}

} // namespace fleettest

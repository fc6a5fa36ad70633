// TLS 1.2 or newer; session tickets are neither asked for nor kept, since every connection
// makes a handshake of its own, as separate clients would.
#include "client/tls_client.hpp"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstring>

#include "client/socket_address.hpp"

namespace wsload {

// Sets up OpenSSL for client connections and puts its failures into words. create() makes the
// shared SSL_CTX with its protocol floor and trust settings, and open() derives from it one SSL
// per socket, bound to the target's name but not yet shaken hands. The caller runs the handshake
// and frees the SSL. tlsFailureText() reads the thread's error queue and errno, so it has to run
// right after the failing call.
Outcome<std::shared_ptr<TlsContext>> TlsContext::create(const TlsSettings& settings)
{
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    if (context == nullptr)
        return Failure{"cannot set up TLS: " + tlsFailureText(nullptr, SSL_ERROR_SSL)};
    // Owned from here on, so the failure return further down frees the SSL_CTX too.
    std::shared_ptr<TlsContext> tls(new TlsContext(context));
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    // SSL_write() may then report part of the data as sent, and a retry may pass the same bytes
    // from another address.
    SSL_CTX_set_mode(context, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE |
                                  SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_CTX_set_options(context, SSL_OP_NO_TICKET);
    SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_OFF);
    if (settings.insecure) {
        SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr);
        return tls;
    }
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    const int loaded = settings.caFile.empty() ? SSL_CTX_set_default_verify_paths(context)
                                               : SSL_CTX_load_verify_locations(context, settings.caFile.c_str(), nullptr);
    if (loaded != 1)
        return Failure{"cannot load trusted certificates" +
                       (settings.caFile.empty() ? std::string() : " from " + settings.caFile) + ": " +
                       tlsFailureText(nullptr, SSL_ERROR_SSL)};
    return tls;
}

TlsContext::~TlsContext()
{
    SSL_CTX_free(context_);
}

SSL* TlsContext::open(int fd, const Endpoint& target, std::string& error) const
{
    SSL* ssl = SSL_new(context_);
    if (ssl == nullptr || SSL_set_fd(ssl, fd) != 1) {
        error = "SSL_new: " + tlsFailureText(nullptr, SSL_ERROR_SSL);
        // SSL_free() accepts nullptr, so one branch serves both failures. It leaves the socket
        // open, as SSL_set_fd() does not hand over the descriptor.
        SSL_free(ssl);
        return nullptr;
    }
    // SNI carries host names only, so an IP literal is sent without it.
    const bool literal = parseIpLiteral(target.host).has_value();
    if (!literal)
        SSL_set_tlsext_host_name(ssl, target.host.c_str());
    // Verifying the chain alone would accept a trusted certificate issued for some other host. The
    // expected name or address has to be set before the handshake, which does the check.
    if (SSL_get_verify_mode(ssl) != SSL_VERIFY_NONE) {
        X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
        const int named = literal ? X509_VERIFY_PARAM_set1_ip_asc(param, target.host.c_str())
                                  : X509_VERIFY_PARAM_set1_host(param, target.host.c_str(), 0);
        if (named != 1) {
            error = "cannot check the certificate for " + target.host;
            SSL_free(ssl);
            return nullptr;
        }
    }
    SSL_set_connect_state(ssl);
    return ssl;
}

std::string tlsFailureText(SSL* ssl, int sslError)
{
    // Takes the oldest entry, then drops the rest so that a later call does not mistake them for
    // its own.
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    // The first bytes back were no TLS record: most often an HTTP answer from a plain port.
    if (ERR_GET_LIB(code) == ERR_LIB_SSL && ERR_GET_REASON(code) == SSL_R_WRONG_VERSION_NUMBER &&
        ssl != nullptr && !SSL_is_init_finished(ssl))
        return "the server did not answer in TLS (is it plain ws://?)";
    std::string text;
    if (code != 0) {
        char buffer[256];
        ERR_error_string_n(code, buffer, sizeof buffer);
        const char* reason = ERR_reason_error_string(code);
        text = reason != nullptr ? reason : buffer;
    } else if (sslError == SSL_ERROR_SYSCALL) {
        // An errno of 0 means the stream ended without a socket error, which holds only if the
        // caller zeroed errno before the call.
        text = errno != 0 ? std::strerror(errno) : "the peer closed the connection";
    } else if (sslError == SSL_ERROR_ZERO_RETURN) {
        text = "the peer closed the TLS session";
    } else {
        text = "TLS error " + std::to_string(sslError);
    }
    // The result stays X509_V_OK when the handshake failed before the certificate was checked, and
    // then nothing is added. Otherwise the text reads like "certificate verify failed: certificate
    // has expired".
    if (ssl != nullptr && SSL_get_verify_mode(ssl) != SSL_VERIFY_NONE) {
        const long verify = SSL_get_verify_result(ssl);
        if (verify != X509_V_OK)
            text += ": " + std::string(X509_verify_cert_error_string(verify));
    }
    return text;
}

} // namespace wsload

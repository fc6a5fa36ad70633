// OpenSSL's error queue is per thread and shared by every session: each call clears it
// first, so that SSL_get_error() reads this session's failure only.
#include "client/tls_session.hpp"

#include <openssl/err.h>

#include <algorithm>
#include <cerrno>
#include <climits>

namespace wsload {

// Drives one TLS session over a socket that the caller keeps and closes; the session owns only the
// SSL. The handshake, reads and writes share one pattern: reset errno and the error queue, make a
// single OpenSSL call, and hand any result but success to classify(). That turns it into a Step
// and stores the reason for error() or errorNumber().
std::unique_ptr<TlsSession> TlsSession::open(const TlsContext& context, int fd, const Endpoint& target, std::string& error)
{
    SSL* ssl = context.open(fd, target, error);
    return ssl == nullptr ? nullptr : std::unique_ptr<TlsSession>(new TlsSession(ssl));
}

TlsSession::~TlsSession()
{
    SSL_free(ssl_);
}

TlsSession::Step TlsSession::classify(int result)
{
    const int error = SSL_get_error(ssl_, result);
    if (error == SSL_ERROR_WANT_READ)
        return Step::wantRead;
    if (error == SSL_ERROR_WANT_WRITE)
        return Step::wantWrite;
    // An empty queue with errno still 0 is a stream that ended without close_notify.
    if (error == SSL_ERROR_ZERO_RETURN || (error == SSL_ERROR_SYSCALL && ERR_peek_error() == 0 && errno == 0)) {
        ERR_clear_error();
        return Step::closed;
    }
    if (error == SSL_ERROR_SYSCALL && ERR_peek_error() == 0 && errno != EPROTO) {
        // Saved at once, since later calls may overwrite errno.
        errorNumber_ = errno;
        return Step::socketError;
    }
    error_ = tlsFailureText(ssl_, error);
    return Step::tlsError;
}

TlsSession::Step TlsSession::handshake()
{
    // A stale errno would make classify() report a socket failure where the peer merely closed.
    errno = 0;
    ERR_clear_error();
    const int done = SSL_do_handshake(ssl_);
    return done == 1 ? Step::done : classify(done);
}

TlsSession::Transfer TlsSession::read(char* data, std::size_t size)
{
    errno = 0;
    ERR_clear_error();
    // SSL_read() takes an int, so a larger size is capped rather than wrapped.
    const int got = SSL_read(ssl_, data, static_cast<int>(std::min<std::size_t>(size, INT_MAX)));
    return got > 0 ? Transfer{static_cast<std::size_t>(got), Step::done} : Transfer{0, classify(got)};
}

TlsSession::Transfer TlsSession::write(const char* data, std::size_t size)
{
    errno = 0;
    ERR_clear_error();
    // Step::done can come with fewer bytes than asked for, so callers must compare the count.
    const int sent = SSL_write(ssl_, data, static_cast<int>(std::min<std::size_t>(size, INT_MAX)));
    return sent > 0 ? Transfer{static_cast<std::size_t>(sent), Step::done} : Transfer{0, classify(sent)};
}

} // namespace wsload

// The subscriber's bytes: plain, or over TLS for wss:// URLs, whose failures are worded as
// the load run words them ("TLS handshake with HOST:PORT: ...").
#include "client/count_subscriber.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace wsload {

void CountSubscriber::connected()
{
    if (!endpoint_.tls) {
        sendRequest();
        return;
    }
    std::string error;
    tls_ = request_.tls ? TlsSession::open(*request_.tls, fd_, endpoint_, error) : nullptr;
    if (!tls_) {
        fail(Problem::tlsFailed, request_.tls ? error : "no TLS set up for " + endpoint_.url());
        return;
    }
    stage_ = Stage::securing;
    continueHandshake();
}

void CountSubscriber::continueHandshake()
{
    const TlsSession::Step step = tls_->handshake();
    if (step == TlsSession::Step::done)
        sendRequest();
    else if (step == TlsSession::Step::wantWrite)
        wantWrite_ = true;
    else if (step != TlsSession::Step::wantRead)
        tlsFailed(step, "TLS handshake with ");
}

// In the load run's words: a socket failure during the handshake is the connect's, any
// other a failure of TLS itself.
void CountSubscriber::tlsFailed(TlsSession::Step step, const std::string& during)
{
    if (step == TlsSession::Step::socketError)
        fail(Problem::unreachable, "connect to " + endpoint_.hostPort() + ": " + std::strerror(tls_->errorNumber()));
    else if (step == TlsSession::Step::closed)
        fail(Problem::unreachable, during + endpoint_.hostPort() + ": the peer closed the connection");
    else
        fail(stage_ == Stage::securing ? Problem::tlsFailed : Problem::unreachable,
             during + endpoint_.hostPort() + ": " + tls_->error());
}

ssize_t CountSubscriber::receive(char* data, std::size_t size)
{
    if (!tls_) {
        const ssize_t got = ::recv(fd_, data, size, 0);
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            return 0;
        if (got <= 0)
            fail(Problem::unreachable, got == 0 ? endpoint_.hostPort() + " closed the connection"
                                                : "reading from " + endpoint_.hostPort() + ": " + std::strerror(errno));
        return got == 0 ? -1 : got;
    }
    const TlsSession::Transfer got = tls_->read(data, size);
    if (got.step == TlsSession::Step::done || got.step == TlsSession::Step::wantRead)
        return static_cast<ssize_t>(got.bytes);
    if (got.step == TlsSession::Step::wantWrite) {
        wantWrite_ = true;
        return 0;
    }
    if (got.step == TlsSession::Step::closed)
        fail(Problem::unreachable, endpoint_.hostPort() + " closed the connection");
    else if (got.step == TlsSession::Step::socketError)
        fail(Problem::unreachable, "reading from " + endpoint_.hostPort() + ": " + std::strerror(tls_->errorNumber()));
    else
        tlsFailed(got.step, "reading from ");
    return -1;
}

// A fresh connection's buffer takes a request (or a pong) of this size whole: what does not
// go at once is a failure.
ssize_t CountSubscriber::transmit(const std::string& data)
{
    if (!tls_) {
        const ssize_t sent = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
        return sent == static_cast<ssize_t>(data.size()) ? sent : -1;
    }
    const TlsSession::Transfer sent = tls_->write(data.data(), data.size());
    if (sent.step != TlsSession::Step::done || sent.bytes != data.size())
        errno = sent.step == TlsSession::Step::socketError ? tls_->errorNumber() : EPROTO;
    return sent.bytes == data.size() ? static_cast<ssize_t>(sent.bytes) : -1;
}

} // namespace wsload

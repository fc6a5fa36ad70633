// wstally-test-tls-relay: a TLS-terminating relay for wss:// tests and benchmarks, as a
// load balancer that terminates TLS would be. Listens on 127.0.0.1 (port of the system's
// choosing, printed as the first line on standard output), makes a self-signed certificate
// at start (written as PEM to --cert FILE, for --ca), and relays each TLS connection's
// bytes to 127.0.0.1:--backend and back; with several --backend ports, to each in turn
// (round robin, as a load balancer would). One thread, epoll, non-blocking OpenSSL; ends on
// SIGTERM or when standard input closes.
//
//   wstally-test-tls-relay --backend PORT [--backend PORT...] --cert FILE
//                          [--san "IP:127.0.0.1,DNS:localhost"]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

// Both sides of one relayed connection and what waits to be written to each.
struct Pair {
    // Both descriptors and the SSL object are released by Relay::end(), not by a destructor, so
    // dropping the last pointer to a Pair without end() would leak them.
    int client = -1;
    int backend = -1;
    SSL* ssl = nullptr;
    bool handshaken = false;
    // Plain bytes read from the backend and not yet taken by SSL_write; the other buffer holds
    // decrypted bytes still to be sent to the backend.
    std::string toClient;
    std::string toBackend;
};

// Builds the key and certificate in memory and writes out only the certificate; the key never
// reaches the disk. The caller owns the returned context.
SSL_CTX* makeContext(const std::string& san, const std::string& certPath)
{
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    // The version field counts from zero, so 2 means X.509 v3, the version that allows the
    // extensions added below.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    // Starts an hour in the past, so a clock slightly behind this one still finds the certificate
    // valid.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 7 * 24 * 3600);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("wstally test"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509_set_pubkey(cert, key);
    X509V3_CTX v3{};
    X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
    // Clients match the host they dialled against the alternative names, and CA:TRUE lets this
    // same certificate serve as the trusted root given to them. X509_add_ext stores a copy, hence
    // the free in each pass.
    for (const auto& [nid, value] : {std::pair{NID_subject_alt_name, san}, std::pair{NID_basic_constraints, std::string("critical,CA:TRUE")}}) {
        X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &v3, nid, value.c_str());
        X509_add_ext(cert, extension, -1);
        X509_EXTENSION_free(extension);
    }
    // The signature covers names, dates, key and extensions, so it has to come after the last
    // change to them.
    X509_sign(cert, key, EVP_sha256());
    if (FILE* out = std::fopen(certPath.c_str(), "w")) {
        PEM_write_X509(out, cert);
        std::fclose(out);
    }
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    // Partial writes let SSL_write report part of a long buffer as done. The moving-buffer mode is
    // needed because toClient is a std::string that may grow and reallocate between a blocked
    // write and its retry.
    SSL_CTX_set_mode(context, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_CTX_set_num_tickets(context, 0);
    SSL_CTX_use_certificate(context, cert);
    SSL_CTX_use_PrivateKey(context, key);
    // The context holds its own references to both, so these calls only give up the local ones.
    X509_free(cert);
    EVP_PKEY_free(key);
    return context;
}

class Relay {
public:
    Relay(SSL_CTX* context, std::vector<std::uint16_t> backendPorts)
        : context_(context), backendPorts_(std::move(backendPorts))
    {
    }

    bool listen()
    {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        const int on = 1;
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port is left at zero for the system to choose; getsockname then overwrites the
        // address with the real one.
        socklen_t length = sizeof address;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 4096) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return false;
        port_ = ntohs(address.sin_port);
        epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
        watch(listener_, EPOLLIN);
        watch(STDIN_FILENO, EPOLLIN);
        return true;
    }
    std::uint16_t port() const { return port_; }

    // Until SIGTERM (the wait returns early) or standard input ends.
    void run(const volatile sig_atomic_t& stop)
    {
        epoll_event events[256];
        while (!stop) {
            // The 200 ms limit covers a SIGTERM that lands between the test of stop and the wait:
            // the flag is then seen at the next timeout.
            const int count = ::epoll_wait(epoll_, events, 256, 200);
            for (int i = 0; i < count; ++i) {
                const int fd = events[i].data.fd;
                if (fd == STDIN_FILENO) {
                    char byte;
                    if (::read(STDIN_FILENO, &byte, 1) <= 0)
                        return;
                } else if (fd == listener_) {
                    acceptAll();
                } else if (auto found = owners_.find(fd); found != owners_.end()) {
                    // The pointer is copied into pump's parameter, which keeps the Pair alive when
                    // end() erases this map entry during the call. Looking the descriptor up for
                    // every event also skips one whose pair ended earlier in the same batch.
                    pump(found->second);
                }
            }
        }
    }

private:
    void watch(int fd, std::uint32_t events)
    {
        epoll_event event{};
        event.events = events;
        event.data.fd = fd;
        ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event);
    }

    void acceptAll()
    {
        // Bounded by the listen queue: each pass takes one connection.
        for (;;) {
            const int client = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (client < 0)
                return;
            const int backend = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            // The counter advances even if the connect fails. With two ports, connections go to
            // the first, the second, then the first again.
            address.sin_port = htons(backendPorts_[nextBackend_++ % backendPorts_.size()]);
            // EINPROGRESS is the normal answer of a non-blocking connect; the connection completes
            // later and epoll reports it.
            if (backend < 0 || (::connect(backend, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 && errno != EINPROGRESS)) {
                ::close(client);
                if (backend >= 0)
                    ::close(backend);
                continue;
            }
            auto pair = std::make_shared<Pair>();
            pair->client = client;
            pair->backend = backend;
            pair->ssl = SSL_new(context_);
            SSL_set_fd(pair->ssl, client);
            SSL_set_accept_state(pair->ssl);
            owners_[client] = pair;
            owners_[backend] = pair;
            // Edge-triggered: readiness is reported when it changes, not for as long as it lasts.
            // In return, write interest can stay registered for good without waking the loop
            // constantly.
            watch(client, EPOLLIN | EPOLLOUT | EPOLLET);
            watch(backend, EPOLLIN | EPOLLOUT | EPOLLET);
            pump(pair);
        }
    }

    void end(const std::shared_ptr<Pair>& pair)
    {
        // The entries go before the descriptors are closed, because the system may give the same
        // numbers to the next connection. SSL_free does not close a descriptor set with
        // SSL_set_fd, so the client is closed once, below.
        owners_.erase(pair->client);
        owners_.erase(pair->backend);
        SSL_free(pair->ssl);
        ::close(pair->client);
        ::close(pair->backend);
    }

    // Moves whatever can move, both ways, until both sides would block.
    void pump(std::shared_ptr<Pair> pair)
    {
        if (!pair->handshaken) {
            const int done = SSL_do_handshake(pair->ssl);
            if (done != 1) {
                const int error = SSL_get_error(pair->ssl, done);
                if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE)
                    end(pair);
                // The error queue belongs to the thread, not the connection; an entry left here
                // could make SSL_get_error misjudge another client.
                ERR_clear_error();
                return;
            }
            // Falls through to the relaying: the backend may have become ready during the
            // handshake, and that edge is not reported again.
            pair->handshaken = true;
        }
        char buffer[16384];
        bool open = true;
        // Each pass moves at least one chunk or stops.
        for (int round = 0; round < 64 && open; ++round) {
            bool moved = false;
            const int got = SSL_read(pair->ssl, buffer, sizeof buffer);
            if (got > 0) {
                pair->toBackend.append(buffer, static_cast<std::size_t>(got));
                moved = true;
            } else {
                const int error = SSL_get_error(pair->ssl, got);
                open = error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE;
                ERR_clear_error();
            }
            const ssize_t back = ::recv(pair->backend, buffer, sizeof buffer, 0);
            if (back > 0) {
                pair->toClient.append(buffer, static_cast<std::size_t>(back));
                moved = true;
            } else if (back == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOTCONN)) {
                // The pass still goes on to the writes below, so bytes already read get one more
                // try before the pair is ended.
                open = false;
            }
            if (!pair->toBackend.empty()) {
                // May take only a part: if 10000 of 16384 bytes go out, the remaining 6384 stay at
                // the front for the next try.
                const ssize_t sent = ::send(pair->backend, pair->toBackend.data(), pair->toBackend.size(), MSG_NOSIGNAL);
                if (sent > 0)
                    pair->toBackend.erase(0, static_cast<std::size_t>(sent));
            }
            if (!pair->toClient.empty()) {
                const int sent = SSL_write(pair->ssl, pair->toClient.data(), static_cast<int>(pair->toClient.size()));
                if (sent > 0)
                    pair->toClient.erase(0, static_cast<std::size_t>(sent));
                ERR_clear_error();
            }
            // Only reads count as movement, so a pass that merely wrote also ends the loop.
            if (!moved)
                break;
        }
        if (!open)
            end(pair);
    }

    SSL_CTX* context_;
    std::vector<std::uint16_t> backendPorts_;
    std::size_t nextBackend_ = 0;
    int listener_ = -1;
    int epoll_ = -1;
    std::uint16_t port_ = 0;
    // Each pair is entered twice, under its client and its backend descriptor, so an event on
    // either side reaches the same Pair.
    std::unordered_map<int, std::shared_ptr<Pair>> owners_;
};

volatile sig_atomic_t stopRequested = 0;

void onTerminate(int)
{
    stopRequested = 1;
}

} // namespace

int main(int argc, char** argv)
{
    std::string certPath, san = "IP:127.0.0.1,DNS:localhost";
    std::vector<std::uint16_t> backends;
    bool badBackend = false;
    // Options are taken two at a time with their values; a last word without a value is not looked
    // at.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--backend") {
            const long backend = std::strtol(argv[i + 1], nullptr, 10);
            // Checked before the cast to 16 bits, which would turn 70000 into 4464. Text that is
            // not a number gives 0 and is refused too.
            badBackend = badBackend || backend <= 0 || backend > 65535;
            backends.push_back(static_cast<std::uint16_t>(backend));
        } else if (option == "--cert")
            certPath = argv[i + 1];
        else if (option == "--san")
            san = argv[i + 1];
    }
    if (backends.empty() || badBackend || certPath.empty()) {
        std::fputs("usage: wstally-test-tls-relay --backend PORT [--backend PORT...] --cert FILE [--san LIST]\n", stderr);
        return 2;
    }
    ::signal(SIGPIPE, SIG_IGN);
    struct sigaction action{};
    action.sa_handler = onTerminate;
    ::sigaction(SIGTERM, &action, nullptr);
    // The certificate file is written while this argument is evaluated, before the port is
    // printed, so whoever has read the port can already open the file.
    Relay relay(makeContext(san, certPath), backends);
    if (!relay.listen()) {
        std::perror("wstally-test-tls-relay: listen");
        return 1;
    }
    std::printf("%u\n", relay.port());
    // Output to a pipe is held back in a buffer, and a parent waiting for the port would not see
    // it without this.
    std::fflush(stdout);
    relay.run(stopRequested);
    return 0;
}

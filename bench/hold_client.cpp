// A bare load client for the benchmarks: opens WebSocket connections on non-blocking
// sockets from one source address, with real handshakes, and holds them. Commands on
// standard input: "open N" opens N more and answers "held M SECONDS" (M held in all);
// "close" aborts every connection (a reset, so no TIME_WAIT is left to crowd the source
// address's ports before the next open) and answers "closed"; end of input ends the process.
// It runs beside the server on the same cores, so it spends as few system calls per
// connection as it can: the request goes out right after connect() (on loopback the
// connection is almost always up by then), and one-shot epoll registrations need no removal.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

namespace {

struct Options {
    std::string server = "127.0.0.1";
    int port = 8080;
    std::string source = "127.0.0.1";
    std::string path = "/ws";
    int inflight = 250;
};

enum class State : unsigned char { connecting, handshaking, held, failed };

struct Connection {
    int fd;
    State state;
    unsigned short received;
};

std::string handshakeRequest(const Options& options)
{
    return "GET " + options.path + " HTTP/1.1\r\nHost: " + options.server +
           "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
}

// The server's answer to the fixed key above, byte for byte.
constexpr std::string_view expectedResponse =
    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";

class Holder {
public:
    explicit Holder(Options options) : options_(std::move(options)), request_(handshakeRequest(options_))
    {
        epoll_ = epoll_create1(0);
        server_.sin_family = AF_INET;
        server_.sin_port = htons(static_cast<uint16_t>(options_.port));
        inet_pton(AF_INET, options_.server.c_str(), &server_.sin_addr);
        source_.sin_family = AF_INET;
        inet_pton(AF_INET, options_.source.c_str(), &source_.sin_addr);
    }

    // Opens `count` more connections; returns false if any failed.
    bool open(std::size_t count)
    {
        std::size_t target = held_ + count;
        std::size_t started = 0;
        int inflight = 0;
        epoll_event events[256];
        while (held_ < target) {
            while (inflight < options_.inflight && started < count) {
                if (!startOne())
                    return false;
                ++started;
                ++inflight;
            }
            int ready = epoll_wait(epoll_, events, 256, 5000);
            if (ready <= 0) {
                std::fprintf(stderr, "hold_client: timed out with %d in flight\n", inflight);
                return false;
            }
            for (int i = 0; i < ready; ++i) {
                Connection& connection = connections_[events[i].data.u32];
                if (!advance(connection, events[i].data.u32))
                    return false;
                if (connection.state == State::held) {
                    --inflight;
                    ++held_;
                }
            }
        }
        return true;
    }

    void closeAll()
    {
        const linger reset{1, 0};
        for (auto& connection : connections_) {
            setsockopt(connection.fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            ::close(connection.fd);
        }
        connections_.clear();
        held_ = 0;
    }

    std::size_t held() const { return held_; }

private:
    bool startOne()
    {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        if (fd < 0) {
            std::perror("hold_client: socket");
            return false;
        }
        int on = 1;
        // Pick the port at connect time, so that one source address can reach every port.
        setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&source_), sizeof source_) != 0) {
            std::perror("hold_client: bind");
            ::close(fd);
            return false;
        }
        int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&server_), sizeof server_);
        if (rc != 0 && errno != EINPROGRESS) {
            std::perror("hold_client: connect");
            ::close(fd);
            return false;
        }
        connections_.push_back({fd, State::connecting, 0});
        epoll_event event{};
        event.events = EPOLLOUT | EPOLLONESHOT;
        if (sendRequest(connections_.back())) {
            connections_.back().state = State::handshaking;
            event.events = EPOLLIN | EPOLLONESHOT;
        } else if (errno != EAGAIN) {
            std::perror("hold_client: send");
            return false;
        }
        event.data.u32 = static_cast<uint32_t>(connections_.size() - 1);
        epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event);
        return true;
    }

    bool sendRequest(const Connection& connection)
    {
        return ::send(connection.fd, request_.data(), request_.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(request_.size());
    }

    // Takes one readiness event; a connection that is not yet held is armed again.
    bool advance(Connection& connection, uint32_t index)
    {
        if (connection.state == State::connecting) {
            if (!sendRequest(connection)) {
                std::fprintf(stderr, "hold_client: connect/send failed: %s\n", std::strerror(errno));
                connection.state = State::failed;
                return false;
            }
            connection.state = State::handshaking;
        } else {
            char buffer[256];
            ssize_t n = ::recv(connection.fd, buffer, sizeof buffer, 0);
            if (n <= 0 || connection.received + static_cast<std::size_t>(n) > expectedResponse.size() ||
                std::string_view(buffer, n) != expectedResponse.substr(connection.received, n)) {
                std::fprintf(stderr, "hold_client: bad handshake response\n");
                connection.state = State::failed;
                return false;
            }
            connection.received += static_cast<unsigned short>(n);
            if (connection.received == expectedResponse.size()) {
                connection.state = State::held; // left disarmed: nothing more is read
                return true;
            }
        }
        epoll_event event{};
        event.events = EPOLLIN | EPOLLONESHOT;
        event.data.u32 = index;
        epoll_ctl(epoll_, EPOLL_CTL_MOD, connection.fd, &event);
        return true;
    }

    Options options_;
    std::string request_;
    int epoll_;
    sockaddr_in server_{};
    sockaddr_in source_{};
    std::vector<Connection> connections_;
    std::size_t held_ = 0;
};

} // namespace

int main(int argc, char** argv)
{
    Options options;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string name = argv[i];
        std::string value = argv[i + 1];
        if (name == "--server") options.server = value;
        else if (name == "--port") options.port = std::atoi(value.c_str());
        else if (name == "--source") options.source = value;
        else if (name == "--path") options.path = value;
        else if (name == "--inflight") options.inflight = std::atoi(value.c_str());
        else {
            std::fprintf(stderr, "hold_client: unknown option %s\n", name.c_str());
            return 2;
        }
    }
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);

    Holder holder(options);
    std::string command;
    while (std::cin >> command) {
        if (command == "open") {
            std::size_t count = 0;
            std::cin >> count;
            auto start = std::chrono::steady_clock::now();
            bool ok = holder.open(count);
            double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            std::printf("%s %zu %.6f\n", ok ? "held" : "failed", holder.held(), seconds);
        } else if (command == "close") {
            holder.closeAll();
            std::printf("closed\n");
        }
        std::fflush(stdout);
    }
    holder.closeAll();
}

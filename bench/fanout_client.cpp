// Fan-out timing from the outside: subscribes N connections to "/ws-count" from one source
// address, reads every byte that arrives (epoll, one thread), and stamps each count message
// with CLOCK_MONOTONIC. After all are subscribed it waits one second and then for a quiet gap,
// so that the on-connect messages and any pass already under way are left out. From then on
// a pass is every message arriving within --window-ms (800) of the first one after a gap
// (passes start more than a second apart); its spread is the time from its first to its
// last arrival.
// Prints "subscribed N SECONDS", one "pass I messages M spread_ms X" per pass and finally
// "median_spread_ms X"; "failed ..." and status 1 on any error or when --timeout-s runs out.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

struct Options {
    std::string server = "127.0.0.1";
    int port = 8080;
    std::string source = "127.0.0.1";
    int connections = 10000;
    int inflight = 250;
    int passes = 5;
    int windowMs = 800;
    int quietMs = 300;
    int timeoutS = 90;
};

double now()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

constexpr std::string_view expectedResponse =
    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";

enum class State : unsigned char { connecting, handshaking, subscribed };

struct Subscriber {
    int fd = -1;
    State state = State::connecting;
    unsigned short handshakeBytes = 0;
    unsigned char headerBytes = 0; // of the current frame's two-byte header
    unsigned char payloadLeft = 0;
};

struct Pass {
    double first;
    double last;
    int messages;
};

[[noreturn]] void fail(const char* what)
{
    std::printf("failed %s%s%s\n", what, errno ? ": " : "", errno ? std::strerror(errno) : "");
    std::fflush(stdout);
    std::exit(1);
}

// Walks the frames in `data`; returns how many ended in it, or -1 for a frame this client
// does not expect from the server (anything but a short unmasked frame).
int countFrames(Subscriber& s, const unsigned char* data, std::size_t size)
{
    int ended = 0;
    for (std::size_t i = 0; i < size;) {
        if (s.headerBytes == 0) {
            if (data[i] != 0x81)
                return -1;
            s.headerBytes = 1;
            ++i;
        } else if (s.headerBytes == 1) {
            if (data[i] >= 126)
                return -1;
            s.payloadLeft = data[i];
            s.headerBytes = 2;
            ++i;
        } else {
            std::size_t take = std::min<std::size_t>(s.payloadLeft, size - i);
            s.payloadLeft = static_cast<unsigned char>(s.payloadLeft - take);
            i += take;
        }
        if (s.headerBytes == 2 && s.payloadLeft == 0) {
            s.headerBytes = 0;
            ++ended;
        }
    }
    return ended;
}

} // namespace

int main(int argc, char** argv)
{
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string name = argv[i];
        const char* value = argv[i + 1];
        if (name == "--server") o.server = value;
        else if (name == "--port") o.port = std::atoi(value);
        else if (name == "--source") o.source = value;
        else if (name == "--connections") o.connections = std::atoi(value);
        else if (name == "--inflight") o.inflight = std::atoi(value);
        else if (name == "--passes") o.passes = std::atoi(value);
        else if (name == "--window-ms") o.windowMs = std::atoi(value);
        else if (name == "--quiet-ms") o.quietMs = std::atoi(value);
        else if (name == "--timeout-s") o.timeoutS = std::atoi(value);
        else {
            std::fprintf(stderr, "fanout_client: unknown option %s\n", name.c_str());
            return 2;
        }
    }
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);

    sockaddr_in server{}, source{};
    server.sin_family = source.sin_family = AF_INET;
    server.sin_port = htons(static_cast<uint16_t>(o.port));
    if (inet_pton(AF_INET, o.server.c_str(), &server.sin_addr) != 1 ||
        inet_pton(AF_INET, o.source.c_str(), &source.sin_addr) != 1)
        fail("bad address");
    const std::string request = "GET /ws-count HTTP/1.1\r\nHost: " + o.server +
                                "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

    const int epoll = epoll_create1(0);
    std::vector<Subscriber> subscribers(static_cast<std::size_t>(o.connections));
    const double deadline = now() + o.timeoutS;
    const double start = now();
    int started = 0, inflight = 0, subscribed = 0;
    double allSubscribed = 0, lastArrival = 0;
    bool recording = false;
    std::vector<Pass> passes;
    std::vector<epoll_event> events(1024);
    unsigned char buffer[4096];

    for (;;) {
        const double t = now();
        if (t > deadline) {
            errno = 0;
            fail("timed out");
        }
        while (inflight < o.inflight && started < o.connections) {
            Subscriber& s = subscribers[static_cast<std::size_t>(started)];
            s.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            if (s.fd < 0)
                fail("socket");
            int on = 1;
            setsockopt(s.fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
            if (::bind(s.fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0)
                fail("bind");
            if (::connect(s.fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0 && errno != EINPROGRESS)
                fail("connect");
            epoll_event event{};
            event.events = EPOLLOUT;
            event.data.u32 = static_cast<uint32_t>(started);
            epoll_ctl(epoll, EPOLL_CTL_ADD, s.fd, &event);
            ++started;
            ++inflight;
        }
        if (subscribed == o.connections && !recording && t - allSubscribed >= 1.0 && t - lastArrival >= o.quietMs * 1e-3)
            recording = true;
        if (recording && !passes.empty() && t - passes.back().first > o.windowMs * 1e-3 &&
            static_cast<int>(passes.size()) == o.passes)
            break;

        int ready = epoll_wait(epoll, events.data(), static_cast<int>(events.size()), 20);
        if (ready < 0 && errno != EINTR)
            fail("epoll_wait");
        for (int i = 0; i < ready; ++i) {
            Subscriber& s = subscribers[events[i].data.u32];
            if (s.state == State::connecting) {
                int error = 0;
                socklen_t length = sizeof error;
                getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &error, &length);
                errno = error;
                if (error != 0)
                    fail("connect");
                if (::send(s.fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
                    fail("send request");
                s.state = State::handshaking;
                epoll_event event{};
                event.events = EPOLLIN;
                event.data.u32 = events[i].data.u32;
                epoll_ctl(epoll, EPOLL_CTL_MOD, s.fd, &event);
                continue;
            }
            ssize_t n = ::recv(s.fd, buffer, sizeof buffer, 0);
            if (n < 0 && errno == EAGAIN)
                continue;
            if (n <= 0) {
                if (n == 0)
                    errno = 0;
                fail("subscriber closed by the server");
            }
            const double arrival = now();
            std::size_t offset = 0;
            if (s.state == State::handshaking) {
                offset = std::min<std::size_t>(static_cast<std::size_t>(n), expectedResponse.size() - s.handshakeBytes);
                if (std::string_view(reinterpret_cast<char*>(buffer), offset) !=
                    expectedResponse.substr(s.handshakeBytes, offset)) {
                    errno = 0;
                    fail("bad handshake response");
                }
                s.handshakeBytes = static_cast<unsigned short>(s.handshakeBytes + offset);
                if (s.handshakeBytes == expectedResponse.size()) {
                    s.state = State::subscribed;
                    --inflight;
                    if (++subscribed == o.connections) {
                        allSubscribed = arrival;
                        std::printf("subscribed %d %.6f\n", subscribed, arrival - start);
                        std::fflush(stdout);
                    }
                }
            }
            int ended = countFrames(s, buffer + offset, static_cast<std::size_t>(n) - offset);
            if (ended < 0) {
                errno = 0;
                fail("unexpected frame");
            }
            if (ended == 0)
                continue;
            lastArrival = arrival;
            if (!recording)
                continue;
            if (passes.empty() || arrival - passes.back().first > o.windowMs * 1e-3) {
                if (static_cast<int>(passes.size()) == o.passes)
                    continue; // the next pass began before the last one was closed
                passes.push_back({arrival, arrival, 0});
            }
            passes.back().last = arrival;
            passes.back().messages += ended;
        }
    }

    std::vector<double> spreads;
    for (std::size_t i = 0; i < passes.size(); ++i) {
        double spread = (passes[i].last - passes[i].first) * 1e3;
        spreads.push_back(spread);
        std::printf("pass %zu messages %d spread_ms %.3f\n", i + 1, passes[i].messages, spread);
    }
    std::sort(spreads.begin(), spreads.end());
    std::printf("median_spread_ms %.3f\n", spreads[spreads.size() / 2]);
    std::fflush(stdout);
    for (auto& s : subscribers)
        if (s.fd >= 0)
            ::close(s.fd);
    return 0;
}

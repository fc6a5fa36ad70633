// The floor for one broadcast pass: a bare loop of one non-blocking send() of the same
// 14-byte text frame (0x81 0x0C {"count":0}\n) over each of N loopback TCP sockets. A forked
// child is the far end: it accepts the N connections and reads everything with epoll, so the
// send buffers never fill. Two processes, so each stays within its open-file limit.
// Prints one "loop I ms X" per repeat and "median_ms X"; "failed ..." and status 1 on error.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

double now()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

[[noreturn]] void fail(const char* what)
{
    std::printf("failed %s: %s\n", what, std::strerror(errno));
    std::fflush(stdout);
    std::exit(1);
}

// The receiving end: accepts `count` connections, says so with one byte on `ready`, then
// reads and drops whatever arrives until `control` reaches its end or `timeoutS` passes.
[[noreturn]] void sink(int listener, int count, int ready, int control, int timeoutS)
{
    const int epoll = epoll_create1(0);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = listener;
    epoll_ctl(epoll, EPOLL_CTL_ADD, listener, &event);
    event.data.fd = control;
    epoll_ctl(epoll, EPOLL_CTL_ADD, control, &event);
    const double deadline = now() + timeoutS;
    int accepted = 0;
    std::vector<epoll_event> events(1024);
    char buffer[4096];
    while (now() < deadline) {
        int n = epoll_wait(epoll, events.data(), static_cast<int>(events.size()), 100);
        for (int i = 0; i < n; ++i) {
            int fd = events[i].data.fd;
            if (fd == control)
                _exit(0);
            if (fd == listener) {
                for (int c; (c = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK)) >= 0;) {
                    event.data.fd = c;
                    epoll_ctl(epoll, EPOLL_CTL_ADD, c, &event);
                    if (++accepted == count && ::write(ready, "r", 1) != 1)
                        _exit(1);
                }
                continue;
            }
            if (::recv(fd, buffer, sizeof buffer, 0) == 0) {
                ::close(fd);
            }
        }
    }
    _exit(1);
}

} // namespace

int main(int argc, char** argv)
{
    int count = 10000, repeats = 5, gapMs = 300, timeoutS = 60;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string name = argv[i];
        int value = std::atoi(argv[i + 1]);
        if (name == "--connections") count = value;
        else if (name == "--repeats") repeats = value;
        else if (name == "--gap-ms") gapMs = value;
        else if (name == "--timeout-s") timeoutS = value;
        else {
            std::fprintf(stderr, "send_loop: unknown option %s\n", name.c_str());
            return 2;
        }
    }
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);

    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 4096) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        fail("listen");
    int readyPipe[2], controlPipe[2];
    if (::pipe(readyPipe) != 0 || ::pipe(controlPipe) != 0)
        fail("pipe");
    pid_t child = ::fork();
    if (child < 0)
        fail("fork");
    if (child == 0) {
        ::close(readyPipe[0]);
        ::close(controlPipe[1]);
        sink(listener, count, readyPipe[1], controlPipe[0], timeoutS);
    }
    ::close(listener);
    ::close(readyPipe[1]);
    ::close(controlPipe[0]);

    // The sink accepts as we go; a full backlog only makes a connect wait for a retry.
    std::vector<int> sockets;
    sockets.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            fail("connect");
        sockets.push_back(fd);
    }
    char byte;
    if (::read(readyPipe[0], &byte, 1) != 1) {
        errno = EPIPE;
        fail("sink");
    }

    static const char frame[] = "\x81\x0c{\"count\":0}\n";
    static_assert(sizeof frame - 1 == 14);
    std::vector<double> loops;
    for (int r = 0; r < repeats; ++r) {
        ::usleep(static_cast<useconds_t>(gapMs) * 1000);
        int shortSends = 0;
        double start = now();
        for (int fd : sockets)
            if (::send(fd, frame, sizeof frame - 1, MSG_DONTWAIT | MSG_NOSIGNAL) != sizeof frame - 1)
                ++shortSends;
        double ms = (now() - start) * 1e3;
        loops.push_back(ms);
        std::printf("loop %d ms %.3f%s\n", r + 1, ms, shortSends ? " (some sends fell short)" : "");
        std::fflush(stdout);
    }
    std::sort(loops.begin(), loops.end());
    std::printf("median_ms %.3f\n", loops[loops.size() / 2]);
    std::fflush(stdout);

    ::close(controlPipe[1]);
    for (int fd : sockets)
        ::close(fd);
    int status = 0;
    ::waitpid(child, &status, 0);
    return 0;
}

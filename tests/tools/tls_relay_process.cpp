// The relay ends on SIGKILL by its PID, or by itself when the pipe on its standard input
// closes (the test process gone).
#include "tls_relay_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

#include "support/server_process.hpp"

namespace tooltest {

TlsRelay::TlsRelay(std::vector<std::uint16_t> backends, const std::string& san)
    : certPath_("/tmp/wstally-load-ca-" + std::to_string(::getpid()) + "-" + std::to_string(backends.at(0)) + ".pem")
{
    int output[2], input[2];
    if (::pipe2(output, O_CLOEXEC) != 0 || ::pipe2(input, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe";
        return;
    }
    std::vector<std::string> args{TLS_RELAY_BIN, "--cert", certPath_, "--san", san};
    for (std::uint16_t backend : backends)
        args.insert(args.end(), {"--backend", std::to_string(backend)});
    pid_ = testsupport::spawnProcess(args, {input[0], output[1], STDERR_FILENO});
    ::close(output[1]);
    ::close(input[0]);
    keepAlive_ = input[1];
    std::string line;
    char byte = 0;
    pollfd ready{output[0], POLLIN, 0};
    // One short line, within 5 s.
    while (line.size() < 16 && ::poll(&ready, 1, 5000) == 1 && ::read(output[0], &byte, 1) == 1 && byte != '\n')
        line += byte;
    ::close(output[0]);
    port_ = static_cast<std::uint16_t>(std::atoi(line.c_str()));
    EXPECT_GT(port_, 0) << "the relay did not say its port";
}

TlsRelay::~TlsRelay()
{
    if (pid_ > 0)
        testsupport::killAndReap(pid_);
    if (keepAlive_ >= 0)
        ::close(keepAlive_);
    std::remove(certPath_.c_str());
}

} // namespace tooltest

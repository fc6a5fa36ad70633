// wstally-test-tls-relay as a child process of a test: wss:// in front of one backend, or
// round robin over several as a TLS-terminating load balancer; its port read from its first
// line of output, its certificate in a temporary file; ended by its PID.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tooltest {

class TlsRelay {
public:
    // `san`: the certificate's names, e.g. "IP:127.0.0.1,DNS:localhost".
    TlsRelay(std::vector<std::uint16_t> backends, const std::string& san);
    TlsRelay(std::uint16_t backend, const std::string& san) : TlsRelay(std::vector<std::uint16_t>{backend}, san) {}
    ~TlsRelay();
    TlsRelay(const TlsRelay&) = delete;
    TlsRelay& operator=(const TlsRelay&) = delete;

    std::uint16_t port() const { return port_; }
    std::string url(const std::string& host = "127.0.0.1", const std::string& path = "/ws") const
    {
        return "wss://" + host + ":" + std::to_string(port_) + path;
    }
    const std::string& certPath() const { return certPath_; }

private:
    std::string certPath_;
    pid_t pid_ = -1;
    int keepAlive_ = -1;
    std::uint16_t port_ = 0;
};

} // namespace tooltest

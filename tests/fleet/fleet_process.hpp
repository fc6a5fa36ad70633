// deploy/fleet driven by a test: `up N` on ports free at the time, in a state directory of
// the test's own, and `down` when the object goes. The processes are the fleet script's,
// recorded in its state directory; the test reads their PIDs there.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace fleettest {

// The load balancer's three ports; the instances take port + 1 .. port + N.
struct FleetPorts {
    std::uint16_t port = 0;
    std::uint16_t tlsPort = 0;
    std::uint16_t statsPort = 0;
};

// Ports that are free now for a fleet of `instances` (the test failed if none were found).
FleetPorts chooseFleetPorts(int instances);

class FleetProcess {
public:
    // Tries a few times, with fresh ports each time, since another process may take one of
    // the chosen ports between the choice and the bind. Fails the test and returns nullopt
    // when no try brings the fleet up.
    static std::optional<FleetProcess> up(int instances);

    ~FleetProcess();
    FleetProcess(FleetProcess&& other) noexcept;
    FleetProcess& operator=(FleetProcess&&) = delete;
    FleetProcess(const FleetProcess&) = delete;
    FleetProcess& operator=(const FleetProcess&) = delete;

    // What `up` printed, one URL a line.
    const std::vector<std::string>& urls() const { return urls_; }
    std::uint16_t port() const { return ports_.port; }
    std::uint16_t tlsPort() const { return ports_.tlsPort; }
    std::uint16_t statsPort() const { return ports_.statsPort; }
    std::uint16_t instancePort(int index) const { return static_cast<std::uint16_t>(ports_.port + 1 + index); }
    const std::string& stateDirectory() const { return state_; }
    std::string certificateFile() const { return state_ + "/fleet.crt"; }

    // The PIDs recorded in the state directory, by name ("wstally-<port>", "haproxy").
    std::optional<pid_t> recordedPid(const std::string& name) const;
    std::vector<pid_t> recordedPids() const;
    // Every log of the fleet, for failure messages.
    std::string logs() const;

    // Runs `deploy/fleet down`; its exit status (once; later calls return 0).
    int down();

private:
    FleetProcess() = default;
    // The lines of <state>/pids: name and PID (the start time is the script's business).
    std::vector<std::pair<std::string, pid_t>> records() const;

    std::vector<std::string> urls_;
    FleetPorts ports_;
    std::string state_;
};

// True while `pid` is a live process (a zombie counts as gone).
bool processAlive(pid_t pid);

// The live processes whose parent is this one, after reaping those that have ended. The
// fleet's processes are adopted here once the script that started them ends (see runUp).
std::vector<pid_t> liveChildren();

// A listening socket of the test's own on `port`, standing in the fleet's way: on 127.0.0.1,
// or on [::] taking IPv4 too. Closed with the object; fd() is -1 (and the test failed) if the
// port cannot be had.
class HeldPort {
public:
    enum class Address { loopback, anyDualStack };
    HeldPort(std::uint16_t port, Address address);
    ~HeldPort();
    HeldPort(HeldPort&& other) noexcept;
    HeldPort& operator=(HeldPort&&) = delete;
    HeldPort(const HeldPort&) = delete;
    HeldPort& operator=(const HeldPort&) = delete;

    int fd() const { return fd_; }

private:
    int fd_ = -1;
};

struct ScriptRun {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs deploy/fleet with `args` to its end (killed after 30 s).
ScriptRun runFleetScript(const std::vector<std::string>& args);

// Runs `deploy/fleet up` on `ports` with state in `state` and `server` as the wstally
// binary, adopting the processes it leaves running.
ScriptRun runUp(int instances, const FleetPorts& ports, const std::string& state, const std::string& server);

} // namespace fleettest

// Runs deploy/fleet as a user would, from a test: ports chosen free, a state directory of the
// test's own, output captured, every wait bounded.
#include "fleet/fleet_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <utility>

#include <gtest/gtest.h>

#include "support/server_process.hpp"
#include "support/temporary.hpp"

namespace fleettest {
namespace {

// Starts a fleet through the script, keeps what is needed to find its processes, and stops it
// again. FleetProcess::up() picks ports, runs the script and stores the URLs it prints; down(),
// which the destructor also calls, runs the script again and reaps the recorded processes. A
// non-empty state_ means that the object owns a running fleet, so moving from it and down() both
// clear it. Ports are probed, not reserved, so another process can take one before the script
// binds it; each new try draws new ports. The remaining helpers read process states from /proc or
// occupy a port for as long as an object lives.
constexpr int upTries = 3;

// True when nothing is bound to 127.0.0.1:port (a bind succeeds and is released).
bool portFree(int port)
{
    // The cast to 16 bits below would turn 65536 into 0, and binding port 0 succeeds on whichever
    // port the kernel picks, so such values would look free.
    if (port <= 0 || port > 65535)
        return false;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    // SO_REUSEADDR is not set, so a port with old connections in TIME_WAIT counts as taken too.
    const bool bound = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (fd >= 0)
        ::close(fd);
    return bound;
}

// Below the kernel's ephemeral range (32768 and up here), where the outgoing connections of
// other tests on this machine take their local ports and would make HAProxy's bind fail.
constexpr int firstCandidate = 20000;
// Candidates run from 20000 to 31999, which leaves room for a run of ports that starts at the top
// to stay below 32768.
constexpr int candidates = 12000;

int candidatePort()
{
    // Static, so that successive calls continue one sequence. The process id and the clock in the
    // seed make test processes running side by side draw different ports.
    static std::minstd_rand random(static_cast<unsigned>(::getpid()) ^
                                   static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
    return firstCandidate + static_cast<int>(random() % candidates);
}

// A port P such that P .. P + count are all free now.
std::uint16_t freePortRun(int count)
{
    for (int tries = 0; tries < 50; ++tries) {
        const int first = candidatePort();
        bool allFree = portFree(first);
        // With a count of 3 and a first port of 21000 this probes 21001 to 21003, four ports in
        // all with the first; one taken port discards the whole run.
        for (int offset = 1; allFree && offset <= count; ++offset)
            allFree = portFree(first + offset);
        if (allFree)
            return static_cast<std::uint16_t>(first);
    }
    ADD_FAILURE() << "no run of " << count + 1 << " free ports on 127.0.0.1";
    return 0;
}

// A free port outside [first, first + count].
std::uint16_t freePortOutside(std::uint16_t first, int count)
{
    for (int tries = 0; tries < 50; ++tries) {
        const int port = candidatePort();
        if ((port < first || port > first + count) && portFree(port))
            return static_cast<std::uint16_t>(port);
    }
    ADD_FAILURE() << "no free port on 127.0.0.1";
    return 0;
}

} // namespace

ScriptRun runFleetScript(const std::vector<std::string>& args)
{
    ScriptRun run;
    // Output goes to files, not pipes: the script cannot block on a full pipe, and reading the
    // output does not wait for fleet processes that may have inherited the descriptors.
    testsupport::TemporaryFile out("/tmp/wstally-fleet-out-"), err("/tmp/wstally-fleet-out-");
    const int nullFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    std::vector<std::string> argv{WSTALLY_FLEET_SCRIPT};
    argv.insert(argv.end(), args.begin(), args.end());
    const pid_t pid = testsupport::spawnProcess(argv, {nullFd, out.fd(), err.fd()});
    if (nullFd >= 0)
        ::close(nullFd);
    if (pid <= 0)
        return run;
    // A script still running after 30 seconds is killed and reaped. Its output is read either way,
    // so a failure can show how far it got.
    if (auto status = testsupport::waitForExit(pid, std::chrono::seconds(30)))
        run.status = *status;
    else
        run.status = testsupport::killAndReap(pid);
    run.out = testsupport::readWholeFile(out.path());
    run.err = testsupport::readWholeFile(err.path());
    return run;
}

FleetPorts chooseFleetPorts(int instances)
{
    FleetPorts ports;
    ports.port = freePortRun(instances);
    ports.tlsPort = freePortOutside(ports.port, instances);
    // The port drawn for TLS is not held, so a later draw can return it again; this repeats until
    // the stats port differs from it, for ten draws at most.
    for (int tries = 0; tries < 10 && (ports.statsPort == 0 || ports.statsPort == ports.tlsPort); ++tries)
        ports.statsPort = freePortOutside(ports.port, instances);
    return ports;
}

ScriptRun runUp(int instances, const FleetPorts& ports, const std::string& state, const std::string& server)
{
    // The fleet's processes outlive the script that started them; as their subreaper this
    // test adopts them, so that down() can reap them instead of leaving zombies to an init
    // that may never reap (as in some containers).
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    return runFleetScript({"up", std::to_string(instances), "--port", std::to_string(ports.port), "--tls-port",
                           std::to_string(ports.tlsPort), "--stats-port", std::to_string(ports.statsPort), "--state",
                           state, "--bin", server});
}

std::optional<FleetProcess> FleetProcess::up(int instances)
{
    std::string failures;
    for (int attempt = 0; attempt < upTries; ++attempt) {
        auto state = testsupport::temporaryDirectory("/tmp/wstally-fleet-test-");
        if (!state)
            return std::nullopt;
        FleetProcess fleet;
        fleet.state_ = *state;
        fleet.ports_ = chooseFleetPorts(instances);
        const ScriptRun run = runUp(instances, fleet.ports_, fleet.state_, testsupport::serverBinary());
        if (run.status == 0) {
            std::istringstream lines(run.out);
            for (std::string line; std::getline(lines, line);)
                fleet.urls_.push_back(line);
            return fleet;
        }
        failures += "try " + std::to_string(attempt + 1) + ": status " + std::to_string(run.status) + ": " + run.err;
        // A failed `up` has stopped what it started and left its logs: drop them.
        std::error_code ignored;
        // Emptying state_ here also keeps the destructor, which runs at the end of this pass, from
        // calling down() on a directory that is gone.
        std::filesystem::remove_all(std::exchange(fleet.state_, {}), ignored);
    }
    ADD_FAILURE() << "deploy/fleet up " << instances << " failed " << upTries << " times:\n" << failures;
    return std::nullopt;
}

// state_ is exchanged rather than moved, since a moved-from string need not be empty, and the old
// object's destructor would then stop the fleet that the new one owns.
FleetProcess::FleetProcess(FleetProcess&& other) noexcept
    : urls_(std::move(other.urls_)),
      ports_(other.ports_),
      state_(std::exchange(other.state_, {}))
{
}

FleetProcess::~FleetProcess()
{
    if (!state_.empty()) {
        const int status = down();
        EXPECT_EQ(status, 0) << "deploy/fleet down";
    }
}

// Stops the fleet once; a further call finds state_ empty and returns 0. Anything the script
// writes to standard error fails the test, even with status 0.
int FleetProcess::down()
{
    if (state_.empty())
        return 0;
    // Read before the script runs, so that reaping does not depend on the file outlasting it.
    const std::vector<pid_t> pids = recordedPids();
    const ScriptRun run = runFleetScript({"down", "--state", state_});
    EXPECT_EQ(run.err, "");
    // WNOHANG keeps a process that has not exited from blocking the test. The wait reaches these
    // processes only because runUp made this process their subreaper.
    for (pid_t pid : pids)
        ::waitpid(pid, nullptr, WNOHANG);
    state_.clear();
    return run.status;
}

std::vector<std::pair<std::string, pid_t>> FleetProcess::records() const
{
    std::vector<std::pair<std::string, pid_t>> result;
    std::ifstream pids(state_ + "/pids");
    std::string name;
    pid_t pid = 0;
    std::string start;
    // The third field is read only to get to the next record. A missing file gives an empty list.
    while (pids >> name >> pid >> start)
        result.emplace_back(name, pid);
    return result;
}

std::optional<pid_t> FleetProcess::recordedPid(const std::string& name) const
{
    for (const auto& [recordedName, pid] : records())
        if (recordedName == name)
            return pid;
    return std::nullopt;
}

std::vector<pid_t> FleetProcess::recordedPids() const
{
    std::vector<pid_t> result;
    for (const auto& record : records())
        result.push_back(record.second);
    return result;
}

std::string FleetProcess::logs() const
{
    std::string all;
    std::error_code ec;
    // The error_code forms do not throw on a directory that cannot be read, so the text is then
    // simply empty.
    for (std::filesystem::directory_iterator it(state_, ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec))
        if (it->path().extension() == ".log")
            all += "--- " + it->path().filename().string() + "\n" + testsupport::readWholeFile(it->path());
    return all;
}

namespace {

// The fields of /proc/PID/stat after the command name, from the state on ("S 1 ..."); empty
// if the process is gone.
std::string statAfterName(const std::string& pid)
{
    std::ifstream stat("/proc/" + pid + "/stat");
    std::string text;
    if (!std::getline(stat, text))
        return {};
    // The command name stands in parentheses and may itself contain spaces or parentheses, so the
    // last ") " is the one that ends it: "12 (a) b) S 1" gives "S 1".
    const auto close = text.rfind(") ");
    return close == std::string::npos ? std::string{} : text.substr(close + 2);
}

} // namespace

bool processAlive(pid_t pid)
{
    const std::string fields = statAfterName(std::to_string(pid));
    // A killed process keeps its /proc entry until it is reaped, so a zombie counts as dead.
    return !fields.empty() && fields[0] != 'Z';
}

std::vector<pid_t> liveChildren()
{
    // Reaps every child that has already exited, whoever started it, so a later wait for one of
    // them no longer gets its status.
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    std::vector<pid_t> children;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc", ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::istringstream fields(statAfterName(name));
        char state = 0;
        pid_t parent = 0;
        // A process that ended since the directory was listed gives no fields and is skipped. The
        // Z test leaves out children that exited after the loop above.
        if (fields >> state >> parent && parent == ::getpid() && state != 'Z')
            children.push_back(std::stoi(name));
    }
    return children;
}

HeldPort::HeldPort(std::uint16_t port, Address address)
{
    const bool v6 = address == Address::anyDualStack;
    const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (v6) {
        auto& any = reinterpret_cast<sockaddr_in6&>(storage);
        any.sin6_family = AF_INET6;
        any.sin6_addr = in6addr_any;
        any.sin6_port = htons(port);
        length = sizeof any;
    } else {
        auto& loopback = reinterpret_cast<sockaddr_in&>(storage);
        loopback.sin_family = AF_INET;
        loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        loopback.sin_port = htons(port);
        length = sizeof loopback;
    }
    const int no = 0;
    // IPV6_V6ONLY has to be off before the bind. Where the system turns it on by default, the
    // socket would hold the port for IPv6 only and leave it free for IPv4.
    if (fd < 0 || (v6 && ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no) != 0) ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0 || ::listen(fd, 16) != 0) {
        // The message takes errno before close, which could change it.
        ADD_FAILURE() << "cannot hold port " << port << ": " << std::strerror(errno);
        if (fd >= 0)
            ::close(fd);
        return;
    }
    fd_ = fd;
}

HeldPort::~HeldPort()
{
    if (fd_ >= 0)
        ::close(fd_);
}

// The source is left with -1, so only one of the two objects closes the socket.
HeldPort::HeldPort(HeldPort&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

} // namespace fleettest

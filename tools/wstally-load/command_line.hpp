// The command line: the load run's options, the "watch" subcommand's, and the hidden
// "--worker" form the parent uses to start its worker processes.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "outcome.hpp"
#include "value_parsers.hpp"
#include "ws_endpoint.hpp"

namespace wsload {

enum class CloseMode : std::uint8_t { graceful, abort };

struct LoadOptions {
    Endpoint target;
    std::int64_t connections = 1000;
    double rate = 0;  // new connections per second; 0: as fast as the in-flight cap allows
    std::int64_t inflight = 500;
    std::optional<Micros> hold; // none: until SIGINT or SIGTERM
    CloseMode closeMode = CloseMode::graceful;
    std::optional<Micros> pingInterval;
    std::optional<Micros> sendInterval;
    std::int64_t messageSize = 32;
    std::vector<SocketAddress> sources;
    std::int64_t procs = 0; // 0: as many as the open-file limit needs
    Micros timeout = std::chrono::seconds(5);
    bool watch = false;
    bool json = false;
    std::string reportPath;
};

struct WatchOptions {
    std::vector<Endpoint> servers;
    std::optional<Micros> duration; // none: until SIGINT or SIGTERM
    Micros timeout = std::chrono::seconds(5);
};

enum class CommandKind { help, load, worker, watch };

struct Command {
    CommandKind kind = CommandKind::load;
    LoadOptions load;
    WatchOptions watch;
};

// `args` without the program name. Failures are usage errors, worded for one line.
Outcome<Command> parseCommandLine(std::span<const std::string> args);

std::string usageText();

// The arguments (after the program name) that start a worker doing `share`.
std::vector<std::string> workerArguments(const LoadOptions& share);

} // namespace wsload

// The command line: a load run's options, the "watch" subcommand's and "merge"'s. Worker
// processes get their share as an ordinary load command line, in an environment that marks
// them as workers (see worker_main.hpp), so no internal option shows to users.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "cli/threshold.hpp"
#include "client/client_handshake.hpp"
#include "client/socket_address.hpp"
#include "client/tls_client.hpp"
#include "client/ws_endpoint.hpp"
#include "engine/close_mode.hpp"
#include "engine/load_schedule.hpp"
#include "values/outcome.hpp"
#include "values/value_parsers.hpp"

namespace wsload {

// --segment I/N: the I-th of N shares of a run made from N hosts.
struct RunSegment {
    std::int64_t index = 1; // from 1
    std::int64_t count = 1;
};

struct LoadOptions {
    std::vector<Endpoint> targets;      // connections are spread over them by `spread`
    std::vector<std::int64_t> spread;   // a weight per target; every run has one per target
    LoadSchedule schedule;        // --connections and --rate, or --stages; with --segment, its share
    LoadSchedule wholeSchedule;   // the whole run's, of which `schedule` is a segment's share
    std::optional<RunSegment> segment;
    std::optional<std::int64_t> startAt; // --start-at, Unix microseconds
    std::string runId;                   // --run-id; empty: derived from the start and settings
    std::int64_t inflight = 500;
    std::optional<Micros> hold;   // none: until SIGINT or SIGTERM (simple form only)
    CloseMode closeMode = CloseMode::graceful;
    Micros closeTimeout = std::chrono::seconds(2);
    std::optional<Micros> pingInterval;
    std::optional<Micros> sendInterval;
    std::int64_t messageSize = 32;
    std::vector<SocketAddress> sources;
    std::int64_t procs = 0;       // 0: as many as the open-file limit needs
    Micros timeout = std::chrono::seconds(5);
    RequestExtras request;
    TlsSettings tls;
    std::vector<Threshold> thresholds; // empty: the defaults
    bool watch = false;                // --watch: read the server count
    std::vector<Endpoint> watchUrls;   // --watch=URL: from these count URLs, summed; empty: from
                                       // each target server's own /ws-count
    bool json = false;
    std::string reportPath;
    std::string jsonLinesPath;
    std::optional<SocketAddress> metricsAddress; // --metrics: serve /metrics there
    Micros metricsLinger = std::chrono::seconds(5); // after the run, until one more scrape
    std::vector<std::string> commandLine; // as typed, for the run's metadata
};

struct WatchOptions {
    std::vector<Endpoint> servers;  // each once
    std::optional<Micros> duration; // none: until SIGINT or SIGTERM
    Micros timeout = std::chrono::seconds(5);
    bool json = false;
    std::optional<SocketAddress> metricsAddress;
    RequestExtras request; // -H headers
    TlsSettings tls;       // --ca, --insecure
};

struct MergeOptions {
    std::vector<std::string> inputs; // --json outputs of earlier runs
    std::vector<Threshold> thresholds;
    bool json = false;
    std::string reportPath;
};

enum class CommandKind { help, version, load, watch, merge };

struct Command {
    CommandKind kind = CommandKind::load;
    CommandKind helpTopic = CommandKind::load; // with kind help: whose options to show
    LoadOptions load;
    WatchOptions watch;
    MergeOptions merge;
};

// `args` without the program name. Failures are usage errors, worded for one line.
Outcome<Command> parseCommandLine(std::span<const std::string> args);

// --help: the whole text for a load run (`topic` load), or watch's or merge's own part.
std::string usageText(CommandKind topic = CommandKind::load);

} // namespace wsload

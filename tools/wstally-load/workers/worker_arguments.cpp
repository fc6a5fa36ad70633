// Durations in microseconds and the rate in fixed notation, so that nothing is rounded on
// the way to the worker.
#include "workers/worker_arguments.hpp"

#include <charconv>

#include "cli/source_list.hpp"

namespace wsload {
namespace {

std::string durationText(Micros value)
{
    return std::to_string(value.count()) + "us";
}

} // namespace

// The worker parses its options from this list, so a LoadOptions field that runWorker needs has to
// be written here too.
std::vector<std::string> workerArguments(const LoadOptions& share)
{
    std::vector<std::string> args = {"--inflight", std::to_string(share.inflight),
                                     "--timeout", durationText(share.timeout),
                                     "--close", share.closeMode == CloseMode::abort ? "abort" : "graceful",
                                     "--close-timeout", durationText(share.closeTimeout),
                                     "--message-size", std::to_string(share.messageSize)};
    // Stages take the place of both the connection count and the rate, so those two are passed
    // only for a run without stages.
    if (share.schedule.staged()) {
        args.insert(args.end(), {"--stages", stagesText(share.schedule.stages)});
    } else {
        args.insert(args.end(), {"--connections", std::to_string(share.schedule.connections)});
        if (share.schedule.rate > 0) {
            char text[64];
            // Without a precision, to_chars writes the shortest text that reads back as the same
            // double; fixed keeps the exponent out, so 100000 is not written as 1e+05.
            auto [end, error] = std::to_chars(text, text + sizeof text, share.schedule.rate, std::chars_format::fixed);
            args.insert(args.end(), {"--rate", std::string(text, error == std::errc() ? end : text)});
        }
    }
    // An interval that is not set is left off the command line, not passed as zero.
    if (share.pingInterval)
        args.insert(args.end(), {"--ping-interval", durationText(*share.pingInterval)});
    if (share.sendInterval)
        args.insert(args.end(), {"--send-interval", durationText(*share.sendInterval)});
    if (!share.sources.empty())
        args.insert(args.end(), {"--source", sourceListText(share.sources)});
    std::string_view headers = share.request.headers;
    // Each pass takes one "Name: value\r\n" line.
    while (!headers.empty()) {
        // "A: 1\r\nB: 2\r\n" becomes -H "A: 1" and -H "B: 2". A last line without "\r\n" is taken
        // whole, and the view is then emptied so that the loop ends.
        const auto end = headers.find("\r\n");
        args.insert(args.end(), {"-H", std::string(headers.substr(0, end))});
        headers.remove_prefix(end == std::string_view::npos ? headers.size() : end + 2);
    }
    if (!share.request.subprotocol.empty())
        args.insert(args.end(), {"--subprotocol", share.request.subprotocol});
    if (share.tls.insecure)
        args.push_back("--insecure");
    if (!share.tls.caFile.empty())
        args.insert(args.end(), {"--ca", share.tls.caFile});
    std::string weights;
    // Weights 3 and 1 become "3,1". The worker combines them with its slot's index and count to
    // get its own target cycle.
    for (std::int64_t weight : share.spread)
        weights += (weights.empty() ? "" : ",") + std::to_string(weight);
    args.insert(args.end(), {"--spread", weights});
    // Targets go last, as plain arguments without an option name, in the order the share holds
    // them.
    for (const Endpoint& target : share.targets)
        args.push_back(target.url());
    return args;
}

} // namespace wsload

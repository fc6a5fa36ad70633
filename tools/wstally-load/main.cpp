// wstally-load: opens and holds many WebSocket connections against a server, watches
// servers' /ws-count, or merges the summaries of earlier runs. Parses the command line and
// hands over to the chosen command.
#include <cstdio>
#include <string>
#include <vector>

#include "cli/command_line.hpp"
#include "load_command.hpp"
#include "merge_command.hpp"
#include "watch_command.hpp"
#include "workers/worker_main.hpp"

int main(int argc, char** argv)
{
    const std::vector<std::string> args(argv + 1, argv + argc);
    auto command = wsload::parseCommandLine(args);
    if (!command) {
        std::fprintf(stderr, "wstally-load: %s\n", command.error().c_str());
        return 2;
    }
    if (const auto slot = wsload::workerSlot())
        return command->kind == wsload::CommandKind::load ? wsload::runWorker(command->load, *slot) : 2;
    switch (command->kind) {
    case wsload::CommandKind::help:
        std::fputs(wsload::usageText(command->helpTopic).c_str(), stdout);
        return 0;
    case wsload::CommandKind::version:
        std::printf("wstally-load %s\n", WSTALLY_LOAD_VERSION);
        return 0;
    case wsload::CommandKind::watch:
        return wsload::runWatch(command->watch);
    case wsload::CommandKind::merge:
        return wsload::runMerge(command->merge);
    case wsload::CommandKind::load:
        break;
    }
    return wsload::runLoad(command->load);
}

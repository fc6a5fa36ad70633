// The handler only bumps a sig_atomic_t.
#include "stop_signals.hpp"

#include <signal.h>

namespace wsload {
namespace {

// Counts SIGINT and SIGTERM together in one variable that the handler raises and stopSignalCount()
// reads, so callers poll it and no work happens inside the handler.
volatile sig_atomic_t stopSignals = 0;

void onStopSignal(int)
{
    stopSignals = stopSignals + 1;
}

} // namespace

void installStopSignals()
{
    struct sigaction action{};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
}

int stopSignalCount()
{
    return stopSignals;
}

} // namespace wsload

// The handler only bumps a sig_atomic_t and keeps the first signal's number.
#include "workers/stop_signals.hpp"

#include <signal.h>

namespace wsload {
namespace {

volatile sig_atomic_t stopSignals = 0;
volatile sig_atomic_t firstSignal = 0;

void onStopSignal(int signal)
{
    if (firstSignal == 0)
        firstSignal = signal;
    stopSignals = stopSignals + 1;
}

} // namespace

void installStopSignals()
{
    struct sigaction action{};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    // Both handled signals are blocked in the handler: the first one's number is kept whole.
    sigaddset(&action.sa_mask, SIGINT);
    sigaddset(&action.sa_mask, SIGTERM);
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
}

int stopSignalCount()
{
    return stopSignals;
}

int firstStopSignal()
{
    return firstSignal;
}

} // namespace wsload

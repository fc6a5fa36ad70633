// SIGINT and SIGTERM as a counter the parent's loops look at: the first asks for a clean
// end, a second for a quick one.
#pragma once

namespace wsload {

// Installs the handlers (without SA_RESTART, so poll() returns early) and ignores SIGPIPE.
void installStopSignals();

// How many SIGINT/SIGTERM have arrived so far.
int stopSignalCount();

// The first of them to arrive (SIGINT or SIGTERM), 0 while none has: an interrupted run
// exits with 128 plus it, as a shell reports a process that the signal ended.
int firstStopSignal();

} // namespace wsload

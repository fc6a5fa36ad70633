// SIGINT and SIGTERM as a counter the parent's loops look at: the first asks for a clean
// end, a second for a quick one.
#pragma once

namespace wsload {

// Installs the handlers (without SA_RESTART, so poll() returns early) and ignores SIGPIPE.
void installStopSignals();

// How many SIGINT/SIGTERM have arrived so far.
int stopSignalCount();

} // namespace wsload

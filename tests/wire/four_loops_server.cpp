// The server with four event loops whatever the machine: the wire tests run against it too,
// so that the broadcaster writing to other loops' subscribers, closes from another thread
// and contended write locks are exercised on a 2-core machine, where the server runs one.
#include "server_main.hpp"

int main(int argc, char** argv)
{
    return wstally::runServer(argc, argv, {.eventLoops = 4});
}

// The server with a budget of 512 KiB for long request heads, so that a handful of test
// clients can use it up.
#include "server_main.hpp"

int main(int argc, char** argv)
{
    return wstally::runServer(argc, argv, {.headBudget = 512 * 1024});
}

// wstally: holds WebSocket connections on "/ws", counts them, and tells the count to
// monitors on "/ws-count" and to the page at "/".
#include "server_main.hpp"

int main(int argc, char** argv)
{
    return wstally::runServer(argc, argv);
}

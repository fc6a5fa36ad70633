// One thread, poll() over the listener and every connection, 10 ms at most per wait, so
// that due echoes and requests from the test are seen promptly.
#include "fixture_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "websocket/handshake.hpp"

namespace tooltest {
namespace {

using Clock = std::chrono::steady_clock;

// Plays a WebSocket server on one thread, with the test's functions deciding the answers. Each
// pass of run() closes what dropAll() asked for, polls, accepts, and hands ready connections to
// serve(). serve() cuts the input into a request head and frames, and either replies directly or
// notes a due time; run() and sendCounts() send what has fallen due. Closed connections carry fd
// -1 until the pass ends. The test's thread sees the shared vectors and flags only under the
// mutex.
std::string keyOf(const std::string& request)
{
    const std::string name = "Sec-WebSocket-Key: ";
    const auto at = request.find(name);
    return at == std::string::npos ? std::string() : request.substr(at + name.size(), 24);
}

} // namespace

FixtureBehaviour neverEchoing()
{
    FixtureBehaviour behaviour;
    // An empty optional leaves echoAt unset in serve(), so no echo falls due.
    behaviour.echoDelay = [](std::size_t) { return std::optional<std::chrono::milliseconds>(); };
    return behaviour;
}

FixtureBehaviour answering(const std::string& answer)
{
    FixtureBehaviour behaviour;
    // The answer is captured by copy because the server calls this long after the argument may be
    // gone.
    behaviour.answer = [answer](const std::string&, const std::string&) { return answer; };
    return behaviour;
}

std::string switchingProtocols(const std::string& acceptValue, const std::string& extraHeaders)
{
    // The last line break ends the head, so extraHeaders must bring a line break after each of its
    // own lines.
    return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Accept: " + acceptValue + "\r\n" + extraHeaders + "\r\n";
}

FixtureServer::FixtureServer(FixtureBehaviour behaviour, FixtureExtras extras)
    : behaviour_(std::move(behaviour)), extras_(std::move(extras))
{
    // serve() calls both functions without checking them, so the defaults have to be in place
    // before the thread starts.
    if (!behaviour_.answer)
        behaviour_.answer = [](const std::string& accept, const std::string&) { return switchingProtocols(accept); };
    if (!behaviour_.echoDelay)
        behaviour_.echoDelay = [](std::size_t) { return std::optional(std::chrono::milliseconds(0)); };
    // Non-blocking, so that the accept loop ends when no connection is left waiting.
    ::fcntl(listener_.fd(), F_SETFL, ::fcntl(listener_.fd(), F_GETFL) | O_NONBLOCK);
    // Started last, since run() uses the listener and both behaviours straight away.
    thread_ = std::thread([this] { run(); });
}

FixtureServer::~FixtureServer()
{
    {
        // The lock is released before the join: run() needs the mutex to see stopping_, and
        // holding it here would block both threads for good. After the join no other thread uses
        // connections_.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    thread_.join();
    for (Connection& connection : connections_)
        ::close(connection.fd);
}

std::string FixtureServer::url(const std::string& path) const
{
    return "ws://127.0.0.1:" + std::to_string(port()) + path;
}

void FixtureServer::dropAll()
{
    // This only leaves a request. The server thread closes the connections on its next pass, so
    // they may still be open when this returns; waitOpen(0, ...) waits for the result.
    std::lock_guard lock(mutex_);
    dropRequested_ = true;
}

std::vector<std::string> FixtureServer::requests() const
{
    std::lock_guard lock(mutex_);
    return requests_;
}

std::vector<std::string> FixtureServer::peerAddresses() const
{
    std::lock_guard lock(mutex_);
    return peers_;
}

std::vector<std::chrono::steady_clock::time_point> FixtureServer::acceptTimes() const
{
    std::lock_guard lock(mutex_);
    return acceptTimes_;
}

std::size_t FixtureServer::openConnections() const
{
    std::lock_guard lock(mutex_);
    // A connection counts from the moment its request head is complete, even if the answer is
    // delayed, until run() removes it. Subscribers to the count are included.
    return static_cast<std::size_t>(std::count_if(connections_.begin(), connections_.end(),
                                                  [](const Connection& c) { return c.upgraded; }));
}

bool FixtureServer::waitOpen(std::size_t count, std::chrono::milliseconds timeout) const
{
    // The count has to match exactly: waiting for 3 while 4 stay open lasts until the deadline.
    // The mutex is held only during each look, so the server thread can go on between them.
    const auto deadline = Clock::now() + timeout;
    // Bounded by the deadline.
    while (openConnections() != count) {
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

void FixtureServer::run()
{
    // Until the destructor asks to stop; every wait is at most 10 ms.
    for (;;) {
        // The listener is entry 0, so connection i is entry i + 1. The list is rebuilt on each
        // pass because connections come and go.
        std::vector<pollfd> entries{{listener_.fd(), POLLIN, 0}};
        bool drop = false;
        {
            std::lock_guard lock(mutex_);
            if (stopping_)
                return;
            // Read and cleared in one step under the lock, so a request made after this is kept
            // for the next pass.
            drop = std::exchange(dropRequested_, false);
        }
        if (drop) {
            // Closing comes before the poll list is filled, so no closed descriptor gets into it.
            std::lock_guard lock(mutex_);
            for (Connection& connection : connections_)
                ::close(connection.fd);
            connections_.clear();
        }
        for (const Connection& connection : connections_)
            entries.push_back({connection.fd, POLLIN, 0});
        ::poll(entries.data(), entries.size(), 10);
        // Every connection waiting, so that thousands arriving at once are taken promptly.
        for (int taken = 0; (entries[0].revents & POLLIN) != 0 && taken < 4096; ++taken) {
            sockaddr_in peer{};
            socklen_t length = sizeof peer;
            const int fd = ::accept4(listener_.fd(), reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
            // The listener is non-blocking, so an empty queue fails here and ends the loop.
            if (fd < 0)
                break;
            char text[INET_ADDRSTRLEN] = {};
            ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
            std::lock_guard lock(mutex_);
            peers_.push_back(text);
            acceptTimes_.push_back(Clock::now());
            // The number is the index of the peer's address in peers_. It goes on counting after a
            // drop: if three connections were accepted before, the next is number 3.
            connections_.push_back({fd, peers_.size() - 1, {}, false, std::nullopt, std::nullopt, {}, {}});
        }
        // One time serves the whole pass. A due time that serve() sets during the pass is normally
        // later than this, so even a zero delay is usually met on the next pass.
        const auto now = Clock::now();
        // Connections accepted in this pass have no poll entry yet. With 2 polled there are 3
        // entries, so a third one just accepted, at index 2, waits for the next pass.
        for (std::size_t i = 0; i + 1 < entries.size() && i < connections_.size(); ++i) {
            Connection& connection = connections_[i];
            // Any event counts, not only POLLIN: a hang-up or an error also has to reach recv()
            // for the connection to be closed.
            if (entries[i + 1].revents != 0)
                serve(connection);
            // serve() may have just closed the connection, hence the check of fd here and for the
            // echo.
            if (!connection.answer.empty() && now >= connection.answerAt && connection.fd >= 0) {
                ::send(connection.fd, connection.answer.data(), connection.answer.size(), MSG_NOSIGNAL);
                connection.answer.clear();
            }
            if (connection.echoAt && now >= *connection.echoAt && connection.fd >= 0) {
                // An unmasked close frame: 0x88 is final with opcode 8, then a length of 2 and the
                // status 0x03e8, 1000, a normal closure.
                const char echo[] = {'\x88', '\x02', '\x03', '\xe8'};
                ::send(connection.fd, echo, sizeof echo, MSG_NOSIGNAL);
                // Only the sending side ends. The client's own end is still read, and serve()
                // closes the descriptor then.
                if (!behaviour_.keepOpenAfterEcho)
                    ::shutdown(connection.fd, SHUT_WR);
                connection.echoAt.reset();
            }
        }
        sendCounts(now);
        // Only this thread changes the vector, but openConnections() may be walking it, so the
        // removal needs the lock.
        std::lock_guard lock(mutex_);
        const auto gone = std::remove_if(connections_.begin(), connections_.end(), [](const Connection& c) { return c.fd < 0; });
        connections_.erase(gone, connections_.end());
    }
}

void FixtureServer::sendCounts(Clock::time_point now)
{
    if (!extras_.countReported)
        return;
    // Subscribers are told apart by countAt and left out: 5 upgraded connections of which 1
    // subscribes give 4.
    const auto held = static_cast<std::size_t>(std::count_if(connections_.begin(), connections_.end(), [](const Connection& c) {
        return c.fd >= 0 && c.upgraded && !c.countAt;
    }));
    for (Connection& connection : connections_) {
        if (connection.fd < 0 || !connection.countAt || now < *connection.countAt)
            continue;
        const std::string payload = "{\"count\":" + std::to_string(extras_.countReported(held)) + "}\n";
        // One length byte is enough: the payload is at most 9 + 20 + 2 = 31 bytes for a 64-bit
        // number, well under 126.
        const std::string frame = std::string{'\x81', static_cast<char>(payload.size())} + payload;
        ::send(connection.fd, frame.data(), frame.size(), MSG_NOSIGNAL);
        *connection.countAt += std::chrono::seconds(1);
    }
}

// Reads what came; answers the handshake, pings and close frames as the behaviour says.
void FixtureServer::serve(Connection& connection)
{
    char buffer[16384];
    const ssize_t got = ::recv(connection.fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (got <= 0) {
        ::close(connection.fd);
        // Marked, not erased: run() is walking the vector and holds a reference into it.
        connection.fd = -1;
        return;
    }
    // A head or a frame may arrive in pieces, so input is kept until a whole one is there.
    connection.input.append(buffer, static_cast<std::size_t>(got));
    if (!connection.upgraded) {
        const auto end = connection.input.find("\r\n\r\n");
        if (end == std::string::npos)
            return;
        const std::string request = connection.input.substr(0, end + 4);
        // Bytes after the head stay in input, and the frame loop below takes them up.
        connection.input.erase(0, end + 4);
        {
            // upgraded is read by openConnections() on the test's thread, so it changes under the
            // same lock as requests_. Requests are listed in the order their heads were completed,
            // which may differ from the order of acceptance.
            std::lock_guard lock(mutex_);
            requests_.push_back(request);
            connection.upgraded = true;
        }
        const std::string answer = behaviour_.answer(websocket::acceptValue(keyOf(request)), request);
        if (extras_.answerDelay.count() > 0) {
            connection.answer = answer;
            connection.answerAt = Clock::now() + extras_.answerDelay;
        } else {
            ::send(connection.fd, answer.data(), answer.size(), MSG_NOSIGNAL);
        }
        // Setting countAt both schedules the first count and takes this connection out of the
        // number reported.
        if (extras_.countReported && request.starts_with("GET /ws-count"))
            connection.countAt = Clock::now();
    }
    // Client frames are masked: 2 header bytes, maybe 2 or 8 length bytes, 4 mask bytes.
    // Each pass removes one whole frame.
    while (connection.input.size() >= 2) {
        // char may be signed, so bytes are made unsigned before they are used as numbers.
        const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(connection.input[i]); };
        const std::uint8_t length7 = byte(1) & 0x7f;
        const std::size_t extra = length7 == 126 ? 2 : length7 == 127 ? 8 : 0;
        if (connection.input.size() < 2 + extra + 4)
            return;
        std::uint64_t length = length7;
        if (extra > 0) {
            length = 0;
            // The length has its high byte first: 0x01 0x2c gives 1 * 256 + 44 = 300, and the
            // whole frame is then 2 + 2 + 4 + 300 = 308 bytes.
            for (std::size_t i = 0; i < extra; ++i)
                length = (length << 8) | byte(2 + i);
        }
        const std::size_t total = 2 + extra + 4 + static_cast<std::size_t>(length);
        if (connection.input.size() < total)
            return;
        // Taken before the erase, since byte() reads from input. The payload is not unmasked
        // because only the opcode matters here.
        const std::uint8_t opcode = byte(0) & 0x0f;
        connection.input.erase(0, total);
        if (opcode == 0x8)
            ++closeFrames_;
        if (opcode == 0x9) {
            const char pong[] = {'\x8a', '\x00'};
            ::send(connection.fd, pong, sizeof pong, MSG_NOSIGNAL);
        } else if (opcode == 0x8 && behaviour_.endWithoutEcho) {
            ::close(connection.fd);
            connection.fd = -1;
            return;
        } else if (opcode == 0x8 && !connection.echoAt) {
            // While an echo is pending, a second close frame does not move its time.
            if (auto delay = behaviour_.echoDelay(connection.number))
                connection.echoAt = Clock::now() + *delay;
        }
    }
}

} // namespace tooltest

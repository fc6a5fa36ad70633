// The frame reader fed exactly as a connection feeds it: a 1024-byte buffer, the unread
// part moved to the front after every needMore, reads as large as the network hands over.
//
// Input: one byte n (low 4 bits), then n chunk sizes (size byte + 1, cycled; 255 means
// "as much as fits"), then the bytes the client sends. With n = 0 every read fills the
// free part of the buffer.
//
// Besides the event invariants, the same bytes are read twice more, once in reads that fill
// the buffer and once a byte at a time: how the bytes arrive must not change the events.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.hpp"
#include "websocket/frame_reader.hpp"

namespace {

using websocket::FrameEvent;
using websocket::FrameReader;
using websocket::Opcode;

constexpr std::size_t bufferSize = 1024; // WebSocketConnection::readBufferSize
constexpr std::size_t maxControlFrame = 2 + 4 + 125;

// What a run saw, event by event, for comparing the runs.
struct Seen {
    FrameEvent::Kind kind;
    Opcode opcode;
    std::uint16_t closeCode;
    std::string payload;
    std::string reason;

    bool operator==(const Seen&) const = default;
};

bool liesWithin(std::span<const std::uint8_t> range, const char* data, std::size_t size)
{
    const auto* begin = reinterpret_cast<const char*>(range.data());
    return data >= begin && data + size <= begin + range.size();
}

std::vector<Seen> readStream(std::span<const std::uint8_t> stream, std::span<const std::uint8_t> chunkSizes)
{
    std::vector<Seen> seen;
    FrameReader reader;
    std::uint8_t buffer[bufferSize];
    std::size_t begin = 0;
    std::size_t end = 0;
    std::size_t fed = 0;
    std::size_t consumedTotal = 0;
    std::size_t nextChunk = 0;

    // Every pass either ends the run, reads at least one byte, or reports an event that
    // consumed at least one byte, so the stream's size bounds the passes.
    for (std::size_t pass = 0; pass <= 2 * stream.size() + 2; ++pass) {
        const std::span<std::uint8_t> input(buffer + begin, end - begin);
        FrameEvent event = reader.next(input);
        FUZZ_CHECK(event.consumed <= input.size());
        if (!event.payload.empty()) {
            // The payload lies in the input, inside the part this event used up.
            FUZZ_CHECK(liesWithin(input.first(event.consumed), event.payload.data(), event.payload.size()));
        }
        begin += event.consumed;
        consumedTotal += event.consumed;
        FUZZ_CHECK(consumedTotal <= fed);

        switch (event.kind) {
        case FrameEvent::Kind::needMore: {
            std::memmove(buffer, buffer + begin, end - begin);
            end -= begin;
            begin = 0;
            // What is left is at most a partial header or control frame, so the next read
            // always has room: a full buffer would make the connection read nothing forever.
            FUZZ_CHECK(end < maxControlFrame + 8);
            if (fed == stream.size())
                return seen;
            std::size_t want = bufferSize - end;
            if (!chunkSizes.empty()) {
                const std::uint8_t size = chunkSizes[nextChunk++ % chunkSizes.size()];
                if (size != 255)
                    want = std::min<std::size_t>(want, std::size_t(size) + 1);
            }
            const std::size_t take = std::min(want, stream.size() - fed);
            std::memcpy(buffer + end, stream.data() + fed, take);
            end += take;
            fed += take;
            continue;
        }
        case FrameEvent::Kind::messageEnd:
            FUZZ_CHECK(event.consumed > 0);
            FUZZ_CHECK(event.opcode == Opcode::text || event.opcode == Opcode::binary);
            FUZZ_CHECK(!reader.messageOpen());
            seen.push_back({event.kind, event.opcode, 0, {}, {}});
            continue;
        case FrameEvent::Kind::ping:
        case FrameEvent::Kind::pong:
            FUZZ_CHECK(event.consumed > 0);
            FUZZ_CHECK(event.payload.size() <= 125);
            seen.push_back({event.kind, Opcode::text, 0, std::string(event.payload), {}});
            continue;
        case FrameEvent::Kind::close:
            FUZZ_CHECK(event.consumed > 0);
            FUZZ_CHECK(event.payload.size() <= 123);
            if (event.closeCode == 1005) {
                FUZZ_CHECK(event.payload.empty());
            } else {
                FUZZ_CHECK(websocket::isValidCloseCode(event.closeCode));
                FUZZ_CHECK(websocket::isValidUtf8(event.payload));
            }
            seen.push_back({event.kind, Opcode::text, event.closeCode, std::string(event.payload), {}});
            return seen; // the connection reads nothing after a close
        case FrameEvent::Kind::protocolError:
            FUZZ_CHECK(!event.reason.empty());
            seen.push_back({event.kind, Opcode::text, 0, {}, event.reason});
            return seen;
        case FrameEvent::Kind::lengthError:
            seen.push_back({event.kind, Opcode::text, 0, {}, {}});
            return seen;
        }
        FUZZ_CHECK(false && "unknown event kind");
    }
    FUZZ_CHECK(false && "the reader stopped making progress");
    return seen;
}

// UTF-8 by the table of well-formed byte sequences (Unicode 3.9, table 3-7).
bool isWellFormedUtf8(std::string_view text)
{
    std::size_t i = 0;
    const auto byteIn = [&](std::size_t k, unsigned low, unsigned high) {
        if (i + k >= text.size())
            return false;
        const auto byte = static_cast<unsigned char>(text[i + k]);
        return byte >= low && byte <= high;
    };
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t width = 0;
        if (lead <= 0x7F) {
            width = 1;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            width = byteIn(1, 0x80, 0xBF) ? 2 : 0;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            const unsigned low = lead == 0xE0 ? 0xA0 : 0x80;
            const unsigned high = lead == 0xED ? 0x9F : 0xBF;
            width = byteIn(1, low, high) && byteIn(2, 0x80, 0xBF) ? 3 : 0;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            const unsigned low = lead == 0xF0 ? 0x90 : 0x80;
            const unsigned high = lead == 0xF4 ? 0x8F : 0xBF;
            width = byteIn(1, low, high) && byteIn(2, 0x80, 0xBF) && byteIn(3, 0x80, 0xBF) ? 4 : 0;
        }
        if (width == 0)
            return false;
        i += width;
    }
    return true;
}

void checkHeaderRules(const std::uint8_t* data, std::size_t size)
{
    if (size < 3)
        return;
    const std::string reason = websocket::checkFrameHeader(data[0], data[1], (data[2] & 1) != 0);
    const bool rsv = (data[0] & 0x70) != 0;
    const bool masked = (data[1] & 0x80) != 0;
    if (rsv || !masked)
        FUZZ_CHECK(!reason.empty());
    if (!reason.empty()) {
        FUZZ_CHECK(reason.front() != ',' && reason.back() != ' ');
    }
}

void checkEncodedHeader(const std::uint8_t* data, std::size_t size)
{
    if (size < 8)
        return;
    std::uint64_t length = 0;
    std::memcpy(&length, data, sizeof length);
    length >>= (data[0] & 63); // small lengths too, not only huge ones
    length &= 0x7FFFFFFFFFFFFFFFull;
    std::uint8_t header[10];
    const std::size_t headerSize = websocket::encodeFrameHeader(header, Opcode::text, length);
    FUZZ_CHECK(headerSize == (length <= 125 ? 2u : length <= 0xFFFF ? 4u : 10u));
    FUZZ_CHECK(header[0] == 0x81);
    std::uint64_t decoded = header[1] & 0x7F;
    if (headerSize > 2) {
        decoded = 0;
        for (std::size_t i = 2; i < headerSize; ++i)
            decoded = (decoded << 8) | header[i];
    }
    FUZZ_CHECK(decoded == length);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const std::size_t chunkCount = std::min<std::size_t>(data[0] & 0x0F, size - 1);
    const std::span<const std::uint8_t> chunkSizes(data + 1, chunkCount);
    const std::span<const std::uint8_t> stream(data + 1 + chunkCount, size - 1 - chunkCount);

    const std::vector<Seen> asGiven = readStream(stream, chunkSizes);
    const std::vector<Seen> filling = readStream(stream, {});
    FUZZ_CHECK(asGiven == filling);
    static constexpr std::uint8_t oneByte[] = {0};
    const std::vector<Seen> byteByByte = readStream(stream, oneByte);
    FUZZ_CHECK(asGiven == byteByByte);

    checkHeaderRules(data, size);
    checkEncodedHeader(data, size);
    const std::string_view text(reinterpret_cast<const char*>(stream.data()), stream.size());
    FUZZ_CHECK(websocket::isValidUtf8(text) == isWellFormedUtf8(text));
    return 0;
}

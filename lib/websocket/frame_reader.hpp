// The incoming side of RFC 6455 framing as a small state machine with no I/O: fed the
// bytes that have arrived, it reports one event at a time. Data payloads are dropped as
// they pass (their bytes are never unmasked or kept); control frames are returned whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace websocket {

enum class Opcode : std::uint8_t { continuation = 0, text = 1, binary = 2, close = 8, ping = 9, pong = 10 };

struct FrameEvent {
    enum class Kind {
        needMore,       // nothing complete in the input; feed more bytes
        messageEnd,     // the last frame of a data message has passed; `opcode` is its type
        ping,           // `payload`: the unmasked ping payload (0 to 125 bytes)
        pong,
        close,          // a valid close: `closeCode` (1005 for an empty payload), `payload` its reason
        protocolError,  // `reason`: the 1002 close reason (violations joined by ", ", not yet cut)
        lengthError,    // a 64-bit length with its top bit set, or a message past 2^63 - 1 bytes
    };
    Kind kind = Kind::needMore;
    std::size_t consumed = 0;    // bytes of the input used up by this call
    Opcode opcode = Opcode::text;
    std::uint16_t closeCode = 0;
    std::string_view payload;    // points into the input; valid until it is overwritten
    std::string reason;
};

class FrameReader {
public:
    // Reads from `input` up to the next event. A control frame is reported only once it is
    // in `input` whole (header and payload, at most 139 bytes); until then needMore with
    // `consumed` 0. Its payload is unmasked in place. Data payload bytes are consumed as
    // they come. After protocolError or lengthError the reader must not be fed again.
    FrameEvent next(std::span<std::uint8_t> input);

    bool messageOpen() const { return messageOpen_; }

private:
    std::uint64_t payloadLeft_ = 0;   // of the data frame in progress
    std::uint64_t messageLength_ = 0; // running length of the data message in progress
    Opcode messageOpcode_ = Opcode::text;
    bool inDataPayload_ = false;
    bool finalFrame_ = false;
    bool messageOpen_ = false;
};

// The 1002 reason for a frame header whose first two bytes are `first` and `second`:
// every violation in order ("RSV1 set", "RSV2 set", "RSV3 set", "continuation after FIN" /
// "data before FIN" / "bad opcode N" / "len > 125 for control", "FIN not set on control",
// "bad MASK") joined by ", "; empty when the header is fine.
std::string checkFrameHeader(std::uint8_t first, std::uint8_t second, bool messageOpen);

// The close status codes a peer may send: 1000-1003, 1007-1013, 3000-4999.
bool isValidCloseCode(std::uint16_t code);

bool isValidUtf8(std::string_view text);

// A server frame header (FIN set, unmasked) for `opcode` and `length`, in the shortest
// form; returns its size (2, 4 or 10). `out` has room for 10 bytes.
std::size_t encodeFrameHeader(std::uint8_t* out, Opcode opcode, std::uint64_t length);

} // namespace websocket

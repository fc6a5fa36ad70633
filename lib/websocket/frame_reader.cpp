// Reads client frames (RFC 6455 5.2): header checks, lengths, masking keys, data payloads
// skipped as they pass and control frames returned whole; plus the close-code and UTF-8
// rules and the server's frame header encoding.
#include "websocket/frame_reader.hpp"

#include <algorithm>
#include <limits>

namespace websocket {
namespace {

constexpr std::uint64_t maxMessageLength = std::numeric_limits<std::int64_t>::max();

// Also true for the undefined opcodes 11 to 15; checkFrameHeader rejects those before next() asks.
bool isControl(unsigned opcode)
{
    return opcode >= 8;
}

FrameEvent makeEvent(FrameEvent::Kind kind, std::size_t consumed)
{
    FrameEvent event;
    event.kind = kind;
    event.consumed = consumed;
    return event;
}

FrameEvent makeProtocolError(std::size_t consumed, std::string reason)
{
    FrameEvent event = makeEvent(FrameEvent::Kind::protocolError, consumed);
    event.reason = std::move(reason);
    return event;
}

} // namespace

// The place within a data message is kept in the members, the place within the input only in pos.
// A header or control frame that is not yet whole leaves no trace, so the caller must pass the
// bytes after `consumed` again with more behind them. Data frames that passed earlier in the same
// call are already counted in `consumed`.
FrameEvent FrameReader::next(std::span<std::uint8_t> input)
{
    std::size_t pos = 0;
    // Loops so that one call gets through every non-final data frame in the input: the
    // caller reads more only after needMore, so a complete frame must not be left behind.
    for (;;) {
        if (inDataPayload_) {
            // The minimum is taken in 64 bits because a payload may be longer than size_t can
            // count; the result is at most the rest of the input, so the cast loses nothing. An
            // empty payload takes 0 bytes and goes straight on to the end of the frame.
            const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(payloadLeft_, input.size() - pos));
            pos += take;
            payloadLeft_ -= take;
            if (payloadLeft_ > 0) {
                return makeEvent(FrameEvent::Kind::needMore, pos);
            }
            inDataPayload_ = false;
            if (finalFrame_) {
                // Only the final frame closes the message. After any other, messageOpen_ stays
                // true, so the next data frame has to be a continuation, while control frames may
                // come in between.
                messageOpen_ = false;
                FrameEvent event = makeEvent(FrameEvent::Kind::messageEnd, pos);
                event.opcode = messageOpcode_;
                return event;
            }
            continue;
        }

        const std::span<std::uint8_t> rest = input.subspan(pos);
        if (rest.size() < 2) {
            return makeEvent(FrameEvent::Kind::needMore, pos);
        }
        const std::uint8_t first = rest[0];
        const std::uint8_t second = rest[1];
        // Two bytes are enough to refuse a bad frame without waiting for the rest. Passing this
        // check also guarantees the mask bit, which is why the header size below always includes
        // four key bytes.
        std::string violations = checkFrameHeader(first, second, messageOpen_);
        if (!violations.empty()) {
            return makeProtocolError(pos, std::move(violations));
        }

        // A field up to 125 is the length itself, 126 announces 2 more length bytes and 127
        // announces 8. The header is then 6, 8 or 14 bytes long: for 126 it is 2 + 2 + 4 = 8.
        const unsigned lengthField = second & 0x7F;
        const std::size_t lengthBytes = lengthField == 127 ? 8 : lengthField == 126 ? 2 : 0;
        const std::size_t headerSize = 2 + lengthBytes + 4;
        if (rest.size() < headerSize) {
            return makeEvent(FrameEvent::Kind::needMore, pos);
        }
        std::uint64_t length = lengthField;
        if (lengthBytes > 0) {
            length = 0;
            for (std::size_t i = 0; i < lengthBytes; ++i) {
                // The most significant byte comes first: 0x01 0x2C gives 1, then (1 << 8) | 44 =
                // 300.
                length = (length << 8) | rest[2 + i];
            }
        }
        // RFC 6455 5.2: the most significant bit of a 64-bit length must be 0.
        if (length > maxMessageLength) {
            return makeEvent(FrameEvent::Kind::lengthError, pos);
        }

        const unsigned opcode = first & 0x0F;
        const bool fin = (first & 0x80) != 0;
        if (!isControl(opcode)) {
            // A continuation has opcode 0 and keeps the type and running length set by the frame
            // that began the message; messageEnd reports that type.
            if (opcode != 0) {
                messageOpcode_ = static_cast<Opcode>(opcode);
                messageLength_ = 0;
            }
            // The limit covers all fragments of a message together. messageLength_ never exceeds
            // the maximum, so the subtraction cannot wrap.
            if (length > maxMessageLength - messageLength_) {
                return makeEvent(FrameEvent::Kind::lengthError, pos);
            }
            messageLength_ += length;
            messageOpen_ = true;
            finalFrame_ = fin;
            payloadLeft_ = length;
            inDataPayload_ = true;
            pos += headerSize;
            continue;
        }

        // checkFrameHeader has limited control payloads to 125 bytes.
        const auto payloadSize = static_cast<std::size_t>(length);
        // Must come before the unmasking loop: an incomplete frame is read again from its first
        // byte, and bytes already XORed would be masked again by the second pass.
        if (rest.size() < headerSize + payloadSize) {
            return makeEvent(FrameEvent::Kind::needMore, pos);
        }
        const std::uint8_t* key = rest.data() + headerSize - 4;
        std::uint8_t* payload = rest.data() + headerSize;
        for (std::size_t i = 0; i < payloadSize; ++i) {
            payload[i] ^= key[i % 4];
        }
        pos += headerSize + payloadSize;
        const std::string_view body(reinterpret_cast<const char*>(payload), payloadSize);

        if (opcode == static_cast<unsigned>(Opcode::ping) || opcode == static_cast<unsigned>(Opcode::pong)) {
            FrameEvent event = makeEvent(
                opcode == static_cast<unsigned>(Opcode::ping) ? FrameEvent::Kind::ping : FrameEvent::Kind::pong, pos);
            event.payload = body;
            return event;
        }
        FrameEvent event = makeEvent(FrameEvent::Kind::close, pos);
        if (body.size() < 2) {
            event.closeCode = 1005;
            return event;
        }
        const auto code = static_cast<std::uint16_t>((payload[0] << 8) | payload[1]);
        if (!isValidCloseCode(code)) {
            return makeProtocolError(pos, "bad close code " + std::to_string(code));
        }
        const std::string_view closeReason = body.substr(2);
        // RFC 6455 5.5.1: the reason after the code is UTF-8 text.
        if (!isValidUtf8(closeReason)) {
            return makeProtocolError(pos, "invalid utf8 payload in close frame");
        }
        event.closeCode = code;
        event.payload = closeReason;
        return event;
    }
}

// Collects the violations instead of stopping at the first. For 0x09 and 0x7E, a ping with neither
// FIN nor mask and a length field of 126, the result is "len > 125 for control, FIN not set on
// control, bad MASK". The opcode tests form one else-if chain, so together they add at most one
// entry.
std::string checkFrameHeader(std::uint8_t first, std::uint8_t second, bool messageOpen)
{
    std::string reason;
    const auto add = [&reason](std::string_view violation) {
        if (!reason.empty()) {
            reason += ", ";
        }
        reason += violation;
    };
    // RFC 6455 5.2: no extension is negotiated, so every RSV bit must be 0.
    if (first & 0x40) {
        add("RSV1 set");
    }
    if (first & 0x20) {
        add("RSV2 set");
    }
    if (first & 0x10) {
        add("RSV3 set");
    }
    const unsigned opcode = first & 0x0F;
    const bool control = isControl(opcode);
    if (opcode == 0 && !messageOpen) {
        add("continuation after FIN");
    } else if ((opcode == 1 || opcode == 2) && messageOpen) {
        add("data before FIN");
    } else if ((opcode >= 3 && opcode <= 7) || opcode >= 11) {
        add("bad opcode " + std::to_string(opcode));
    } else if (control && (second & 0x7F) > 125) {
        // RFC 6455 5.5: control frames carry at most 125 payload bytes.
        add("len > 125 for control");
    }
    // RFC 6455 5.5: control frames must not be fragmented.
    if ((opcode == 8 || opcode == 9 || opcode == 10) && !(first & 0x80)) {
        add("FIN not set on control");
    }
    // RFC 6455 5.1: every frame from a client is masked.
    if (!(second & 0x80)) {
        add("bad MASK");
    }
    return reason;
}

bool isValidCloseCode(std::uint16_t code)
{
    // RFC 6455 7.4: 1004-1006 and 1015 are reserved or never sent; 1014 and 1016-2999
    // are unassigned; 3000-4999 belong to libraries and applications.
    return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1013) || (code >= 3000 && code <= 4999);
}

// Decodes each sequence to its code point and then checks the range. E2 82 AC starts as 2, becomes
// (2 << 6) | 2 = 130 and then (130 << 6) | 0x2C = 0x20AC, which is above the minimum of 0x800.
// Empty text is valid.
bool isValidUtf8(std::string_view text)
{
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        if (lead < 0x80) {
            ++i;
            continue;
        }
        std::size_t extra = 0;
        std::uint32_t codePoint = 0;
        std::uint32_t minimum = 0;
        if ((lead & 0xE0) == 0xC0) {
            extra = 1;
            codePoint = lead & 0x1F;
            minimum = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            extra = 2;
            codePoint = lead & 0x0F;
            minimum = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            extra = 3;
            codePoint = lead & 0x07;
            minimum = 0x10000;
        } else {
            return false;
        }
        // A sequence needs extra + 1 bytes from i on. One cut off by the end of the text is
        // invalid, and this test keeps text[i + k] in bounds.
        if (text.size() - i <= extra) {
            return false;
        }
        for (std::size_t k = 1; k <= extra; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) {
                return false;
            }
            codePoint = (codePoint << 6) | (next & 0x3F);
        }
        // The minimum rejects overlong forms: C0 80 decodes to 0, below 0x80. Surrogates and
        // values above 0x10FFFF have no valid UTF-8 form.
        if (codePoint < minimum || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF)) {
            return false;
        }
        i += extra + 1;
    }
    return true;
}

std::size_t encodeFrameHeader(std::uint8_t* out, Opcode opcode, std::uint64_t length)
{
    out[0] = static_cast<std::uint8_t>(0x80 | static_cast<std::uint8_t>(opcode));
    if (length <= 125) {
        out[1] = static_cast<std::uint8_t>(length);
        return 2;
    }
    std::size_t lengthBytes = 8;
    out[1] = 127;
    if (length <= 0xFFFF) {
        lengthBytes = 2;
        out[1] = 126;
    }
    // Writes the most significant byte first. A length of 300 has lengthBytes 2, so the shifts are
    // 8 and 0, the bytes 0x01 0x2C and the returned size 4.
    for (std::size_t i = 0; i < lengthBytes; ++i) {
        out[2 + i] = static_cast<std::uint8_t>(length >> (8 * (lengthBytes - 1 - i)));
    }
    return 2 + lengthBytes;
}

} // namespace websocket

// Frames as a client writes them (masked) and the header of frames a server sends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace wsload {

enum Opcode : std::uint8_t { text = 0x1, binary = 0x2, close = 0x8, ping = 0x9, pong = 0xa };

// FIN, `opcode`, the shortest length form and `payload` masked with a fresh random key.
std::string maskedFrame(Opcode opcode, std::string_view payload);

// A close frame with status 1000 (normal closure).
std::string normalCloseFrame();

struct FrameHeader {
    std::size_t headerLength = 0; // 0 while more bytes are needed
    std::uint8_t opcode = 0;
    bool masked = false;
    std::uint64_t payloadLength = 0;
};

// Reads a frame header from the start of `bytes` (at most 14 bytes are looked at).
FrameHeader parseFrameHeader(std::string_view bytes);

// Bytes of header a frame needs, known from its first two bytes: 2, 4 or 10, plus 4 if masked.
std::size_t headerLengthFrom(std::uint8_t secondByte);

} // namespace wsload

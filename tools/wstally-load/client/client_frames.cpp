// Frame layout of RFC 6455 section 5.2.
#include "client/client_frames.hpp"

#include <sys/random.h>

namespace wsload {

// Builds the masked frames a client writes and decodes the headers of the frames it reads, with no
// state kept between calls. normalCloseFrame() goes through maskedFrame(), while
// parseFrameHeader() lets headerLengthFrom() tell from the second byte how much must have arrived
// before it fills in anything.
std::string maskedFrame(Opcode opcode, std::string_view payload)
{
    std::string frame;
    // 14 is the longest header: 2 fixed bytes, 8 of extended length and 4 of mask.
    frame.reserve(payload.size() + 14);
    frame.push_back(static_cast<char>(0x80 | opcode));
    const std::uint64_t length = payload.size();
    if (length < 126) {
        frame.push_back(static_cast<char>(0x80 | length));
    } else if (length <= 0xffff) {
        // 126 announces a 16-bit length, high byte first: 300 bytes of payload give 0x01 0x2c.
        frame.push_back(static_cast<char>(0x80 | 126));
        frame.push_back(static_cast<char>(length >> 8));
        frame.push_back(static_cast<char>(length & 0xff));
    } else {
        frame.push_back(static_cast<char>(0x80 | 127));
        for (int shift = 56; shift >= 0; shift -= 8)
            frame.push_back(static_cast<char>((length >> shift) & 0xff));
    }
    unsigned char mask[4] = {0x5a, 0xc3, 0x17, 0x9e};
    [[maybe_unused]] auto got = ::getrandom(mask, sizeof mask, 0);
    frame.append(reinterpret_cast<const char*>(mask), sizeof mask);
    for (std::size_t i = 0; i < payload.size(); ++i)
        frame.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
    return frame;
}

std::string normalCloseFrame()
{
    // 1000 is 0x03e8, so the payload is 0x03 0xe8, in network order.
    const char status[2] = {static_cast<char>(1000 >> 8), static_cast<char>(1000 & 0xff)};
    return maskedFrame(Opcode::close, std::string_view(status, 2));
}

std::size_t headerLengthFrom(std::uint8_t secondByte)
{
    const std::uint8_t length7 = secondByte & 0x7f;
    // A second byte of 0xfe means length form 126 and masked: 2 + 2 + 4 = 8.
    const std::size_t extended = length7 == 126 ? 2 : length7 == 127 ? 8 : 0;
    return 2 + extended + ((secondByte & 0x80) ? 4 : 0);
}

FrameHeader parseFrameHeader(std::string_view bytes)
{
    FrameHeader header;
    if (bytes.size() < 2)
        return header;
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
    const std::size_t needed = headerLengthFrom(byte(1));
    // headerLength is still 0 here, which tells the caller to come back with more bytes.
    if (bytes.size() < needed)
        return header;
    header.opcode = byte(0) & 0x0f;
    header.masked = (byte(1) & 0x80) != 0;
    const std::uint8_t length7 = byte(1) & 0x7f;
    if (length7 < 126) {
        header.payloadLength = length7;
    } else {
        const std::size_t count = length7 == 126 ? 2 : 8;
        for (std::size_t i = 0; i < count; ++i)
            header.payloadLength = (header.payloadLength << 8) | byte(2 + i);
    }
    header.headerLength = needed;
    return header;
}

} // namespace wsload

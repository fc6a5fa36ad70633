// Tests of the frame reader, fed the way a connection feeds it: whole streams, the same
// streams cut in two at every position, and long payloads in small chunks. Also the close
// code, UTF-8 and frame header encoding rules.
#include <array>
#include <cstdint>
#include <initializer_list>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "websocket/frame_reader.hpp"

namespace websocket {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Kind = FrameEvent::Kind;

// Builds masked client frames byte by byte, runs them through a FrameReader and compares the
// events that come out with expected lists. clientFrame, closeFrame and join make the input;
// feedPieces plays the connection, giving the reader its buffer, erasing what was consumed and
// recording each event as a Seen. The table from streamCases feeds two tests, so a new row is
// checked both whole and at each split point. Each feedPieces call starts with a fresh reader,
// because the reader carries state from one call to the next. The remaining tests check
// isValidCloseCode, isValidUtf8 and encodeFrameHeader directly from tables.
constexpr std::array<std::uint8_t, 4> maskKey{0x37, 0xFA, 0x21, 0x3D};

// A client frame with first byte `first`: masked, its length in the shortest form.
Bytes clientFrame(std::uint8_t first, std::string_view payload)
{
    Bytes out{first};
    // Widened to 64 bits so that the shift by up to 56 below is defined even where std::size_t is
    // 32 bits wide.
    const std::uint64_t length = payload.size();
    if (length <= 125) {
        out.push_back(static_cast<std::uint8_t>(0x80 | length));
    } else {
        const int lengthBytes = length <= 0xFFFF ? 2 : 8;
        // Length codes 126 and 127 with the mask bit set: 0x80 | 126 is 0xFE and announces two
        // length bytes, 0x80 | 127 is 0xFF and announces eight.
        out.push_back(lengthBytes == 2 ? 0xFE : 0xFF);
        // Most significant byte first. A payload of 300 bytes (0x012C) gives FE 01 2C, and one of
        // 65536 needs the eight-byte form.
        for (int i = lengthBytes - 1; i >= 0; --i) {
            out.push_back(static_cast<std::uint8_t>(length >> (8 * i)));
        }
    }
    out.insert(out.end(), maskKey.begin(), maskKey.end());
    for (std::size_t i = 0; i < payload.size(); ++i) {
        // The key repeats every four payload bytes, counted from the start of this frame's
        // payload. With "hi" the bytes 68 69 become 5F 93.
        out.push_back(static_cast<std::uint8_t>(payload[i]) ^ maskKey[i % 4]);
    }
    return out;
}

Bytes closeFrame(std::uint16_t code, std::string_view reason)
{
    // The close code leads the payload, high byte first: 1000 is 0x03E8 and goes out as 03 E8. The
    // braces make a string of exactly two characters, so a zero byte in the code would be kept.
    std::string payload{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
    payload += reason;
    return clientFrame(0x88, payload);
}

Bytes join(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& part : parts) {
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

// What a test compares of an event: the fields that mean something for its kind.
struct Seen {
    // Fields without meaning for a kind keep these defaults in the helpers below, so the defaulted
    // comparison can look at all of them.
    Kind kind = Kind::needMore;
    Opcode opcode = Opcode::text;
    std::uint16_t closeCode = 0;
    std::string text;  // payload, close reason or protocol error reason

    bool operator==(const Seen&) const = default;
};

// GoogleTest finds this through argument-dependent lookup, so it has to stay in the namespace of
// Seen. Without it a failed comparison would not show the events in this readable form.
void PrintTo(const Seen& seen, std::ostream* os)
{
    *os << "{kind " << static_cast<int>(seen.kind) << ", opcode " << static_cast<int>(seen.opcode) << ", code "
        << seen.closeCode << ", \"" << seen.text << "\"}";
}

// Carries no text: the data of a message is not compared, only that it ended and with which
// opcode. For a fragmented message that is the opcode of its first frame.
Seen messageEnd(Opcode opcode)
{
    return {Kind::messageEnd, opcode, 0, ""};
}

Seen ping(std::string payload)
{
    return {Kind::ping, Opcode::text, 0, std::move(payload)};
}

Seen pong(std::string payload)
{
    return {Kind::pong, Opcode::text, 0, std::move(payload)};
}

Seen close(std::uint16_t code, std::string reason)
{
    return {Kind::close, Opcode::text, code, std::move(reason)};
}

Seen protocolError(std::string reason)
{
    return {Kind::protocolError, Opcode::text, 0, std::move(reason)};
}

Seen lengthError()
{
    return {Kind::lengthError, Opcode::text, 0, ""};
}

// Copies the payload into an owned string, because event.payload points into the input buffer,
// which feedPieces changes right afterwards.
Seen toSeen(const FrameEvent& event)
{
    switch (event.kind) {
    case Kind::messageEnd:
        return messageEnd(event.opcode);
    case Kind::ping:
        return ping(std::string(event.payload));
    case Kind::pong:
        return pong(std::string(event.payload));
    case Kind::close:
        return close(event.closeCode, std::string(event.payload));
    case Kind::protocolError:
        return protocolError(event.reason);
    // Keeps only the kind. A length error therefore compares equal to lengthError().
    default:
        return {event.kind, Opcode::text, 0, ""};
    }
}

struct Fed {
    std::vector<Seen> events;
    // Set only when all pieces were fed. After a protocol or length error it stays 0, whatever the
    // buffer still holds.
    std::size_t leftover = 0;  // bytes never consumed
};

// Feeds the pieces as a connection would: unconsumed bytes stay in the buffer and the
// next piece is appended once the reader asks for more.
Fed feedPieces(const std::vector<Bytes>& pieces)
{
    FrameReader reader;
    Bytes buffer;
    Fed fed;
    for (const Bytes& piece : pieces) {
        buffer.insert(buffer.end(), piece.begin(), piece.end());
        // One piece can hold several events, so the reader is called again until it asks for more.
        // This relies on it answering needMore for an empty buffer, which happens after the last
        // frame and when a piece is empty.
        for (;;) {
            const FrameEvent event = reader.next(buffer);
            EXPECT_LE(event.consumed, buffer.size());
            if (event.kind != Kind::needMore) {
                // Must come before the erase below, which moves or drops the bytes that
                // event.payload refers to.
                fed.events.push_back(toSeen(event));
            }
            // Done for needMore as well: the reader can consume a header or part of a data payload
            // and still ask for more. Bytes kept back would be read a second time as if they were
            // new.
            buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(event.consumed));
            // An error ends the feeding, as nothing after it is meant to be read. The expected
            // lists thus have an error as their last entry.
            if (event.kind == Kind::protocolError || event.kind == Kind::lengthError) {
                return fed;
            }
            if (event.kind == Kind::needMore) {
                break;
            }
        }
    }
    fed.leftover = buffer.size();
    return fed;
}

// chunkSize must be above 0, or the loop would never advance. The last piece may be shorter: 7
// bytes in chunks of 3 give pieces of 3, 3 and 1.
Fed feedChunks(const Bytes& stream, std::size_t chunkSize)
{
    std::vector<Bytes> pieces;
    for (std::size_t at = 0; at < stream.size(); at += chunkSize) {
        const auto end = stream.begin() + static_cast<std::ptrdiff_t>(std::min(stream.size(), at + chunkSize));
        pieces.emplace_back(stream.begin() + static_cast<std::ptrdiff_t>(at), end);
    }
    return feedPieces(pieces);
}

// Neighbouring bytes differ and the pattern repeats only after 26, so a shifted or wrongly
// unmasked ping payload does not compare equal.
std::string patterned(std::size_t size)
{
    std::string text;
    for (std::size_t i = 0; i < size; ++i) {
        text.push_back(static_cast<char>('a' + i % 26));
    }
    return text;
}

struct StreamCase {
    const char* name;
    Bytes stream;
    std::vector<Seen> expected;
};

// Each stream changes one thing in a masked, final text frame "hi" (0x81).
std::vector<StreamCase> streamCases()
{
    const Bytes text = clientFrame(0x81, "hi");
    Bytes unmasked = text;
    // Clears the mask bit and leaves the length: 0x82 becomes 0x02. The key bytes stay in the
    // stream, but the reader stops at the header error.
    unmasked[1] &= 0x7F;
    // A binary frame whose eight-byte length is 2^63, the smallest value with the top bit set. No
    // payload follows, so the error has to come from the header alone.
    Bytes topBitLength = {0x82, 0xFF, 0x80, 0, 0, 0, 0, 0, 0, 0};
    topBitLength.insert(topBitLength.end(), maskKey.begin(), maskKey.end());
    Bytes pingLength126 = clientFrame(0x89, "hi");
    // Only the length code changes; no real extended length is inserted. The refusal rests on the
    // code 126 itself, since control frames take at most 125 bytes.
    pingLength126[1] = 0x80 | 126;
    Bytes everything = pingLength126;
    // 0x49 is a ping with RSV1 set and FIN clear, and the next line adds length code 126 without
    // the mask bit. Four rules break at once, which shows that the reasons are joined into one
    // text in a fixed order.
    everything[0] = 0x09 | 0x40;
    everything[1] = 126;
    const std::string ping125 = patterned(125);

    // Some rows fix rules that are easy to break. A text message that is not UTF-8 still ends
    // normally, while a close reason is checked. A close payload of 0 or 1 bytes is reported as
    // 1005, yet 1005 written in the payload is an error. Control frames may come between fragments
    // without ending the message, but a new data frame may not.
    return {
        {"text", text, {messageEnd(Opcode::text)}},
        {"binary", clientFrame(0x82, "hi"), {messageEnd(Opcode::binary)}},
        {"empty text", clientFrame(0x81, ""), {messageEnd(Opcode::text)}},
        {"16-bit length", clientFrame(0x81, patterned(126)), {messageEnd(Opcode::text)}},
        {"two messages", join({text, clientFrame(0x82, "")}), {messageEnd(Opcode::text), messageEnd(Opcode::binary)}},
        {"text not utf8", clientFrame(0x81, "\xFF\xFE\xC0\x80"), {messageEnd(Opcode::text)}},
        {"RSV1", clientFrame(0xC1, "hi"), {protocolError("RSV1 set")}},
        {"RSV2", clientFrame(0xA1, "hi"), {protocolError("RSV2 set")}},
        {"RSV3", clientFrame(0x91, "hi"), {protocolError("RSV3 set")}},
        {"opcode 3", clientFrame(0x83, "hi"), {protocolError("bad opcode 3")}},
        {"opcode 11", clientFrame(0x8B, "hi"), {protocolError("bad opcode 11")}},
        {"continuation after FIN", clientFrame(0x80, "hi"), {protocolError("continuation after FIN")}},
        {"continuation after message", join({text, clientFrame(0x80, "hi")}),
         {messageEnd(Opcode::text), protocolError("continuation after FIN")}},
        {"data before FIN", join({clientFrame(0x01, "hi"), text}), {protocolError("data before FIN")}},
        {"control len 126", pingLength126, {protocolError("len > 125 for control")}},
        {"control without FIN", clientFrame(0x09, "hi"), {protocolError("FIN not set on control")}},
        {"unmasked", unmasked, {protocolError("bad MASK")}},
        {"RSV2 and unmasked", [&] {
             Bytes frame = unmasked;
             frame[0] |= 0x20;
             return frame;
         }(),
         {protocolError("RSV2 set, bad MASK")}},
        {"every header violation", everything,
         {protocolError("RSV1 set, len > 125 for control, FIN not set on control, bad MASK")}},
        {"64-bit length top bit", topBitLength, {lengthError()}},
        {"ping 125 bytes", clientFrame(0x89, ping125), {ping(ping125)}},
        {"empty ping", clientFrame(0x89, ""), {ping("")}},
        {"pong", clientFrame(0x8A, "abc"), {pong("abc")}},
        {"ping between fragments", join({clientFrame(0x01, "he"), clientFrame(0x89, "p"), clientFrame(0x80, "llo")}),
         {ping("p"), messageEnd(Opcode::text)}},
        {"three fragments", join({clientFrame(0x02, "a"), clientFrame(0x00, ""), clientFrame(0x80, "c")}),
         {messageEnd(Opcode::binary)}},
        {"close between fragments", join({clientFrame(0x01, "he"), closeFrame(1001, "")}), {close(1001, "")}},
        {"close 1000 with reason", closeFrame(1000, "bye"), {close(1000, "bye")}},
        {"close utf8 reason", closeFrame(1000, "\xC3\xA9\xF0\x9F\x98\x80"), {close(1000, "\xC3\xA9\xF0\x9F\x98\x80")}},
        {"close empty", clientFrame(0x88, ""), {close(1005, "")}},
        {"close 1 byte", clientFrame(0x88, "\x03"), {close(1005, "")}},
        {"close 1005", closeFrame(1005, ""), {protocolError("bad close code 1005")}},
        {"close 2999", closeFrame(2999, ""), {protocolError("bad close code 2999")}},
        {"close 999", closeFrame(999, ""), {protocolError("bad close code 999")}},
        {"close 5000", closeFrame(5000, ""), {protocolError("bad close code 5000")}},
        {"close 3000", closeFrame(3000, ""), {close(3000, "")}},
        {"close 4999", closeFrame(4999, "x"), {close(4999, "x")}},
        {"close reason not utf8", closeFrame(1000, "b\xFFye"), {protocolError("invalid utf8 payload in close frame")}},
    };
}

TEST(FrameReader, ReportsTheEventsOfEachStream)
{
    for (const StreamCase& c : streamCases()) {
        SCOPED_TRACE(c.name);
        const Fed fed = feedPieces({c.stream});
        EXPECT_EQ(fed.events, c.expected);
        // For streams without an error this proves that the reader consumed everything, including
        // headers of frames with an empty payload.
        EXPECT_EQ(fed.leftover, 0u);
    }
}

TEST(FrameReader, ReportsTheSameEventsAtEverySplitPoint)
{
    for (const StreamCase& c : streamCases()) {
        // Both ends are included, so the first or the second piece is empty once. The 8-byte
        // "text" stream gives 9 splits, which fall inside the header, the key and the payload.
        for (std::size_t split = 0; split <= c.stream.size(); ++split) {
            SCOPED_TRACE(std::string(c.name) + " split at " + std::to_string(split));
            const auto at = c.stream.begin() + static_cast<std::ptrdiff_t>(split);
            const Fed fed = feedPieces({Bytes(c.stream.begin(), at), Bytes(at, c.stream.end())});
            EXPECT_EQ(fed.events, c.expected);
            EXPECT_EQ(fed.leftover, 0u);
        }
    }
}

TEST(FrameReader, EndsLongMessagesFedInSmallChunks)
{
    struct Case {
        const char* name;
        Bytes stream;
        Opcode opcode;
    };
    // 300 needs the two-byte length, 70000 the eight-byte one, and 65536 is the smallest length
    // that does. In the last row the message ends only with the continuation "z", and keeps the
    // opcode of the first fragment.
    const Case cases[] = {
        {"16-bit length", clientFrame(0x82, patterned(300)), Opcode::binary},
        {"64-bit length", clientFrame(0x81, patterned(70000)), Opcode::text},
        {"64-bit fragment", join({clientFrame(0x02, patterned(65536)), clientFrame(0x80, "z")}), Opcode::binary},
    };
    for (const Case& c : cases) {
        // Chunks of 1 deliver each header byte alone, chunks of 3 cut at shifting offsets, and
        // 1000 holds a whole header together with payload.
        for (const std::size_t chunkSize : {1, 3, 1000}) {
            SCOPED_TRACE(std::string(c.name) + " in chunks of " + std::to_string(chunkSize));
            const Fed fed = feedChunks(c.stream, chunkSize);
            EXPECT_EQ(fed.events, std::vector<Seen>{messageEnd(c.opcode)});
            EXPECT_EQ(fed.leftover, 0u);
        }
    }
}

TEST(FrameReader, ConsumesDataAsItComesButControlFramesOnlyWhole)
{
    FrameReader reader;
    Bytes input = clientFrame(0x01, patterned(10));
    // The frame is 2 header bytes, 4 key bytes and 10 of payload. Cutting 4 leaves 12, and all 12
    // are consumed although the frame is unfinished.
    input.resize(input.size() - 4);
    FrameEvent event = reader.next(input);
    EXPECT_EQ(event.kind, Kind::needMore);
    EXPECT_EQ(event.consumed, input.size());
    EXPECT_TRUE(reader.messageOpen());

    // Four bytes complete the open fragment; their values do not matter, as no message data is
    // compared. The ping behind them lacks its last byte, so only the 4 are consumed and the 9
    // ping bytes stay with the caller.
    Bytes rest = join({Bytes(4, 0), clientFrame(0x89, "ping")});
    rest.pop_back();
    event = reader.next(rest);
    EXPECT_EQ(event.kind, Kind::needMore);
    EXPECT_EQ(event.consumed, 4u);

    // The whole ping is given again, from its first byte, because none of it was consumed before.
    Bytes ping = clientFrame(0x89, "ping");
    event = reader.next(ping);
    EXPECT_EQ(event.kind, Kind::ping);
    EXPECT_EQ(event.consumed, ping.size());
    EXPECT_EQ(event.payload, "ping");
    // The payload begins after 2 header bytes and 4 key bytes, inside the caller's own buffer. It
    // is unmasked in place, so the view lasts only as long as that buffer is left unchanged.
    EXPECT_EQ(static_cast<const void*>(event.payload.data()), static_cast<const void*>(ping.data() + 6));
    EXPECT_TRUE(reader.messageOpen());

    // An empty continuation with FIN is enough to end the message, and only that closes it: the
    // ping above left it open.
    Bytes last = clientFrame(0x80, "");
    event = reader.next(last);
    EXPECT_EQ(event.kind, Kind::messageEnd);
    EXPECT_EQ(event.consumed, last.size());
    EXPECT_FALSE(reader.messageOpen());
}

TEST(IsValidCloseCode, AcceptsOnlyTheSendableRanges)
{
    struct Case {
        std::uint16_t code;
        bool expected;
    };
    // Takes both sides of each boundary: 999/1000, 1003/1004, 1006/1007, 1013/1014, 2999/3000 and
    // 4999/5000. 1005 is refused here although the reader reports it for a close without a code.
    const Case cases[] = {
        {0, false},     {999, false},   {1000, true},   {1003, true},   {1004, false},  {1005, false},
        {1006, false},  {1007, true},   {1013, true},   {1014, false},  {1015, false},  {1016, false},
        {2999, false},  {3000, true},   {4999, true},   {5000, false},  {65535, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(isValidCloseCode(c.code), c.expected);
    }
}

TEST(IsValidUtf8, IsStrict)
{
    struct Case {
        std::string_view text;
        bool expected;
    };
    // Valid rows sit at the edges of the two-, three- and four-byte forms, and on both sides of
    // the surrogate gap. One row is written as two adjacent literals because a hex escape would
    // otherwise take the letter "a" as another digit.
    const Case cases[] = {
        {"", true},
        {"plain ascii", true},
        {"\xC2\x80", true},              // U+0080
        {"\xDF\xBF", true},              // U+07FF
        {"\xE0\xA0\x80", true},          // U+0800
        {"\xED\x9F\xBF", true},          // U+D7FF
        {"\xEE\x80\x80", true},          // U+E000
        {"\xEF\xBF\xBF", true},          // U+FFFF
        {"\xF0\x90\x80\x80", true},      // U+10000
        {"\xF4\x8F\xBF\xBF", true},      // U+10FFFF
        {"\xC0\x80", false},             // overlong U+0000
        {"\xC1\xBF", false},             // overlong U+007F
        {"\xE0\x9F\xBF", false},         // overlong U+07FF
        {"\xF0\x8F\xBF\xBF", false},     // overlong U+FFFF
        {"\xED\xA0\x80", false},         // U+D800
        {"\xED\xBF\xBF", false},         // U+DFFF
        {"\xF4\x90\x80\x80", false},     // U+110000
        {"\xF5\x80\x80\x80", false},
        {"\xFF", false},
        {"\x80", false},                 // stray continuation
        {"a\xBF", false},
        {"\xE2\x82", false},             // truncated
        {"\xE2\x82" "a", false},
        {"\xF0\x9F\x98", false},
        {"\xC3", false},
    };
    for (const Case& c : cases) {
        // PrintToString escapes bytes that are not printable, so a failure message can show the
        // malformed input.
        SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
        EXPECT_EQ(isValidUtf8(c.text), c.expected);
    }
}

TEST(EncodeFrameHeader, UsesTheShortestLengthForm)
{
    struct Case {
        Opcode opcode;
        std::uint64_t length;
        Bytes expected;
    };
    // The second byte has no mask bit, unlike in clientFrame: length 125 gives 0x7D, 126 gives
    // 0x7E with two bytes, 65536 gives 0x7F with eight. The row with bytes 1 to 8 would expose a
    // wrong byte order. FIN is set in each.
    const Case cases[] = {
        {Opcode::text, 0, {0x81, 0x00}},
        {Opcode::text, 125, {0x81, 0x7D}},
        {Opcode::binary, 126, {0x82, 0x7E, 0x00, 0x7E}},
        {Opcode::binary, 65535, {0x82, 0x7E, 0xFF, 0xFF}},
        {Opcode::binary, 65536, {0x82, 0x7F, 0, 0, 0, 0, 0, 0x01, 0x00, 0x00}},
        {Opcode::text, 0x0102030405060708, {0x81, 0x7F, 1, 2, 3, 4, 5, 6, 7, 8}},
        {Opcode::close, 2, {0x88, 0x02}},
        {Opcode::pong, 5, {0x8A, 0x05}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        // Ten bytes hold the longest header: 2 fixed and 8 of length. The function gets only a
        // pointer, so the caller must provide that room and use just the returned size.
        std::array<std::uint8_t, 10> out{};
        const std::size_t size = encodeFrameHeader(out.data(), c.opcode, c.length);
        EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(size)), c.expected);
    }
}

} // namespace
} // namespace websocket

// Frames on an upgraded /ws connection: the 1002 close each header violation draws, the close
// codes echoed or refused, pings answered at once, and messages read without a reply.
#include <string>

#include <gtest/gtest.h>

#include "support/server_process.hpp"
#include "wire/endpoints/endpoint_client.hpp"

namespace {

using namespace endpoints;
using testsupport::maskedFrame;
using testsupport::ServerProcess;

// The server's reply and then its end of the connection: exactly `expected`, nothing after.
void expectRepliedThenClosed(RawClient& client, const std::string& expected)
{
    // Reading just the expected length first keeps two failures apart: a wrong reply fails here,
    // while anything sent after it shows up in `ending.bytes` below.
    EXPECT_EQ(hex(client.readExactly(expected.size())), hex(expected));
    const Ending ending = readToEnd(client);
    EXPECT_TRUE(ending.closed) << "the server kept the connection open";
    EXPECT_EQ(ending.bytes, "") << hex(ending.bytes);
}

// A ping with `payload` gets its pong: proof the connection is open and in step.
void expectPong(RawClient& client, const std::string& payload = "alive")
{
    client.send(maskedFrame(0x89, payload));
    // A pong comes back unmasked, so its header is two bytes: 0x8a for FIN with opcode 10, then
    // the length. That one-byte length holds up to 125, so a longer payload doesn't fit this
    // helper.
    EXPECT_EQ(hex(client.readExactly(2 + payload.size())), hex(bytes({0x8a, static_cast<int>(payload.size())}) + payload));
}

TEST(EndpointFrames, EachHeaderViolationDrawsOneProtocolErrorClose)
{
    struct Case {
        const char* name;
        std::string frames; // sent in one write after the upgrade; all but the last are valid
        std::string reason;
        const char* extraHeaders = "";
    };
    const std::string ping126 = maskedFrame(0x89, std::string(126, 'p'));
    // The first byte of a frame carries FIN, RSV1 to RSV3 and the opcode: 0xc3 is 1100 0011, so
    // FIN, RSV1 and opcode 3. A frame that breaks several rules gets one close whose reason joins
    // them in a fixed order: RSV bits, then opcode, length and FIN faults, then MASK. The last row
    // spells its header by hand: 0x19 is RSV3 with opcode 9 and no FIN, 0x7e announces a 16-bit
    // length with the mask bit clear, and 0x00 0x7e is 126.
    const Case cases[] = {
        {"unmasked text", unmaskedFrame(0x81, "hi"), "bad MASK"},
        {"RSV1", maskedFrame(0xc1, "hi"), "RSV1 set"},
        {"RSV2", maskedFrame(0xa1, "hi"), "RSV2 set"},
        {"RSV3", maskedFrame(0x91, "hi"), "RSV3 set"},
        {"all RSV bits", maskedFrame(0xf1, "hi"), "RSV1 set, RSV2 set, RSV3 set"},
        {"unmasked with RSV2", unmaskedFrame(0xa1, "hi"), "RSV2 set, bad MASK"},
        {"RSV1 after compression was offered", maskedFrame(0xc1, "hi"), "RSV1 set",
         "Sec-WebSocket-Extensions: permessage-deflate\r\n"},
        {"opcode 3", maskedFrame(0x83, "hi"), "bad opcode 3"},
        {"opcode 11", maskedFrame(0x8b, "hi"), "bad opcode 11"},
        {"unmasked opcode 3 with RSV1", unmaskedFrame(0xc3, "hi"), "RSV1 set, bad opcode 3, bad MASK"},
        {"continuation with no message begun", maskedFrame(0x80, "hi"), "continuation after FIN"},
        {"continuation after a whole message", maskedFrame(0x81, "a") + maskedFrame(0x80, "b"),
         "continuation after FIN"},
        {"new text while a message is open", maskedFrame(0x01, "a") + maskedFrame(0x81, "b"), "data before FIN"},
        {"new binary while a message is open", maskedFrame(0x02, "a") + maskedFrame(0x02, "b"), "data before FIN"},
        {"ping of 126 bytes", ping126, "len > 125 for control"},
        {"ping without FIN", maskedFrame(0x09, "p"), "FIN not set on control"},
        {"close without FIN", maskedFrame(0x08, codeBytes(1000)), "FIN not set on control"},
        {"ping of 126 bytes without FIN", maskedFrame(0x09, std::string(126, 'p')),
         "len > 125 for control, FIN not set on control"},
        {"RSV3 on an unmasked long ping without FIN",
         bytes({0x19, 0x7e, 0x00, 0x7e}) + std::string(126, 'p'),
         "RSV3 set, len > 125 for control, FIN not set on control, bad MASK"},
    };
    ServerProcess server = ServerProcess::start();
    ASSERT_TRUE(server.running());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A violation ends its connection, so each row needs a fresh one. Offering
        // permessage-deflate doesn't make RSV1 legal: that row expects the same close as the plain
        // RSV1 row.
        RawClient client = upgraded(server.port(), "/ws", c.extraHeaders);
        client.send(c.frames);
        expectRepliedThenClosed(client, protocolError(c.reason));
    }
}

TEST(EndpointFrames, CloseCodesAreEchoedOrRefused)
{
    struct Case {
        const char* name;
        std::string payload; // of the client's close frame
        std::string reply;
    };
    // A close payload starts with the code in big-endian order: 3000 is 0x0bb8 and 4999 is 0x1387.
    // An accepted code comes back alone, without the client's reason. One byte is too short for a
    // code and draws an empty close, 88 00. Refused codes sit just outside the ranges (999, 2999,
    // 5000) or are reserved (1004, 1005, 1006, 1015), and even 1000 is refused when its reason
    // isn't valid UTF-8.
    const Case cases[] = {
        {"1000 with a reason", codeBytes(1000) + "bye", closeFrame(codeBytes(1000))},
        {"1000 with a UTF-8 reason", codeBytes(1000) + "\xc3\xa9t\xc3\xa9", closeFrame(codeBytes(1000))},
        {"1001", codeBytes(1001), closeFrame(codeBytes(1001))},
        {"3000", codeBytes(3000), bytes({0x88, 0x02, 0x0b, 0xb8})},
        {"4999", codeBytes(4999), bytes({0x88, 0x02, 0x13, 0x87})},
        {"one byte", bytes({0x03}), bytes({0x88, 0x00})},
        {"1005", codeBytes(1005), protocolError("bad close code 1005")},
        {"2999", codeBytes(2999), protocolError("bad close code 2999")},
        {"999", codeBytes(999), protocolError("bad close code 999")},
        {"5000", codeBytes(5000), protocolError("bad close code 5000")},
        {"1004", codeBytes(1004), protocolError("bad close code 1004")},
        {"1006", codeBytes(1006), protocolError("bad close code 1006")},
        {"1015", codeBytes(1015), protocolError("bad close code 1015")},
        {"1000 with invalid UTF-8", codeBytes(1000) + "b\xff\xfe", protocolError("invalid utf8 payload in close frame")},
    };
    ServerProcess server = ServerProcess::start();
    ASSERT_TRUE(server.running());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawClient client = upgraded(server.port());
        client.send(maskedFrame(0x88, c.payload));
        expectRepliedThenClosed(client, c.reply);
    }
}

TEST(EndpointFrames, PingsAreAnsweredAtOnce)
{
    ServerProcess server = ServerProcess::start();
    ASSERT_TRUE(server.running());
    RawClient client = upgraded(server.port());

    const std::string longest(125, 'z');
    // 125 bytes is the most a control frame may carry; the pong's length byte is then 0x7d, and 2
    // + 125 gives the 127 bytes read.
    client.send(maskedFrame(0x89, longest));
    EXPECT_EQ(hex(client.readExactly(127)), hex(bytes({0x8a, 0x7d}) + longest));

    client.send(maskedFrame(0x89, ""));
    EXPECT_EQ(hex(client.readExactly(2)), "8a 00");

    // Two pings in one write: two pongs, in order.
    client.send(maskedFrame(0x89, "one") + maskedFrame(0x89, "two", {9, 8, 7, 6}));
    // The second ping has its own mask key, so "two" comes back intact only if each frame is
    // unmasked with the key from its own header.
    EXPECT_EQ(client.readExactly(10), bytes({0x8a, 0x03}) + "one" + bytes({0x8a, 0x03}) + "two");

    // Between two fragments of a text message, before the message is finished.
    client.send(maskedFrame(0x01, "hel") + maskedFrame(0x89, "mid"));
    // This read has to finish before the rest of the message is sent: a server that held pongs
    // back until the final fragment would leave it waiting.
    EXPECT_EQ(client.readExactly(5), bytes({0x8a, 0x03}) + "mid");
    // 0x00 continues the message and 0x80 ends it. The ping between them must not reset the
    // fragment state, or the last frame would count as a continuation with no message begun.
    client.send(maskedFrame(0x00, "l") + maskedFrame(0x89, "x") + maskedFrame(0x80, "o"));
    EXPECT_EQ(client.readExactly(3), bytes({0x8a, 0x01}) + "x");
    expectPong(client);
}

TEST(EndpointFrames, MessagesDrawNothingBack)
{
    ServerProcess server = ServerProcess::start();
    ASSERT_TRUE(server.running());
    RawClient client = upgraded(server.port());

    // 70,000 bytes is over 65,535 and so needs the 64-bit length form. Text that isn't valid UTF-8
    // is let through here, though a close reason with such bytes is refused.
    client.send(maskedFrame(0x81, "hello") + maskedFrame(0x82, bytes({0, 1, 2, 255})) + maskedFrame(0x81, "") +
                maskedFrame(0x01, "frag") + maskedFrame(0x00, "men") + maskedFrame(0x80, "ted") +
                maskedFrame(0x81, "\xff\xfe not UTF-8 \xc3") + maskedFrame(0x8a, "unasked pong") +
                maskedFrame(0x82, std::string(70'000, 'b')));
    // Longer than a count tick: no application message ever comes on /ws.
    const std::string unexpected = client.readAvailable(1200ms);
    EXPECT_EQ(unexpected, "") << hex(unexpected);
    // Silence could also come from a dead connection; the pong rules that out.
    expectPong(client);
}

TEST(EndpointFrames, HugeLengthEndsTheConnectionWithoutAClose)
{
    ServerProcess server = ServerProcess::start();
    ASSERT_TRUE(server.running());
    RawClient client = upgraded(server.port());
    // 0xff is the mask bit with length code 127, so the next eight bytes are the length:
    // 0x8000000000000001, whose top bit the protocol requires to be zero. Then come the mask key 1
    // 2 3 4 and three payload bytes.
    client.send(bytes({0x82, 0xff, 0x80, 0, 0, 0, 0, 0, 0, 0x01, 1, 2, 3, 4}) + "abc");
    const Ending ending = readToEnd(client);
    EXPECT_TRUE(ending.closed);
    EXPECT_EQ(ending.bytes, "") << hex(ending.bytes);

    // The server goes on serving.
    RawClient other = upgraded(server.port());
    expectPong(other);
}

TEST(EndpointFrames, ClientEndingTheStreamEndsTheConnection)
{
    ServerProcess server = ServerProcess::start();
    ASSERT_TRUE(server.running());

    RawClient halfClosed = upgraded(server.port());
    halfClosed.shutdownWrite();
    Ending ending = readToEnd(halfClosed);
    EXPECT_TRUE(ending.closed);
    EXPECT_EQ(ending.bytes, "") << hex(ending.bytes);

    // Mid-frame: the header promises more than ever comes.
    RawClient cutShort = upgraded(server.port());
    // A masked 100-byte frame has a 6-byte header (two bytes and the key), so the first 50 bytes
    // hold 44 of the payload.
    cutShort.send(maskedFrame(0x82, std::string(100, 'x')).substr(0, 50));
    cutShort.shutdownWrite();
    ending = readToEnd(cutShort);
    EXPECT_TRUE(ending.closed);
    EXPECT_EQ(ending.bytes, "") << hex(ending.bytes);

    RawClient reset = upgraded(server.port());
    reset.abort();
    RawClient other = upgraded(server.port());
    expectPong(other);
}

} // namespace

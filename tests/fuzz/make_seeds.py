#!/usr/bin/env python3
"""Writes the seed corpus of each fuzz target into corpus/<target>/seed-*.

Run by hand after changing a target's input layout; the seeds are kept in the repository.
Files named regression-* are inputs that once broke an invariant and are never rewritten.
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def write(target, name, data):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    if isinstance(data, str):
        data = data.encode()
    with open(os.path.join(folder, "seed-" + name), "wb") as f:
        f.write(data)


def frame(opcode, payload, fin=True, mask=b"\x11\x22\x33\x44", rsv=0, length=None):
    first = (0x80 if fin else 0) | rsv | opcode
    size = len(payload) if length is None else length
    if size <= 125:
        head = bytes([first, 0x80 | size])
    elif size <= 0xFFFF:
        head = bytes([first, 0x80 | 126]) + struct.pack(">H", size)
    else:
        head = bytes([first, 0x80 | 127]) + struct.pack(">Q", size)
    if mask is None:
        return bytes([head[0], head[1] & 0x7F]) + head[2:] + payload
    masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
    return head + mask + masked


def frames(chunks, *parts):
    return bytes([len(chunks)]) + bytes(chunks) + b"".join(parts)


def frame_reader():
    write("frame_reader", "text", frames([], frame(1, b"Hello")))
    write("frame_reader", "fragmented-with-ping", frames(
        [2, 6],
        frame(1, b"Hel", fin=False), frame(9, b"ping!"), frame(0, b"lo", fin=False), frame(0, b"!")))
    write("frame_reader", "close-with-reason", frames([0], frame(1, b""), frame(8, struct.pack(">H", 1000) + b"bye")))
    write("frame_reader", "lengths-16-and-64", frames(
        [254, 255, 10], frame(2, bytes(range(200))), frame(2, b"x" * 1100, length=1100), frame(10, b"")))
    # A 70000-byte message of which only the start arrives.
    write("frame_reader", "long-64-bit-form", frames([100], frame(2, b"y" * 500, length=70000)))
    write("frame_reader", "bad-header", frames([], frame(1, b"a", rsv=0x40), frame(1, b"b", mask=None)))
    write("frame_reader", "length-top-bit", frames([], bytes([0x82, 0xFF]) + b"\x80" + b"\x00" * 7 + b"\x00" * 4))
    write("frame_reader", "close-bad-utf8", frames([], frame(8, struct.pack(">H", 1001) + b"\xc3\x28")))
    # A 64-bit length form for a small payload, which the reader must accept.
    write("frame_reader", "64-bit-small", frames([], bytes([0x81, 0xFF]) + struct.pack(">Q", 3) + b"\0\0\0\0abc"))


def upgrade():
    base = [
        "Host: example.com",
        "Upgrade: websocket",
        "Connection: Upgrade",
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==",
        "Sec-WebSocket-Version: 13",
    ]
    write("upgrade", "valid", "\n".join(["GET"] + base))
    write("upgrade", "post", "\n".join(["POST"] + base))
    write("upgrade", "token-lists", "\n".join(
        ["GET", "Connection: keep-alive, Upgrade", "Upgrade: h2c, WebSocket", "Sec-WebSocket-Version: 8, 13",
         "Sec-WebSocket-Key: AAAAAAAAAAAAAAAAAAAAAA==", "Origin: http://example.com"]))
    write("upgrade", "bad-key", "\n".join(["GET"] + base[:3] + ["Sec-WebSocket-Key: not base64", base[4]]))
    write("upgrade", "no-connection", "\n".join(["GET", "Upgrade: websocket", "Sec-WebSocket-Version: 13"]))
    write("upgrade", "junk-token", "\n".join(["GET", "Connection: foo bar, upgrade", "Upgrade: websocket"]))
    write("upgrade", "long-lists", "\n".join(
        ["GET", "Connection: " + "keep-alive, " * 6000 + "Upgrade", "Upgrade: " + "h2c, " * 14000 + "websocket",
         "Sec-WebSocket-Version: " + "8, " * 24000 + "13", base[3]]))


def connection_header():
    handshake = ("Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                 "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n")
    write("connection_header", "trailing-word",
          "GET /ws HTTP/1.1\r\nHost: x\r\nConnection: upgrade foo\r\n" + handshake + "\r\n")
    write("connection_header", "proxy-connection-and-body",
          "POST /x?y HTTP/1.0\r\nContent-Length: 5\r\nProxy-Connection: a b\r\nConnection:\r\n\r\nhelloGET")
    write("connection_header", "folded",
          "GET / HTTP/1.1\r\nConnection: a b\r\n c\r\nHost: h\r\n\r\n")
    write("connection_header", "clean", "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n")
    write("connection_header", "long-trailing-words",
          "GET /ws HTTP/1.1\r\nHost: x\r\nConnection: upgrade " + "w" * 70000 + "\r\n" + handshake + "\r\n")
    write("connection_header", "long-fold",
          "GET / HTTP/1.1\r\nHost: h\r\nX-Folded: a\r\n " + "b" * 5000 + "\r\nConnection: a b\r\n\r\n")


def route():
    methods = {"GET": 0, "HEAD": 1, "POST": 2, "OPTIONS": 3, "CONNECT": 4}
    cases = [
        ("GET", "/ws"), ("GET", "//ws"), ("GET", "/a/../ws"), ("GET", "/ws-count?x=1"),
        ("OPTIONS", "*"), ("GET", "*"), ("GET", "http://host/a/./b/?q=1"), ("CONNECT", "host:443"),
        ("GET", "/%2e%2e/x%2Fy"), ("HEAD", "/x/../../y/./"), ("POST", "relative/path"), ("GET", "/./"),
    ]
    for i, (method, target) in enumerate(cases):
        write("route", "%02d" % i, bytes([methods[method]]) + target.encode())
    write("route", "long-query", bytes([0]) + b"//ws?" + b"q" * 70000)
    write("route", "long-path", bytes([1]) + b"/" + b"./" * 35000 + b"ws-count")


def static_reply():
    def request(size, *lines):
        return struct.pack("<H", size) + "\n".join(lines).encode()

    write("static_reply", "whole", request(1477, "GET", "/"))
    write("static_reply", "one-range", request(1477, "GET", "/", "Range: bytes=0-99"))
    write("static_reply", "ranges", request(300, "GET", "/", "Range: bytes=0-9, 20-29,-5"))
    write("static_reply", "suffix-past-end", request(10, "HEAD", "/", "Range: bytes=-100"))
    write("static_reply", "no-overlap", request(10, "GET", "/", "Range: bytes=10-"))
    write("static_reply", "if-none-match", request(100, "GET", "/?a=b", "If-None-Match: W/\"x\", *"))
    write("static_reply", "if-match", request(100, "PUT", "/", "If-Match: \"a\"", "Range: bytes=1-2"))
    write("static_reply", "if-range", request(100, "GET", "/", "Range: bytes=1-2", "If-Range: \"a\""))
    write("static_reply", "index-redirect", request(50, "GET", "/index.html?v=2"))
    write("static_reply", "file-slash", request(50, "POST", "/index.html/"))
    write("static_reply", "dir-redirect", request(50, "GET", "/x/..?q"))
    write("static_reply", "missing", request(50, "GET", "/favicon.ico"))
    write("static_reply", "bad-escape", request(50, "GET", "/%zz"))
    write("static_reply", "long-redirect-query", request(1477, "GET", "/index.html/?" + "q" * 70000))
    write("static_reply", "long-range", request(1477, "GET", "/", "Range: bytes=" + "0-0," * 17500 + "1-2"))


def serve():
    host = "Host: 127.0.0.1\r\n"
    handshake = ("Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                 "Sec-WebSocket-Version: 13\r\n")

    def get(target, extra=""):
        return "GET " + target + " HTTP/1.1\r\n" + host + extra + "\r\n"

    write("serve", "page", get("/"))
    write("serve", "head-options-star", "HEAD / HTTP/1.1\r\n" + host + "\r\nOPTIONS * HTTP/1.1\r\n" + host +
          "\r\nGET * HTTP/1.1\r\n" + host + "\r\n")
    write("serve", "ws-frames", get("/ws", handshake).encode() + frame(1, b"hello") + frame(9, b"ping") +
          frame(1, b"frag", fin=False) + frame(0, b"ment") + frame(8, struct.pack(">H", 1000) + b"bye"))
    write("serve", "ws-count", get("/ws-count", handshake).encode() + frame(8, b""))
    write("serve", "ws-protocol-error", get("/ws?x=1", handshake).encode() + frame(1, b"a", mask=None))
    write("serve", "redirects", get("//ws?x=1") + get("/a/../ws-count") + get("/index.html?v=2") +
          get("/index.html/") + "HEAD /./ HTTP/1.1\r\n" + host + "\r\n")
    write("serve", "ranges-and-conditions", get("/", "Range: bytes=0-9, 20-29\r\n") +
          get("/", "If-None-Match: *\r\n") + get("/", "If-Match: \"a\"\r\n") + get("/", "Range: bytes=9-0\r\n"))
    write("serve", "chunked-expect", "POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n"
          "Expect: 100-continue\r\n\r\n5\r\nhello\r\n0\r\n\r\n" + get("/missing"))
    write("serve", "refused-upgrades", "POST /ws HTTP/1.1\r\n" + host + handshake + "\r\n" +
          get("/ws-count", handshake.replace("Connection: Upgrade", "Connection: upgrade foo")))
    write("serve", "data-before-handshake", get("/ws", handshake).encode() + frame(1, b"early"))
    write("serve", "http10", "GET / HTTP/1.0\r\n\r\n")
    write("serve", "long-path", get("/" + "p" * 70000))
    write("serve", "long-fold", get("/", "X-Folded: a\r\n " + "b" * 5000 + "\r\n"))
    write("serve", "long-key", get("/ws", handshake.replace("dGhlIHNhbXBsZSBub25jZQ==", "A" * 70000)))
    # The whole block exactly at the limit: one header fills what the rest leaves.
    rest = len(get("/", "X-Filler: \r\n"))
    write("serve", "header-at-limit", get("/", "X-Filler: " + "v" * ((1 << 20) - rest) + "\r\n"))


def flags():
    cases = [
        ["-port", "8081"], ["--host=127.0.0.1", "-port=0x1F90"], ["-h"], ["-port=1_000"],
        ["-port", "-0b1010", "extra"], ["-host", "[::1]", "--", "-port=1"], ["-bogus"], ["-port=\xff\"\\\t"],
        ["-port=99999999999999999999"], ["--port", "0o17"], ["-port=0777"], ["---port=1"], ["-host"],
        ["-port=-9223372036854775808"], ["-port=__1"], ["-host=caf\u00e9\u200b\U0001F600"],
    ]
    for i, args in enumerate(cases):
        write("flags", "%02d" % i, "\0".join(args))


frame_reader()
upgrade()
connection_header()
route()
static_reply()
serve()
flags()

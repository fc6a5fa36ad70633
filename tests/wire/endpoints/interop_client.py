#!/usr/bin/env python3
# An independent client (the python3 websockets library): 20 connections on /ws, the count seen
# on /ws-count rising to 20, close handshakes, the count back at 0. Usage: interop_client.py PORT
import asyncio
import json
import sys

try:
    import websockets
except ImportError:
    print("python3 websockets library missing", file=sys.stderr)
    sys.exit(77)

CLIENTS = 20
DEADLINE = 5.0  # seconds allowed for the count to reach a value


async def wait_for_count(monitor, expected):
    seen = []

    async def read():
        while True:
            message = await monitor.recv()
            if not isinstance(message, str) or not message.endswith("\n"):
                raise AssertionError("not a count message: %r" % (message,))
            value = json.loads(message)
            if set(value) != {"count"}:
                raise AssertionError("unexpected keys: %r" % (message,))
            seen.append(value["count"])
            if value["count"] == expected:
                return

    try:
        await asyncio.wait_for(read(), DEADLINE)
    except asyncio.TimeoutError:
        raise AssertionError("count never reached %d; seen %r" % (expected, seen))


async def main(port):
    base = "ws://127.0.0.1:%d" % port
    load = [await websockets.connect(base + "/ws", open_timeout=5) for _ in range(CLIENTS)]
    for ws in load:
        await asyncio.wait_for(ws.ping(), 5)  # answered: past the upgrade
    monitor = await websockets.connect(base + "/ws-count", open_timeout=5)
    await wait_for_count(monitor, CLIENTS)

    for ws in load:
        await ws.send("hello")
        await ws.send(b"\x00\x01")
    await asyncio.gather(*(ws.close(code=1000, reason="bye") for ws in load))
    for ws in load:
        if ws.close_code != 1000:
            raise AssertionError("server closed with %r, not 1000" % (ws.close_code,))
    await wait_for_count(monitor, 0)
    await monitor.close()
    if monitor.close_code != 1000:
        raise AssertionError("monitor closed with %r" % (monitor.close_code,))


if __name__ == "__main__":
    try:
        asyncio.run(main(int(sys.argv[1])))
    except Exception as error:  # any failure: message and a non-zero status
        print("interop failure: %s: %s" % (type(error).__name__, error), file=sys.stderr)
        sys.exit(1)
    sys.exit(0)

#!/usr/bin/python3
# An Ansible module run on a wstally host: subscribes to one instance's /ws-count with a real
# WebSocket upgrade and returns the first count it sends. It reads only, and changes nothing.
import base64
import hashlib
import json
import os
import socket

from ansible.module_utils.basic import AnsibleModule

DOCUMENTATION = r"""
module: wstally_count
short_description: Reads a wstally instance's count from its /ws-count WebSocket
options:
  host:
    description: The instance's address.
    type: str
    default: 127.0.0.1
  port:
    description: The instance's port.
    type: int
    required: true
  timeout:
    description: Seconds allowed for connecting, the upgrade and the first count.
    type: float
    default: 5
"""

RETURN = r"""
count:
  description: The connections the instance counted when it answered.
  type: int
"""

# RFC 6455 section 1.3: the accept key is the SHA-1 of the client's key and this GUID.
WEBSOCKET_GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
TEXT_FRAME = 0x1
MESSAGE_LIMIT = 1024


def upgrade_request(host, port, key):
    return (
        "GET /ws-count HTTP/1.1\r\nHost: {}:{}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: {}\r\nSec-WebSocket-Version: 13\r\n\r\n".format(host, port, key)
    ).encode("ascii")


def read_upgrade(reader, key):
    """None when the answer is a 101 with the right accept key, else what is wrong."""
    status = reader.readline(1024)
    if not status.startswith(b"HTTP/1.1 101"):
        return "answered {!r}, not 101 Switching Protocols".format(status.strip().decode("latin-1"))
    accept = None
    for _ in range(100):
        line = reader.readline(8192)
        if line in (b"\r\n", b""):
            break
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"sec-websocket-accept":
            accept = value.strip().decode("latin-1")
    expected = base64.b64encode(hashlib.sha1(key.encode("ascii") + WEBSOCKET_GUID).digest()).decode("ascii")
    return None if accept == expected else "Sec-WebSocket-Accept is {!r}, not {!r}".format(accept, expected)


def read_message(reader):
    """(text, None) for an unmasked text frame of at most MESSAGE_LIMIT bytes, else (None, why)."""
    header = reader.read(2)
    if len(header) < 2:
        return None, "closed before its first count"
    opcode, masked, length = header[0] & 0x0F, header[1] & 0x80, header[1] & 0x7F
    if length == 126:
        length = int.from_bytes(reader.read(2), "big")
    elif length == 127:
        length = int.from_bytes(reader.read(8), "big")
    if opcode != TEXT_FRAME or masked or length > MESSAGE_LIMIT:
        return None, "sent a frame (opcode {}, {} bytes{}) where a count belongs".format(
            opcode, length, ", masked" if masked else "")
    payload = reader.read(length)
    if len(payload) < length:
        return None, "closed in the middle of its first count"
    return payload.decode("utf-8", "replace"), None


def parse_count(text):
    """(count, None) for {"count":N} with N a whole number, else (None, why)."""
    try:
        count = json.loads(text).get("count")
    except (ValueError, AttributeError):
        count = None
    if not isinstance(count, int) or isinstance(count, bool) or count < 0:
        return None, "sent {!r}, not {{\"count\":N}}".format(text)
    return count, None


def read_count(host, port, timeout):
    key = base64.b64encode(os.urandom(16)).decode("ascii")
    try:
        with socket.create_connection((host, port), timeout=timeout) as connection:
            connection.sendall(upgrade_request(host, port, key))
            reader = connection.makefile("rb")
            problem = read_upgrade(reader, key)
            if problem:
                return None, problem
            text, problem = read_message(reader)
            if problem:
                return None, problem
            # A masked close frame with no payload: leave as a client should.
            connection.sendall(b"\x88\x80" + os.urandom(4))
            return parse_count(text)
    except OSError as error:
        return None, str(error) or type(error).__name__


def main():
    module = AnsibleModule(
        argument_spec=dict(
            host=dict(type="str", default="127.0.0.1"),
            port=dict(type="int", required=True),
            timeout=dict(type="float", default=5),
        ),
        supports_check_mode=True,
    )
    host, port = module.params["host"], module.params["port"]
    count, problem = read_count(host, port, module.params["timeout"])
    if problem:
        module.fail_json(msg="ws://{}:{}/ws-count: {}".format(host, port, problem))
    module.exit_json(changed=False, count=count)


if __name__ == "__main__":
    main()

"""Frames and messages of the socket transport (docs/wire-format.md).

A frame is a 4-byte little-endian body length, then the body: the UTF-8
text of one JSON object and a NUL byte. Plain functions and one small
decoder object; nothing here touches a socket.
"""

import json
import struct

from .errors import RPCError

DEFAULT_MAX_FRAME_SIZE = 64 * 1024 * 1024
_HEADER = struct.Struct("<I")


class ProtocolError(Exception):
    """The peer sent something that is not a frame of this protocol."""


def encode(message):
    """The frame of message (a dict): compact JSON, UTF-8, a NUL at the end.
    NaN and infinities are refused (ValueError): JSON has no such numbers."""
    body = json.dumps(message, separators=(",", ":"), ensure_ascii=False,
                      allow_nan=False).encode("utf-8") + b"\0"
    return _HEADER.pack(len(body)) + body


def request(method, params, id=None, xid=None):
    """A request: "id" (one answer), "xid" (any number) or, with neither, a
    notification."""
    if not isinstance(method, str):
        raise TypeError("method must be a string, got %s" % type(method).__name__)
    params = [] if params is None else list(params)
    message = {"method": method, "params": params}
    if id is not None:
        message["id"] = id
    if xid is not None:
        message["xid"] = xid
    return message


def decode_body(body):
    """The JSON object of one frame's body. A body that starts with "{" and
    a zero byte is UTF-16 little-endian, as the library also accepts."""
    if body[:2] == b"{\0":
        text = body[:len(body) & ~1].decode("utf-16-le")
    else:
        text = body.decode("utf-8")
    message = json.loads(text.rstrip("\0 \t\r\n"))
    if not isinstance(message, dict):
        raise ValueError("not a JSON object")
    return message


class FrameDecoder:
    """Splits received bytes into messages, whatever the pieces they come in.

    feed() returns the messages completed so far. A header above
    max_frame_size raises ProtocolError (the connection is to be closed, as
    the C++ side does); a body that is not a JSON object is skipped, as the
    library drops it.
    """

    def __init__(self, max_frame_size=DEFAULT_MAX_FRAME_SIZE):
        self._max = max_frame_size
        self._buffer = bytearray()

    def feed(self, data):
        self._buffer += data
        messages = []
        while len(self._buffer) >= 4:
            (length,) = _HEADER.unpack_from(self._buffer)
            if length > self._max:
                raise ProtocolError("frame of %d bytes, above the limit of %d" % (length, self._max))
            if len(self._buffer) < 4 + length:
                break
            body = bytes(self._buffer[4:4 + length])
            del self._buffer[:4 + length]
            try:
                messages.append(decode_body(body))
            except ValueError:  # UnicodeDecodeError and JSONDecodeError are ValueErrors
                continue
        return messages


# What a received message is, for a client.
ANSWER = "answer"        # to an "id" request
STREAM = "stream"        # one answer to an "xid" request
PUSH = "push"
OTHER = "other"


def classify(message):
    """(kind, key): ANSWER with the "id", STREAM with the "xid", PUSH with the
    method name, or OTHER. Tested in the order the C++ client tests them:
    "id", "xid", "push"."""
    if "id" in message:
        return ANSWER, message["id"]
    if "xid" in message:
        return STREAM, message["xid"]
    if "push" in message:
        method = message.get("method", "")
        return PUSH, method if isinstance(method, str) else ""
    return OTHER, None


def outcome(message):
    """(result, error) of an answer: error is an RPCError or None."""
    error = message.get("error")
    if error is None:
        return message.get("result"), None
    if not isinstance(error, dict):
        return None, RPCError(0, "malformed error answer: %r" % (error,))
    code = error.get("code", 0)
    code = code if isinstance(code, int) else 0
    text = error.get("message", "")
    original = error.get("originalRequest")
    if isinstance(original, str):
        original = original.rstrip("\0")
    return None, RPCError(code, text if isinstance(text, str) else str(text), original)


# The negotiated extension: a hello under ID 0 says which features each side
# has; a feature is in use when both name it.
HELLO_ID = 0
HELLO = "orvmarshal.hello"
CANCEL = "orvmarshal.cancel"
HEARTBEAT = "orvmarshal.heartbeat"
FEATURES = ("cancel", "deadline", "end", "heartbeat")


def hello(heartbeat_ms):
    return {"id": HELLO_ID, "method": HELLO,
            "params": [{"features": list(FEATURES), "heartbeat": heartbeat_ms}]}


def features_of(answer):
    """(features in use, the server's heartbeat interval in seconds or None)
    from the answer to our hello; an error answer or an odd one means none."""
    result = answer.get("result")
    if "error" in answer or not isinstance(result, dict):
        return frozenset(), None
    named = result.get("features")
    named = [f for f in named if isinstance(f, str)] if isinstance(named, list) else []
    features = frozenset(FEATURES) & frozenset(named)
    interval = result.get("heartbeat")
    if "heartbeat" not in features or not isinstance(interval, int) or interval <= 0:
        return features - {"heartbeat"}, None
    return features, interval / 1000.0


def cancel(id=None, xid=None):
    """The cancel of an "id" request (id=) or of an "xid" request (xid=)."""
    target = {"id": id} if xid is None else {"xid": xid}
    return {"method": CANCEL, "params": [target]}


def heartbeat():
    return {"method": HEARTBEAT, "params": []}


def deadline_ms(seconds):
    """The "deadline" member for seconds left: whole milliseconds, 0 or more."""
    return max(0, int(seconds * 1000))


# What the reader queues for a stream at its end ({"xid":N,"end":true}).
END = "end"


def stream_items(message):
    """What one message under an "xid" holds for its stream, in order: an
    answer (result, error) unless it is a bare end, then END if it ends it."""
    items = []
    if "result" in message or "error" in message or message.get("end") is not True:
        items.append(outcome(message))
    if message.get("end") is True:
        items.append(END)
    return items


def push_params(message):
    """The parameters of a push as a list (a push without an array gets [])."""
    params = message.get("params")
    return params if isinstance(params, list) else []

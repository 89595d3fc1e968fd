"""The message handling of a client connection, without any I/O: what the
blocking client (client.py) and the asyncio client (aio.py) both do.

A ClientProtocol builds the frames a client sends (requests with their
deadline, notifications, cancels, the hello, heartbeats), keeps the requests
that wait for answers and the streams that wait for items, says what each
received frame means for them (an answer, a stream's items, a push's
callbacks, the hello's answer and the features it gives), and ends the
connection's requests once. It never reads, writes or waits, and runs no
user code: it returns frames for its client to send, and hands what it
receives to the client's delivery functions (settle a waiter, queue a
stream's items, run or queue push callbacks, note the hello's answer).

Owner and threads: each client owns one. Its state (the pending requests, the
streams, the push callbacks, the end) is guarded by the lock the client gives
it: a threading.Lock for the blocking client, whose callers, reader thread
and heartbeat thread call it at once; none for the asyncio client, which
calls it from its loop only. The lock is held only inside a method, never
while a delivery function runs. receive() and the heartbeat clock are the
reader's and the heartbeat loop's alone.

Errors: a method that is not a string (TypeError) or a value JSON cannot
hold (ValueError) is refused before the request is registered; a request on
an ended connection raises ConnectionClosedError; received bytes that are no
frame of the protocol raise ProtocolError from receive(), after which the
client ends the connection. A message that is no JSON object, or an answer
that nothing waits for, is dropped.
"""

import contextlib
import itertools
import time
import weakref

from . import wire
from .errors import ConnectionClosedError
from .streaming import CLOSED

SERVER_CLOSED = "the server closed the connection"


def reading_failed(error):
    """Why the connection ended, for an error of the reading: a ProtocolError
    or an OSError."""
    if isinstance(error, wire.ProtocolError):
        return str(error)
    return "reading failed: %s" % error


class Deliveries:
    """What a client does with what its ClientProtocol received, called by
    receive() (on the reader) with no lock held. A client gives its own."""

    def answered(self, waiter, result, error):
        """The answer to the "id" request of waiter: result, or error (an RPCError)."""

    def stream_items(self, stream, items):
        """Items for stream, to be queued in order: (result, error), END, or
        CLOSED when the connection ended."""

    def pushed(self, calls):
        """A push: callback(*args) for each (callback, args), in order."""

    def hello_answered(self):
        """The hello's answer came; features (and server_heartbeat) are set."""


class ClientProtocol:
    def __init__(self, deliveries, max_frame_size=wire.DEFAULT_MAX_FRAME_SIZE, heartbeat=10.0,
                 liveness_timeout=20.0, lock=None):
        self._deliveries = deliveries  # a Deliveries
        self._lock = contextlib.nullcontext() if lock is None else lock  # guards the five members below
        self._pending = {}  # id -> the client's waiter for its answer
        # xid -> the client's stream, held weakly: a stream its caller dropped
        # goes away with its queued answers, and later ones are dropped.
        self._streams = weakref.WeakValueDictionary()
        self._push_callbacks = {}  # method (None: every push) -> [callback]
        self._close_reason = None  # a text once the connection has ended; never cleared
        # Whether an answer under the hello's ID is no longer the hello's:
        # set once, by the hello's answer or by the end.
        self._hello_done = False
        self._ids = itertools.count(1)  # next() is atomic under the GIL
        self._decoder = wire.FrameDecoder(max_frame_size)  # the reader's
        self.heartbeat = heartbeat  # seconds between our heartbeats
        self.liveness_timeout = liveness_timeout
        # Set once by the hello's answer (the reader), read by any thread after.
        self.features = frozenset()
        self.server_heartbeat = None  # seconds, once negotiated
        self.last_read = time.monotonic()  # written by the reader only

    # -- what the client sends ------------------------------------------------

    def open_call(self, method, params, timeout, waiter):
        """A new "id" request: registers waiter for its answer and returns
        (id, frame). The client forgets it with forget_call(id)."""
        id = next(self._ids)
        frame = wire.encode(self._with_deadline(wire.request(method, params, id=id), timeout))
        with self._lock:
            self._check_open_locked()
            self._pending[id] = waiter
        return id, frame

    def forget_call(self, id):
        with self._lock:
            self._pending.pop(id, None)

    def open_stream(self, method, params, timeout, make_stream):
        """A new "xid" request: registers make_stream(xid, server_ends) for its
        answers and returns (stream, frame); server_ends says whether the
        server says when the stream is over ("end" in use)."""
        xid = next(self._ids)
        stream = make_stream(xid, "end" in self.features)
        frame = wire.encode(self._with_deadline(wire.request(method, params, xid=xid), timeout))
        with self._lock:
            self._check_open_locked()
            self._streams[xid] = stream
        return stream, frame

    def close_stream(self, xid, state):
        """Ends stream xid here (its StreamState state is done; idempotent):
        the cancel to send when the stream was still registered, the server
        has not ended it and takes cancels, else None."""
        state.done = True
        with self._lock:
            registered = self._streams.pop(xid, None) is not None
        return self.cancel_frame(xid=xid) if registered and not state.ended_by_server else None

    def notification(self, method, params):
        self.check_open()
        return wire.encode(wire.request(method, params))

    def cancel_frame(self, id=None, xid=None):
        """The cancel of a request given up, or None when the server takes none."""
        if "cancel" not in self.features:
            return None
        return wire.encode(wire.cancel(id=id, xid=xid))

    def hello_frame(self):
        return wire.encode(wire.hello(int(self.heartbeat * 1000)))

    def heartbeats(self):
        """The clock of a heartbeat loop, started now (once "heartbeat" is in use)."""
        return Heartbeats(self)

    def _with_deadline(self, message, timeout):
        if timeout is not None and "deadline" in self.features:
            message["deadline"] = wire.deadline_ms(timeout)
        return message

    # -- push callbacks -------------------------------------------------------

    def add_push_callback(self, method, callback):
        with self._lock:
            self._push_callbacks.setdefault(method, []).append(callback)

    def remove_push_callback(self, method, callback=None):
        """Removes callback (None: every callback) of method."""
        with self._lock:
            callbacks = self._push_callbacks.get(method, [])
            if callback is None:
                callbacks.clear()
            elif callback in callbacks:
                callbacks.remove(callback)

    # -- what the client receives ---------------------------------------------

    def receive(self, data):
        """Hands what received bytes complete to the deliveries, one message
        at a time; returns False at the end of the input (no bytes). Raises
        ProtocolError for a frame above the limit."""
        if not data:
            return False
        self.last_read = time.monotonic()
        for message in self._decoder.feed(data):
            self._route(message)
        return True

    def _route(self, message):
        kind, key = wire.classify(message)
        if kind == wire.ANSWER:
            with self._lock:
                hello = key == wire.HELLO_ID and not self._hello_done
                if hello:
                    self._hello_done = True
                    self.features, self.server_heartbeat = wire.features_of(message)
                    waiter = None
                else:
                    waiter = self._pending.pop(key, None)
            if hello:
                self._deliveries.hello_answered()
            elif waiter is not None:
                self._deliveries.answered(waiter, *wire.outcome(message))
        elif kind == wire.STREAM:
            with self._lock:
                stream = self._streams.get(key)
                if stream is not None and message.get("end") is True:
                    del self._streams[key]  # nothing follows; no cancel needed
            if stream is not None:
                self._deliveries.stream_items(stream, wire.stream_items(message))
        elif kind == wire.PUSH:
            with self._lock:
                named = list(self._push_callbacks.get(key, ()))
                every = list(self._push_callbacks.get(None, ()))
            if named or every:
                params = tuple(wire.push_params(message))
                self._deliveries.pushed([(c, params) for c in named] + [(c, (key,) + params) for c in every])

    # -- the end --------------------------------------------------------------

    def end(self, reason):
        """Marks the connection ended (the first reason wins) and fails, once,
        what was waiting, through the deliveries: each waiter answered with
        closed_error(), each stream given CLOSED. Returns whether it ended now
        (False: it had ended already)."""
        with self._lock:
            if self._close_reason is not None:
                return False
            self._close_reason = reason
            self._hello_done = True
            waiters = list(self._pending.values())
            streams = list(self._streams.values())
            self._pending.clear()
            self._streams.clear()
        error = self.closed_error()
        for waiter in waiters:
            self._deliveries.answered(waiter, None, error)
        for stream in streams:
            self._deliveries.stream_items(stream, [CLOSED])
        return True

    @property
    def closed(self):
        with self._lock:
            return self._close_reason is not None

    def check_open(self):
        with self._lock:
            self._check_open_locked()

    def _check_open_locked(self):
        if self._close_reason is not None:
            raise self.closed_error()

    def closed_error(self):
        return ConnectionClosedError("RPC connection terminated (%s)" % self._close_reason)


class Heartbeats:
    """When a heartbeat loop sends ours and when it takes the server as lost:
    after a silence of max(liveness_timeout, 2 x the server's interval). The
    loop looks every step seconds."""

    def __init__(self, protocol):
        self._protocol = protocol
        self.limit = max(protocol.liveness_timeout, 2 * protocol.server_heartbeat)
        self.step = min(protocol.heartbeat, self.limit / 4)
        self._next_beat = time.monotonic() + protocol.heartbeat

    def tick(self, now):
        """(lost, beat): the reason to end the connection when the server has
        been silent past the limit, else None; the heartbeat frame when ours
        is due, else None."""
        silence = now - self._protocol.last_read
        if silence > self.limit:
            return ("nothing from the server for %.1f s (heartbeats expected every %s s)"
                    % (silence, self._protocol.server_heartbeat)), None
        if now >= self._next_beat:
            self._next_beat = now + self._protocol.heartbeat
            return None, wire.encode(wire.heartbeat())
        return None, None

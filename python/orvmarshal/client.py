"""The blocking client: one connection, any number of threads.

Threads of a Client:
  * the caller's threads: call(), stream(), notify(), close() from any of
    them at once; each waits only for its own answer;
  * one reader thread per client, which reads frames and hands each answer
    to the request waiting for it (never running user code);
  * one push thread per client, which runs the on_push callbacks in the
    order the pushes came. A callback may call the client (it does not hold
    up the reader), but while it runs the next push waits;
  * with the heartbeat feature in use, a heartbeat thread, which sends ours
    and ends the connection when the server has been silent too long.

State shared between them is guarded by one lock (self._lock: the pending
requests, the streams, the push callbacks and the closed state); the
channel (channel.py) orders the writes to the socket by a lock of its own. Neither is held while user code
runs or while a thread waits for an answer.

When the connection ends (the server closes it, a read fails, or close() is
called), every request still waiting fails once with ConnectionClosedError
(-10001), as a C++ client of the library does, and later calls fail at once.
"""

import itertools
import queue
import socket
import threading
import time
import weakref

from . import wire
from .address import parse_address, tls_context
from .channel import PlainChannel, TlsChannel
from .errors import ConnectionClosedError, RPCError, TimeoutError
from .streaming import CLOSED, StreamEnded, StreamState


def connect(spec, timeout=10.0, cert=None, key=None, ca=None, server_name=None,
            ssl_context=None, max_frame_size=wire.DEFAULT_MAX_FRAME_SIZE, extensions=True,
            heartbeat=10.0, liveness_timeout=20.0):
    """Connects to spec ("unix:PATH", "tcp:HOST:PORT" or "tls:HOST:PORT").

    timeout bounds the connect and, for tls:, the handshake (TimeoutError).
    tls: verifies the server's certificate against ca (a CA file; None: the
    system's CAs) and checks its name against HOST (or server_name), and
    presents cert/key, which a server of the library requires by default.
    ssl_context replaces all of that with a context of the caller's.

    extensions: say hello and use what the server also has (Client.features:
    cancel, deadline, end, heartbeat); a server of the base protocol answers
    the hello with an error and sees nothing else new. connect waits for
    that answer (within timeout). heartbeat: seconds between our heartbeats;
    liveness_timeout: the silence, at least twice the server's interval,
    after which the connection is taken as lost.
    """
    address = parse_address(spec)
    if address.kind == "unix":
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        target = address.path
    else:
        infos = socket.getaddrinfo(address.host, address.port, type=socket.SOCK_STREAM)
        family, kind, proto, _, target = infos[0]
        sock = socket.socket(family, kind, proto)
    try:
        sock.settimeout(timeout)
        sock.connect(target)
        if address.kind != "unix":
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        if address.kind == "tls":
            context = tls_context(cert, key, ca, ssl_context)
            channel = TlsChannel(sock, context, server_name or address.host)
            channel.handshake()
        else:
            channel = PlainChannel(sock)
        sock.settimeout(None)
    except socket.timeout:
        sock.close()
        raise TimeoutError("no connection to %s within %s s" % (spec, timeout)) from None
    except BaseException:
        sock.close()
        raise
    client = Client(channel, spec, max_frame_size, heartbeat, liveness_timeout)
    if extensions:
        client._negotiate(timeout)
    return client


class _Waiter:
    """The answer slot of one "id" request: set once, by the reader thread or
    by the client's end."""

    __slots__ = ("event", "result", "error")

    def __init__(self):
        self.event = threading.Event()
        self.result = None
        self.error = None

    def settle(self, result, error):
        self.result = result
        self.error = error
        self.event.set()


class Stream:
    """The answers of one "xid" request, as an iterator.

    Ends (StopIteration) when the server ends it ("end" in use), or after
    count answers; raises RPCError on an error answer (the last one, unless
    the server ends streams itself), ConnectionClosedError when the
    connection ends, TimeoutError when timeout (seconds since the start)
    passes; with idle set, a pause of that many seconds between answers ends
    it quietly (for a server of the base protocol, which never says that a
    stream is over). close() (or leaving a with
    block, or dropping the iterator) ends it here; answers that come later
    are dropped. One thread iterates a stream at a time.
    """

    def __init__(self, client, xid, method, count, timeout, idle, server_ends):
        self._client = client
        self._xid = xid
        self._state = StreamState(method, count, timeout, idle, server_ends)
        self._answers = queue.Queue()  # (result, error), or CLOSED

    @property
    def xid(self):
        return self._xid

    def _deliver(self, item):
        self._answers.put(item)

    def __iter__(self):
        return self

    def __next__(self):
        state = self._state
        try:
            if state.finished():
                self.close()
                raise StopIteration
            try:
                return state.take(self._answers.get(timeout=state.next_wait()), self._client._closed_error)
            except queue.Empty:
                state.silence()
                raise StopIteration from None
            except StreamEnded:
                raise StopIteration from None
        except BaseException:
            if state.done:  # not after an error answer of a stream the server ends
                self.close()
            raise

    def close(self):
        """Ends the stream here (idempotent); with "cancel" in use, a stream
        the server has not ended is cancelled at the server too."""
        self._state.done = True
        if self._client._forget_stream(self._xid) and not self._state.ended_by_server:
            self._client._send_cancel(xid=self._xid)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class Client:
    """A connection to a server; see the module's text for its threads.

    Made by connect(). Usable from many threads at once; a context manager
    that closes it.
    """

    def __init__(self, channel, spec, max_frame_size=wire.DEFAULT_MAX_FRAME_SIZE, heartbeat=10.0,
                 liveness_timeout=20.0):
        self._channel = channel  # PlainChannel or TlsChannel; sends are its own to order
        self._spec = spec
        self._decoder = wire.FrameDecoder(max_frame_size)
        self._ids = itertools.count(1)  # next() is atomic under the GIL
        self._lock = threading.Lock()  # guards the four members below
        self._pending = {}  # id -> _Waiter
        # xid -> Stream, held weakly: a stream its caller dropped goes away
        # with its queued answers, and later ones are dropped.
        self._streams = weakref.WeakValueDictionary()
        self._push_callbacks = {}  # method (None: every push) -> [callback]
        self._close_reason = None  # a text once the connection has ended
        self._pushes = queue.SimpleQueue()  # (callbacks, params); None ends the push thread
        # The extension: features set once by the reader, before _hello is set.
        self._features = frozenset()
        self._hello = threading.Event()
        self._heartbeat = heartbeat
        self._liveness_timeout = liveness_timeout
        self._server_heartbeat = None  # seconds, once negotiated
        self._last_read = time.monotonic()  # written by the reader only
        self._stopping = threading.Event()  # ends the heartbeat thread
        self._heartbeat_thread = None
        self._reader = threading.Thread(target=self._read_loop, name="orvmarshal-reader", daemon=True)
        self._push_thread = threading.Thread(target=self._push_loop, name="orvmarshal-push", daemon=True)
        self._reader.start()
        self._push_thread.start()

    # -- requests -------------------------------------------------------------

    def call(self, method, params=(), timeout=None):
        """Sends an "id" request and returns its result.

        Raises RPCError (.code, .message) on an error answer,
        ConnectionClosedError when the connection ends first, TimeoutError
        after timeout seconds (None: no limit); an answer that comes after
        the timeout is dropped.
        """
        id = next(self._ids)
        waiter = _Waiter()
        message = self._with_deadline(wire.request(method, params, id=id), timeout)
        with self._lock:
            self._check_open()
            self._pending[id] = waiter
        try:
            self._send(message)
            if not waiter.event.wait(timeout):
                self._send_cancel(id=id)
                raise TimeoutError("no answer to %s within %s s" % (method, timeout))
        finally:
            with self._lock:
                self._pending.pop(id, None)
        if waiter.error is not None:
            raise waiter.error
        return waiter.result

    def stream(self, method, params=(), count=None, timeout=None, idle=None):
        """Sends an "xid" request and returns a Stream of its answers."""
        xid = next(self._ids)
        stream = Stream(self, xid, method, count, timeout, idle, "end" in self._features)
        message = self._with_deadline(wire.request(method, params, xid=xid), timeout)
        with self._lock:
            self._check_open()
            self._streams[xid] = stream
        try:
            self._send(message)
        except BaseException:
            stream.close()
            raise
        return stream

    def notify(self, method, params=()):
        """Sends a notification (no answer comes)."""
        with self._lock:
            self._check_open()
        self._send(wire.request(method, params))

    def on_push(self, method, callback):
        """Calls callback(*params) for every push of method (None: every push,
        as callback(method, *params)), on the client's push thread."""
        with self._lock:
            self._push_callbacks.setdefault(method, []).append(callback)

    def off_push(self, method, callback=None):
        """Removes callback (None: every callback) of method."""
        with self._lock:
            callbacks = self._push_callbacks.get(method, [])
            if callback is None:
                callbacks.clear()
            elif callback in callbacks:
                callbacks.remove(callback)

    # -- lifetime -------------------------------------------------------------

    @property
    def closed(self):
        with self._lock:
            return self._close_reason is not None

    @property
    def features(self):
        """The extension's features in use on this connection (a frozenset of
        "cancel", "deadline", "end", "heartbeat"); empty with a server of the
        base protocol."""
        return self._features

    def close(self):
        """Closes the connection; what still waits fails with
        ConnectionClosedError. Idempotent; safe from a push callback."""
        self._end("the client was closed")
        current = threading.current_thread()
        for thread in (self._reader, self._push_thread):
            if thread is not current:
                thread.join()
        # Started by the reader, which has ended (or is this thread's caller).
        heartbeat = self._heartbeat_thread
        if heartbeat is not None and heartbeat is not current:
            heartbeat.join()
        self._channel.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    # -- inside ---------------------------------------------------------------

    def _check_open(self):
        # Called with self._lock held.
        if self._close_reason is not None:
            raise self._closed_error()

    def _closed_error(self):
        return ConnectionClosedError("RPC connection terminated (%s)" % self._close_reason)

    def _send(self, message):
        frame = wire.encode(message)
        try:
            self._channel.send(frame)
        except OSError as error:
            self._end("sending failed: %s" % error)
            raise self._closed_error() from None

    def _forget_stream(self, xid):
        """Whether the stream was still registered (now it is not)."""
        with self._lock:
            return self._streams.pop(xid, None) is not None

    def _with_deadline(self, message, timeout):
        if timeout is not None and "deadline" in self._features:
            message["deadline"] = wire.deadline_ms(timeout)
        return message

    def _send_cancel(self, id=None, xid=None):
        """Tells the server we gave the request up, when it takes cancels; a
        connection that has ended needs nothing."""
        if "cancel" not in self._features:
            return
        try:
            self._send(wire.cancel(id=id, xid=xid))
        except ConnectionClosedError:
            pass

    def _negotiate(self, timeout):
        """Says hello and waits (at most timeout) for the answer; with none,
        the connection stays on the base protocol until one comes."""
        self._send(wire.hello(int(self._heartbeat * 1000)))
        self._hello.wait(timeout)
        with self._lock:
            self._check_open()

    def _take_hello(self, message):
        # Reader thread.
        features, interval = wire.features_of(message)
        self._server_heartbeat = interval
        self._features = features
        self._hello.set()
        if "heartbeat" in features:
            self._heartbeat_thread = threading.Thread(target=self._heartbeat_loop,
                                                      name="orvmarshal-heartbeat", daemon=True)
            self._heartbeat_thread.start()

    def _heartbeat_loop(self):
        """Sends a heartbeat every interval and ends the connection when the
        server has sent nothing at all for the liveness limit."""
        limit = max(self._liveness_timeout, 2 * self._server_heartbeat)
        step = min(self._heartbeat, limit / 4)
        next_beat = time.monotonic() + self._heartbeat
        while not self._stopping.wait(step):
            now = time.monotonic()
            silence = now - self._last_read
            if silence > limit:
                self._end("nothing from the server for %.1f s (heartbeats expected every %s s)"
                          % (silence, self._server_heartbeat))
                return
            if now >= next_beat:
                next_beat = now + self._heartbeat
                try:
                    self._send(wire.heartbeat())
                except ConnectionClosedError:
                    return

    def _end(self, reason):
        """Marks the connection ended (first reason wins) and fails what waits."""
        with self._lock:
            if self._close_reason is not None:
                return
            self._close_reason = reason
            waiters = list(self._pending.values())
            streams = list(self._streams.values())
            self._pending.clear()
            self._streams.clear()
        self._stopping.set()
        self._hello.set()
        self._channel.shutdown()  # wakes the reader
        error = self._closed_error()
        for waiter in waiters:
            waiter.settle(None, error)
        for stream in streams:
            stream._deliver(CLOSED)
        self._pushes.put(None)

    def _read_loop(self):
        reason = "the server closed the connection"
        try:
            while True:
                data = self._channel.recv()
                if not data:
                    break
                self._last_read = time.monotonic()
                for message in self._decoder.feed(data):
                    self._dispatch(message)
        except wire.ProtocolError as error:
            reason = str(error)
        except OSError as error:
            reason = "reading failed: %s" % error
        self._end(reason)

    def _dispatch(self, message):
        kind, key = wire.classify(message)
        if kind == wire.ANSWER:
            if key == wire.HELLO_ID and not self._hello.is_set():
                self._take_hello(message)
                return
            with self._lock:
                waiter = self._pending.pop(key, None)
            if waiter is not None:
                waiter.settle(*wire.outcome(message))
        elif kind == wire.STREAM:
            with self._lock:
                stream = self._streams.get(key)
                if stream is not None and message.get("end") is True:
                    del self._streams[key]  # nothing follows; no cancel needed
            if stream is not None:
                for item in wire.stream_items(message):
                    stream._deliver(item)
        elif kind == wire.PUSH:
            with self._lock:
                named = list(self._push_callbacks.get(key, ()))
                every = list(self._push_callbacks.get(None, ()))
            if named or every:
                self._pushes.put((key, named, every, wire.push_params(message)))

    def _push_loop(self):
        while True:
            item = self._pushes.get()
            if item is None:
                return
            method, named, every, params = item
            for callback in named:
                _run_callback(callback, *params)
            for callback in every:
                _run_callback(callback, method, *params)


def _run_callback(callback, *args):
    """A push callback that raises must not end the push thread."""
    try:
        callback(*args)
    except Exception:  # reported, then the next callback runs
        import traceback
        traceback.print_exc()


__all__ = ["connect", "Client", "Stream", "RPCError", "ConnectionClosedError", "TimeoutError"]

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

The message handling is the ClientProtocol's (protocol.py); its state (the
pending requests, the streams, the push callbacks and the closed state) is
guarded by one lock, which this client gives it; the channel (channel.py)
orders the writes to the socket by a lock of its own. Neither is held while
user code runs or while a thread waits for an answer.

When the connection ends (the server closes it, a read fails, or close() is
called), every request still waiting fails once with ConnectionClosedError
(-10001), as a C++ client of the library does, and later calls fail at once.
"""

import queue
import socket
import threading
import time

from . import protocol, wire
from .address import parse_address, tls_context
from .channel import PlainChannel, TlsChannel
from .errors import ConnectionClosedError, RPCError, TimeoutError
from .streaming import NOTHING_CAME, StreamState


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
        with state.step(self.close, StopIteration):
            try:
                item = self._answers.get(timeout=state.next_wait())
            except queue.Empty:
                item = NOTHING_CAME
            return state.receive(item, self._client._core.closed_error)

    def close(self):
        """Ends the stream here (idempotent); with "cancel" in use, a stream
        the server has not ended is cancelled at the server too."""
        self._client._send_quietly(self._client._core.close_stream(self._xid, self._state))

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
        self._core = protocol.ClientProtocol(_Deliveries(self), max_frame_size, heartbeat, liveness_timeout,
                                             threading.Lock())
        self._pushes = queue.SimpleQueue()  # [(callback, args)] of one push; None ends the push thread
        self._hello = threading.Event()  # set by the hello's answer or the end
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
        waiter = _Waiter()
        id, frame = self._core.open_call(method, params, timeout, waiter)
        try:
            self._send(frame)
            if not waiter.event.wait(timeout):
                self._send_quietly(self._core.cancel_frame(id=id))
                raise TimeoutError("no answer to %s within %s s" % (method, timeout))
        finally:
            self._core.forget_call(id)
        if waiter.error is not None:
            raise waiter.error
        return waiter.result

    def stream(self, method, params=(), count=None, timeout=None, idle=None):
        """Sends an "xid" request and returns a Stream of its answers."""
        stream, frame = self._core.open_stream(
            method, params, timeout,
            lambda xid, server_ends: Stream(self, xid, method, count, timeout, idle, server_ends))
        try:
            self._send(frame)
        except BaseException:
            stream.close()
            raise
        return stream

    def notify(self, method, params=()):
        """Sends a notification (no answer comes)."""
        self._send(self._core.notification(method, params))

    def on_push(self, method, callback):
        """Calls callback(*params) for every push of method (None: every push,
        as callback(method, *params)), on the client's push thread."""
        self._core.add_push_callback(method, callback)

    def off_push(self, method, callback=None):
        """Removes callback (None: every callback) of method."""
        self._core.remove_push_callback(method, callback)

    # -- lifetime -------------------------------------------------------------

    @property
    def closed(self):
        return self._core.closed

    @property
    def features(self):
        """The extension's features in use on this connection (a frozenset of
        "cancel", "deadline", "end", "heartbeat"); empty with a server of the
        base protocol."""
        return self._core.features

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

    def _send(self, frame):
        try:
            self._channel.send(frame)
        except OSError as error:
            self._end("sending failed: %s" % error)
            raise self._core.closed_error() from None

    def _send_quietly(self, frame):
        """Sends a cancel (None: nothing to send); a connection that has ended
        needs none."""
        if frame is None:
            return
        try:
            self._send(frame)
        except ConnectionClosedError:
            pass

    def _negotiate(self, timeout):
        """Says hello and waits (at most timeout) for the answer; with none,
        the connection stays on the base protocol until one comes."""
        self._send(self._core.hello_frame())
        self._hello.wait(timeout)
        self._core.check_open()

    def _heartbeat_loop(self):
        """Sends a heartbeat every interval and ends the connection when the
        server has sent nothing at all for the liveness limit."""
        clock = self._core.heartbeats()
        while not self._stopping.wait(clock.step):
            lost, beat = clock.tick(time.monotonic())
            if lost is not None:
                self._end(lost)
                return
            if beat is not None:
                try:
                    self._send(beat)
                except ConnectionClosedError:
                    return

    def _end(self, reason):
        """Marks the connection ended (first reason wins) and fails what waits."""
        if not self._core.end(reason):
            return
        self._stopping.set()
        self._hello.set()
        self._channel.shutdown()  # wakes the reader
        self._pushes.put(None)

    def _read_loop(self):
        try:
            while self._core.receive(self._channel.recv()):
                pass
            reason = protocol.SERVER_CLOSED
        except (wire.ProtocolError, OSError) as error:
            reason = protocol.reading_failed(error)
        self._end(reason)

    def _hello_answered(self):
        # Reader thread.
        self._hello.set()
        if "heartbeat" in self._core.features:
            self._heartbeat_thread = threading.Thread(target=self._heartbeat_loop,
                                                      name="orvmarshal-heartbeat", daemon=True)
            self._heartbeat_thread.start()

    def _push_loop(self):
        while True:
            calls = self._pushes.get()
            if calls is None:
                return
            for callback, args in calls:
                _run_callback(callback, *args)


class _Deliveries(protocol.Deliveries):
    """What the reader thread does with what it received; none of it runs
    user code (pushes go to the push thread)."""

    def __init__(self, client):
        self._client = client

    def answered(self, waiter, result, error):
        waiter.settle(result, error)

    def stream_items(self, stream, items):
        for item in items:
            stream._deliver(item)

    def pushed(self, calls):
        self._client._pushes.put(calls)

    def hello_answered(self):
        self._client._hello_answered()


def _run_callback(callback, *args):
    """A push callback that raises must not end the push thread."""
    try:
        callback(*args)
    except Exception:  # reported, then the next callback runs
        import traceback
        traceback.print_exc()


__all__ = ["connect", "Client", "Stream", "RPCError", "ConnectionClosedError", "TimeoutError"]

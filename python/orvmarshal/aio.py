"""The asyncio client: the same requests as orvmarshal.connect, awaited.

    client = await orvmarshal.aio.connect("unix:/run/x.sock")
    await client.call("add", [2, 3])
    async for n in client.stream("count", [3], count=3): ...

Everything runs on the event loop that connected: one reader task per
client hands answers to the futures and queues of the requests waiting for
them and runs push callbacks (a coroutine function's call is started as a
task); with the heartbeat feature in use, a heartbeat task sends ours and
watches the server's. Calls may be awaited from many tasks at once. Not thread-safe: use it
from its loop only (the blocking client is the one for threads).
"""

import asyncio
import itertools
import socket
import time
import weakref

from . import wire
from .address import parse_address, tls_context
from .errors import ConnectionClosedError, RPCError, TimeoutError
from .streaming import CLOSED, StreamEnded, StreamState

_RECEIVE_SIZE = 256 * 1024


async def connect(spec, timeout=10.0, cert=None, key=None, ca=None, server_name=None,
                  ssl_context=None, max_frame_size=wire.DEFAULT_MAX_FRAME_SIZE, extensions=True,
                  heartbeat=10.0, liveness_timeout=20.0):
    """As orvmarshal.connect: timeout bounds the connect, the TLS handshake
    and the wait for the hello's answer; tls: verifies the server and checks
    its name by default; extensions, heartbeat and liveness_timeout as
    there."""
    address = parse_address(spec)
    if address.kind == "unix":
        opening = asyncio.open_unix_connection(address.path)
    elif address.kind == "tcp":
        opening = asyncio.open_connection(address.host, address.port)
    else:
        context = tls_context(cert, key, ca, ssl_context)
        opening = asyncio.open_connection(address.host, address.port, ssl=context,
                                          server_hostname=server_name or address.host)
    try:
        reader, writer = await asyncio.wait_for(opening, timeout)
    except asyncio.TimeoutError:
        raise TimeoutError("no connection to %s within %s s" % (spec, timeout)) from None
    if address.kind != "unix":
        sock = writer.get_extra_info("socket")
        if sock is not None:
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    client = AsyncClient(reader, writer, spec, max_frame_size, heartbeat, liveness_timeout)
    if extensions:
        await client._negotiate(timeout)
    return client


class AsyncStream:
    """The answers of one "xid" request, for async for; the same ends as the
    blocking Stream (count, error answer, connection end, timeout, idle)."""

    def __init__(self, client, xid, method, count, timeout, idle, server_ends):
        self._client = client
        self._xid = xid
        self._state = StreamState(method, count, timeout, idle, server_ends)
        self._answers = asyncio.Queue()  # (result, error), or CLOSED

    @property
    def xid(self):
        return self._xid

    def __aiter__(self):
        return self

    async def __anext__(self):
        state = self._state
        try:
            if state.finished():
                self.close()
                raise StopAsyncIteration
            try:
                item = await asyncio.wait_for(self._answers.get(), state.next_wait())
            except asyncio.TimeoutError:
                state.silence()
                raise StopAsyncIteration from None
            try:
                return state.take(item, self._client._closed_error)
            except StreamEnded:
                raise StopAsyncIteration from None
        except BaseException:
            if state.done:  # not after an error answer of a stream the server ends
                self.close()
            raise

    def close(self):
        """Ends the stream here (idempotent); later answers are dropped. With
        "cancel" in use, a stream the server has not ended is cancelled there."""
        self._state.done = True
        if self._client._streams.pop(self._xid, None) is not None and not self._state.ended_by_server:
            self._client._cancel(xid=self._xid)

    async def __aenter__(self):
        return self

    async def __aexit__(self, *exc):
        self.close()


class AsyncClient:
    """A connection to a server on one event loop; made by connect()."""

    def __init__(self, reader, writer, spec, max_frame_size=wire.DEFAULT_MAX_FRAME_SIZE, heartbeat=10.0,
                 liveness_timeout=20.0):
        self._reader = reader
        self._writer = writer
        self._spec = spec
        self._decoder = wire.FrameDecoder(max_frame_size)
        self._ids = itertools.count(1)
        self._write_lock = asyncio.Lock()  # one write and drain at a time
        self._pending = {}  # id -> future
        self._streams = weakref.WeakValueDictionary()  # xid -> AsyncStream
        self._push_callbacks = {}  # method (None: every push) -> [callback]
        self._tasks = set()  # push callbacks' tasks, kept until they end
        self._close_reason = None
        self._features = frozenset()  # the extension's, from the hello's answer
        self._hello = asyncio.Event()
        self._heartbeat = heartbeat
        self._liveness_timeout = liveness_timeout
        self._server_heartbeat = None
        self._heartbeat_task = None
        self._last_read = time.monotonic()
        self._read_task = asyncio.ensure_future(self._read_loop())

    async def call(self, method, params=(), timeout=None):
        """The result of an "id" request; raises as the blocking call does."""
        self._check_open()
        id = next(self._ids)
        future = asyncio.get_running_loop().create_future()
        self._pending[id] = future
        try:
            await self._send(self._with_deadline(wire.request(method, params, id=id), timeout))
            try:
                return await asyncio.wait_for(asyncio.shield(future), timeout)
            except asyncio.TimeoutError:
                self._cancel(id=id)
                raise TimeoutError("no answer to %s within %s s" % (method, timeout)) from None
        finally:
            self._pending.pop(id, None)

    async def stream(self, method, params=(), count=None, timeout=None, idle=None):
        """Sends an "xid" request; returns an AsyncStream of its answers."""
        self._check_open()
        xid = next(self._ids)
        stream = AsyncStream(self, xid, method, count, timeout, idle, "end" in self._features)
        self._streams[xid] = stream
        try:
            await self._send(self._with_deadline(wire.request(method, params, xid=xid), timeout))
        except BaseException:
            stream.close()
            raise
        return stream

    async def notify(self, method, params=()):
        """Sends a notification."""
        self._check_open()
        await self._send(wire.request(method, params))

    def on_push(self, method, callback):
        """callback(*params) for each push of method (None: every push, as
        callback(method, *params)); a coroutine function runs as a task."""
        self._push_callbacks.setdefault(method, []).append(callback)

    def off_push(self, method, callback=None):
        callbacks = self._push_callbacks.get(method, [])
        if callback is None:
            callbacks.clear()
        elif callback in callbacks:
            callbacks.remove(callback)

    @property
    def closed(self):
        return self._close_reason is not None

    @property
    def features(self):
        """The extension's features in use, as Client.features."""
        return self._features

    async def close(self):
        """Closes the connection; what still waits fails with
        ConnectionClosedError, push callbacks still running as tasks are
        cancelled. Idempotent."""
        current = asyncio.current_task()
        callbacks = [task for task in self._tasks if task is not current]
        for task in callbacks:
            task.cancel()
        await asyncio.gather(*callbacks, return_exceptions=True)
        self._end("the client was closed")
        if self._heartbeat_task is not None and self._heartbeat_task is not current:
            self._heartbeat_task.cancel()
            await asyncio.gather(self._heartbeat_task, return_exceptions=True)
        self._writer.close()
        try:
            await self._writer.wait_closed()
        except OSError:
            pass
        if self._read_task is not current:
            self._read_task.cancel()
            try:
                await self._read_task
            except asyncio.CancelledError:
                pass

    async def __aenter__(self):
        return self

    async def __aexit__(self, *exc):
        await self.close()

    # -- inside ---------------------------------------------------------------

    def _check_open(self):
        if self._close_reason is not None:
            raise self._closed_error()

    def _closed_error(self):
        return ConnectionClosedError("RPC connection terminated (%s)" % self._close_reason)

    def _with_deadline(self, message, timeout):
        if timeout is not None and "deadline" in self._features:
            message["deadline"] = wire.deadline_ms(timeout)
        return message

    def _write_now(self, message):
        """Queues one small frame without waiting for the socket (a whole
        frame is queued at once, so it cannot land inside another)."""
        if self._close_reason is None:
            self._writer.write(wire.encode(message))

    def _cancel(self, id=None, xid=None):
        if "cancel" in self._features:
            self._write_now(wire.cancel(id=id, xid=xid))

    async def _negotiate(self, timeout):
        self._write_now(wire.hello(int(self._heartbeat * 1000)))
        try:
            await asyncio.wait_for(self._hello.wait(), timeout)
        except asyncio.TimeoutError:
            pass  # the base protocol until an answer comes
        self._check_open()

    def _take_hello(self, message):
        self._features, self._server_heartbeat = wire.features_of(message)
        self._hello.set()
        if "heartbeat" in self._features:
            self._heartbeat_task = asyncio.ensure_future(self._heartbeat_loop())

    async def _heartbeat_loop(self):
        """As the blocking client's: ours every interval; the connection ends
        when the server has been silent past the liveness limit."""
        limit = max(self._liveness_timeout, 2 * self._server_heartbeat)
        step = min(self._heartbeat, limit / 4)
        next_beat = time.monotonic() + self._heartbeat
        while self._close_reason is None:
            await asyncio.sleep(step)
            now = time.monotonic()
            silence = now - self._last_read
            if silence > limit:
                self._end("nothing from the server for %.1f s (heartbeats expected every %s s)"
                          % (silence, self._server_heartbeat))
                self._writer.close()
                return
            if now >= next_beat:
                next_beat = now + self._heartbeat
                self._write_now(wire.heartbeat())

    async def _send(self, message):
        frame = wire.encode(message)
        async with self._write_lock:
            self._check_open()
            try:
                self._writer.write(frame)
                await self._writer.drain()
            except OSError as error:
                self._end("sending failed: %s" % error)
                raise self._closed_error() from None

    def _end(self, reason):
        if self._close_reason is not None:
            return
        self._close_reason = reason
        error = self._closed_error()
        for future in self._pending.values():
            if not future.done():
                future.set_exception(error)
        self._pending.clear()
        for stream in list(self._streams.values()):
            stream._answers.put_nowait(CLOSED)
        self._streams.clear()
        self._hello.set()

    async def _read_loop(self):
        reason = "the server closed the connection"
        try:
            while True:
                data = await self._reader.read(_RECEIVE_SIZE)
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
            future = self._pending.pop(key, None)
            if future is not None and not future.done():
                result, error = wire.outcome(message)
                if error is None:
                    future.set_result(result)
                else:
                    future.set_exception(error)
        elif kind == wire.STREAM:
            stream = self._streams.get(key)
            if stream is not None:
                if message.get("end") is True:
                    del self._streams[key]  # nothing follows; no cancel needed
                for item in wire.stream_items(message):
                    stream._answers.put_nowait(item)
        elif kind == wire.PUSH:
            params = wire.push_params(message)
            for callback in list(self._push_callbacks.get(key, ())):
                self._run_callback(callback, *params)
            for callback in list(self._push_callbacks.get(None, ())):
                self._run_callback(callback, key, *params)

    def _run_callback(self, callback, *args):
        try:
            outcome = callback(*args)
        except Exception as error:  # reported; the reader goes on
            asyncio.get_running_loop().call_exception_handler(
                {"message": "orvmarshal push callback raised", "exception": error})
            return
        if asyncio.iscoroutine(outcome):
            task = asyncio.ensure_future(outcome)
            self._tasks.add(task)
            task.add_done_callback(self._tasks.discard)


__all__ = ["connect", "AsyncClient", "AsyncStream", "RPCError", "ConnectionClosedError", "TimeoutError"]

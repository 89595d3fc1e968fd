"""The asyncio client: the same requests as orvmarshal.connect, awaited.

    client = await orvmarshal.aio.connect("unix:/run/x.sock")
    await client.call("add", [2, 3])
    async for n in client.stream("count", [3], count=3): ...

Everything runs on the event loop that connected: one reader task per
client hands answers to the futures and queues of the requests waiting for
them and runs push callbacks (a coroutine function's call is started as a
task); with the heartbeat feature in use, a heartbeat task sends ours and
watches the server's. Calls may be awaited from many tasks at once. Not thread-safe: use it
from its loop only (the blocking client is the one for threads). The
message handling is the ClientProtocol's (protocol.py), which needs no lock
here: only the loop's thread calls it.
"""

import asyncio
import socket
import time

from . import protocol, wire
from .address import parse_address, tls_context
from .errors import ConnectionClosedError, RPCError, TimeoutError
from .streaming import NOTHING_CAME, StreamState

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
        with state.step(self.close, StopAsyncIteration):
            try:
                item = await asyncio.wait_for(self._answers.get(), state.next_wait())
            except asyncio.TimeoutError:
                item = NOTHING_CAME
            return state.receive(item, self._client._core.closed_error)

    def close(self):
        """Ends the stream here (idempotent); later answers are dropped. With
        "cancel" in use, a stream the server has not ended is cancelled there."""
        self._client._write_now(self._client._core.close_stream(self._xid, self._state))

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
        self._core = protocol.ClientProtocol(_Deliveries(self), max_frame_size, heartbeat, liveness_timeout)
        self._write_lock = asyncio.Lock()  # one write and drain at a time
        self._tasks = set()  # push callbacks' tasks, kept until they end
        self._hello = asyncio.Event()  # set by the hello's answer or the end
        self._heartbeat_task = None
        self._read_task = asyncio.ensure_future(self._read_loop())

    async def call(self, method, params=(), timeout=None):
        """The result of an "id" request; raises as the blocking call does."""
        future = asyncio.get_running_loop().create_future()
        id, frame = self._core.open_call(method, params, timeout, future)
        try:
            await self._send(frame)
            try:
                return await asyncio.wait_for(asyncio.shield(future), timeout)
            except asyncio.TimeoutError:
                self._write_now(self._core.cancel_frame(id=id))
                raise TimeoutError("no answer to %s within %s s" % (method, timeout)) from None
        finally:
            self._core.forget_call(id)

    async def stream(self, method, params=(), count=None, timeout=None, idle=None):
        """Sends an "xid" request; returns an AsyncStream of its answers."""
        stream, frame = self._core.open_stream(
            method, params, timeout,
            lambda xid, server_ends: AsyncStream(self, xid, method, count, timeout, idle, server_ends))
        try:
            await self._send(frame)
        except BaseException:
            stream.close()
            raise
        return stream

    async def notify(self, method, params=()):
        """Sends a notification."""
        await self._send(self._core.notification(method, params))

    def on_push(self, method, callback):
        """callback(*params) for each push of method (None: every push, as
        callback(method, *params)); a coroutine function runs as a task."""
        self._core.add_push_callback(method, callback)

    def off_push(self, method, callback=None):
        self._core.remove_push_callback(method, callback)

    @property
    def closed(self):
        return self._core.closed

    @property
    def features(self):
        """The extension's features in use, as Client.features."""
        return self._core.features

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

    def _write_now(self, frame):
        """Queues one small frame (None: nothing) without waiting for the
        socket (a whole frame is queued at once, so it cannot land inside
        another); a connection that has ended needs none."""
        if frame is not None and not self._core.closed:
            self._writer.write(frame)

    async def _negotiate(self, timeout):
        self._write_now(self._core.hello_frame())
        try:
            await asyncio.wait_for(self._hello.wait(), timeout)
        except asyncio.TimeoutError:
            pass  # the base protocol until an answer comes
        self._core.check_open()

    async def _heartbeat_loop(self):
        """As the blocking client's: ours every interval; the connection ends
        when the server has been silent past the liveness limit."""
        clock = self._core.heartbeats()
        while not self._core.closed:
            await asyncio.sleep(clock.step)
            lost, beat = clock.tick(time.monotonic())
            if lost is not None:
                self._end(lost)
                self._writer.close()
                return
            self._write_now(beat)

    async def _send(self, frame):
        async with self._write_lock:
            self._core.check_open()
            try:
                self._writer.write(frame)
                await self._writer.drain()
            except OSError as error:
                self._end("sending failed: %s" % error)
                raise self._core.closed_error() from None

    def _end(self, reason):
        if not self._core.end(reason):
            return
        self._hello.set()

    async def _read_loop(self):
        try:
            while self._core.receive(await self._reader.read(_RECEIVE_SIZE)):
                pass
            reason = protocol.SERVER_CLOSED
        except (wire.ProtocolError, OSError) as error:
            reason = protocol.reading_failed(error)
        self._end(reason)

    def _hello_answered(self):
        self._hello.set()
        if "heartbeat" in self._core.features:
            self._heartbeat_task = asyncio.ensure_future(self._heartbeat_loop())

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


class _Deliveries(protocol.Deliveries):
    """What the reader task does with what it received: futures, stream
    queues, and push callbacks run at once (a coroutine's as a task)."""

    def __init__(self, client):
        self._client = client

    def answered(self, future, result, error):
        if future.done():
            return
        if error is None:
            future.set_result(result)
        else:
            future.set_exception(error)

    def stream_items(self, stream, items):
        for item in items:
            stream._answers.put_nowait(item)

    def pushed(self, calls):
        for callback, args in calls:
            self._client._run_callback(callback, *args)

    def hello_answered(self):
        self._client._hello_answered()


__all__ = ["connect", "AsyncClient", "AsyncStream", "RPCError", "ConnectionClosedError", "TimeoutError"]

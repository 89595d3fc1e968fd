"""The blocking and the asyncio client behind one set of blocking calls, so
that one table of cases runs against both.

A flavour wraps one connected client. Its calls may come from any number of
test threads at once: the blocking client takes them as they are; the
asyncio one runs on an event loop of its own, on a thread of its own, and
each call is a coroutine run there (as many tasks at once as threads call).
Errors are the client's own (RPCError, TimeoutError, ...), raised in the
calling thread; a call that the loop has not finished in 60 s raises the
builtin TimeoutError, so no case hangs.
"""

import asyncio
import concurrent.futures
import threading

import support  # noqa: F401  (puts the package on the path)
import orvmarshal
import orvmarshal.aio

_BOUND = 60  # seconds a call of the asyncio flavour may take at the most


class _Flavour:
    """What both flavours read straight from their client."""

    client = None

    @property
    def features(self):
        return self.client.features

    @property
    def closed(self):
        return self.client.closed


class BlockingFlavour(_Flavour):
    """orvmarshal.connect's Client."""

    name = "blocking"

    def __init__(self, spec, **options):
        self.client = orvmarshal.connect(spec, **dict({"timeout": 10}, **options))

    def call(self, *args, **kw):
        return self.client.call(*args, **kw)

    def call_all(self, calls):
        """The results of calls ((method, params, timeout) each), all sent at once."""
        with concurrent.futures.ThreadPoolExecutor(max_workers=16) as pool:
            futures = [pool.submit(self.client.call, *call) for call in calls]
            return [future.result() for future in futures]

    def notify(self, *args):
        return self.client.notify(*args)

    def stream(self, *args, **kw):
        """The Stream itself: an iterator and a context manager."""
        return self.client.stream(*args, **kw)

    def stream_list(self, *args, close_after=None, **kw):
        answers = []
        with self.client.stream(*args, **kw) as stream:
            for answer in stream:
                answers.append(answer)
                if close_after is not None and len(answers) == close_after:
                    break
        return answers

    def stream_with_errors(self, *args, **kw):
        """Every item of a stream, error answers (as their codes) included,
        until its end."""
        items = []
        stream = self.client.stream(*args, **kw)
        while True:
            try:
                items.append(next(stream))
            except StopIteration:
                return items
            except orvmarshal.RPCError as error:
                items.append(error.code)

    def on_push(self, method, callback):
        self.client.on_push(method, callback)

    def on_push_calling(self, method, call_method, sink):
        """On each push of method, a callback calls call_method with the
        push's first parameter and appends the result to sink."""
        self.client.on_push(method, lambda n: sink.append(self.client.call(call_method, [n], timeout=10)))

    def off_push(self, method, callback=None):
        self.client.off_push(method, callback)

    def close_client(self):
        """The client's close, from any thread, as often as it likes."""
        self.client.close()

    def close(self):
        """The client's close, then what the flavour itself holds."""
        self.client.close()


class _AsyncStreamHandle:
    """An AsyncStream as a blocking iterator and context manager."""

    def __init__(self, flavour, stream):
        self._flavour = flavour
        self._stream = stream

    def __iter__(self):
        return self

    def __next__(self):
        async def step():
            try:
                return True, await self._stream.__anext__()
            except StopAsyncIteration:
                return False, None
        more, answer = self._flavour._run(step())
        if not more:
            raise StopIteration
        return answer

    def close(self):
        self._flavour._loop.call_soon_threadsafe(self._stream.close)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class AsyncFlavour(_Flavour):
    """orvmarshal.aio.connect's AsyncClient, on a loop of its own."""

    name = "asyncio"

    def __init__(self, spec, **options):
        self._loop = asyncio.new_event_loop()
        self._thread = threading.Thread(target=self._loop.run_forever, daemon=True)
        self._thread.start()
        try:
            self.client = self._run(orvmarshal.aio.connect(spec, **dict({"timeout": 10}, **options)))
        except BaseException:
            self._stop_loop()
            raise

    def _run(self, coroutine):
        return asyncio.run_coroutine_threadsafe(coroutine, self._loop).result(_BOUND)

    def call(self, *args, **kw):
        return self._run(self.client.call(*args, **kw))

    def call_all(self, calls):
        async def body():
            return await asyncio.gather(*[self.client.call(*call) for call in calls])
        return self._run(body())

    def notify(self, *args):
        return self._run(self.client.notify(*args))

    def stream(self, *args, **kw):
        return _AsyncStreamHandle(self, self._run(self.client.stream(*args, **kw)))

    def stream_list(self, *args, close_after=None, **kw):
        async def body():
            answers = []
            async with await self.client.stream(*args, **kw) as stream:
                async for answer in stream:
                    answers.append(answer)
                    if close_after is not None and len(answers) == close_after:
                        break
            return answers
        return self._run(body())

    def stream_with_errors(self, *args, **kw):
        async def body():
            items = []
            stream = await self.client.stream(*args, **kw)
            while True:
                try:
                    items.append(await stream.__anext__())
                except StopAsyncIteration:
                    return items
                except orvmarshal.RPCError as error:
                    items.append(error.code)
        return self._run(body())

    def on_push(self, method, callback):
        self._loop.call_soon_threadsafe(self.client.on_push, method, callback)

    def on_push_calling(self, method, call_method, sink):
        """As the blocking flavour's, with a coroutine function (run as a task)."""
        async def calling(n):
            sink.append(await self.client.call(call_method, [n], timeout=10))
        self._loop.call_soon_threadsafe(self.client.on_push, method, calling)

    def off_push(self, method, callback=None):
        self._loop.call_soon_threadsafe(self.client.off_push, method, callback)

    def close_client(self):
        self._run(self.client.close())

    def close(self):
        """The client's close, then the loop's (idempotent)."""
        if self._loop.is_closed():
            return
        try:
            self.close_client()
        finally:
            self._stop_loop()

    def _stop_loop(self):
        if self._loop.is_closed():
            return
        self._loop.call_soon_threadsafe(self._loop.stop)
        self._thread.join(10)
        self._loop.close()


FLAVOURS = [BlockingFlavour, AsyncFlavour]

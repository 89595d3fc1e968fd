"""The bookkeeping of one "xid" request's answers, shared by the blocking
and the asyncio stream: how long the next wait may be, what a received item
or a silence means, and when the stream is over here. One caller at a time
(the stream's own); the stream does the waiting:

    with state.step(self.close, StopIteration):
        item = <the next queued item, within state.next_wait(); NOTHING_CAME if none>
        return state.receive(item, closed_error)
"""

import time

from .errors import TimeoutError
from .wire import END

# What the reader queues for a stream: (result, error), END after its last
# answer (when the server says so), or CLOSED when the connection ended.
CLOSED = None
# What a stream hands receive() when its wait ran out.
NOTHING_CAME = object()


class StreamEnded(Exception):
    """receive() saw the end of the stream: the server's, or the idle pause."""


class StreamState:
    def __init__(self, method, count, timeout, idle, server_ends=False):
        self.method = method
        self.server_ends = server_ends  # "end" is in use
        self.ended_by_server = False
        self._left = count
        self._timeout = timeout
        self._deadline = None if timeout is None else time.monotonic() + timeout
        self._idle = idle
        self.done = False

    def finished(self):
        """Whether no answer is to be waited for any more."""
        return self.done or self._left == 0

    def deadline_left(self):
        """Seconds left before the stream's timeout (None: no limit)."""
        return None if self._deadline is None else max(0.0, self._deadline - time.monotonic())

    def next_wait(self):
        """Seconds the next wait may take (None: no limit)."""
        wait = self._idle
        if self._deadline is not None:
            remaining = max(0.0, self._deadline - time.monotonic())
            wait = remaining if wait is None else min(wait, remaining)
        return wait

    def step(self, close, stop):
        """A context manager around one step of iterating: raises stop (the
        iterator's StopIteration or StopAsyncIteration) at once when the
        stream is finished, and for StreamEnded; calls close() whenever the
        stream is over here (also after an exception that ends it)."""
        return _Step(self, close, stop)

    def receive(self, item, closed_error):
        """The result in item, which the stream waited for (NOTHING_CAME when
        the wait ran out); raises StreamEnded, its error answer, TimeoutError
        or closed_error() as take() and silence() say."""
        if item is NOTHING_CAME:
            self.silence()
            raise StreamEnded()
        return self.take(item, closed_error)

    def silence(self):
        """Nothing came within next_wait(): raises TimeoutError past the
        deadline; otherwise the idle pause, which ends the stream quietly."""
        self.done = True
        if self._deadline is not None and time.monotonic() >= self._deadline:
            raise TimeoutError("stream %s: no end within %s s" % (self.method, self._timeout))

    def take(self, item, closed_error):
        """The result in item; raises its error answer (which ends the stream
        unless the server ends streams itself), StreamEnded at END, or
        closed_error() when the connection ended."""
        if item == END:
            self.done = True
            self.ended_by_server = True
            raise StreamEnded()
        if item is CLOSED:
            self.done = True
            raise closed_error()
        result, error = item
        if error is not None:
            # With "end" the server says when a stream is over; without it an
            # error answer is taken as the last.
            self.done = not self.server_ends
            raise error
        if self._left is not None:
            self._left -= 1
        return result


class _Step:
    def __init__(self, state, close, stop):
        self._state = state
        self._close = close
        self._stop = stop

    def __enter__(self):
        if self._state.finished():
            self._close()
            raise self._stop

    def __exit__(self, kind, error, traceback):
        if kind is None:
            return False
        if self._state.done:  # not after an error answer of a stream the server ends
            self._close()
        if issubclass(kind, StreamEnded):
            raise self._stop from None
        return False

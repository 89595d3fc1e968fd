"""The bookkeeping of one "xid" request's answers, shared by the blocking
and the asyncio stream: how long the next wait may be, and what a received
item or a silence means. One caller at a time (the stream's own)."""

import time

from .errors import TimeoutError
from .wire import END

# What the reader queues for a stream: (result, error), END after its last
# answer (when the server says so), or CLOSED when the connection ended.
CLOSED = None


class StreamEnded(Exception):
    """take() saw the server's end of the stream."""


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

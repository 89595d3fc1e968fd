"""A client for servers built with orvmarshal, in pure Python (3.9+).

    import orvmarshal
    with orvmarshal.connect("unix:/run/x.sock") as c:  # tcp:HOST:PORT, tls:HOST:PORT
        c.call("add", [2, 3])                          # 5
        for n in c.stream("count", [3], count=3): ...  # the answers of an "xid" request
        c.notify("note", ["x"])
        c.on_push("tick", lambda *params: ...)

orvmarshal.aio has the same for asyncio. The wire format is in
docs/wire-format.md of the source tree.
"""

from . import aio
from .client import Client, Stream, connect
from .errors import (ACCESS_DENIED, CONNECTION_TERMINATED, DEADLINE_EXCEEDED, HANDLER_RAISED,
                     INVALID_PARAMS, UNKNOWN_REQUEST, WRONG_PARAMETER_COUNT, ConnectionClosedError,
                     RPCError, TimeoutError)
from .wire import ProtocolError

__version__ = "0.2.0"

__all__ = [
    "connect", "Client", "Stream", "aio",
    "RPCError", "ConnectionClosedError", "TimeoutError", "ProtocolError",
    "HANDLER_RAISED", "CONNECTION_TERMINATED", "UNKNOWN_REQUEST", "WRONG_PARAMETER_COUNT",
    "DEADLINE_EXCEEDED", "INVALID_PARAMS", "ACCESS_DENIED",
]

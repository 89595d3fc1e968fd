"""The errors a call can end with."""

import builtins

# The library's own codes (the C++ side's ErrorCodes.h).
HANDLER_RAISED = -10000
CONNECTION_TERMINATED = -10001
UNKNOWN_REQUEST = -10002
WRONG_PARAMETER_COUNT = -10003
DEADLINE_EXCEEDED = -10004
# The host layer's (RegisterFunction), as JSON-RPC numbers them.
INVALID_PARAMS = -32602
ACCESS_DENIED = -32001


class RPCError(Exception):
    """An error answer: ``code`` and ``message`` as the server sent them.

    ``original_request`` is the request's text as the server quoted it back
    ("id" requests only), or None.
    """

    def __init__(self, code, message, original_request=None):
        super().__init__(code, message)
        self.code = code
        self.message = message
        self.original_request = original_request

    def __str__(self):
        return "%d: %s" % (self.code, self.message)


class ConnectionClosedError(RPCError):
    """The connection ended (or the client was closed) before the answer came.

    Carries -10001 "RPC connection terminated", the code a C++ client of the
    library gets for the same loss.
    """

    def __init__(self, reason="RPC connection terminated"):
        super().__init__(CONNECTION_TERMINATED, reason)


class TimeoutError(builtins.TimeoutError):  # noqa: A001 - a subclass of the builtin on purpose
    """No answer within the timeout (or no connection within it).

    A subclass of the builtin TimeoutError, so either name catches it.
    """

"""The byte channels under the blocking client: a plain socket, or TLS done
in memory over one.

OpenSSL does not let one connection be read and written by two threads at
once, and Python's ssl.SSLSocket takes no lock of its own: a reader thread
in recv() beside a caller in sendall() corrupts records (the server answers
"bad record mac"). TlsChannel therefore keeps the TLS state in an
ssl.SSLObject over memory buffers, touched only under its lock, and does
the socket's own reads and writes outside that lock, so a write that waits
for room never stops the reader.

Threads: send() from any thread; recv() from one reader thread; shutdown()
from any. Errors are OSErrors (ssl.SSLError is one).
"""

import collections
import socket
import ssl
import threading

_RECEIVE_SIZE = 256 * 1024


class _SocketChannel:
    """What both channels do with their socket."""

    def __init__(self, sock):
        self._sock = sock
        self._send_lock = threading.Lock()  # one writer on the socket at a time

    def shutdown(self):
        """Ends both directions: a blocked recv() returns, a send fails."""
        try:
            self._sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    def close(self):
        """After shutdown(): a send still under way has failed by then."""
        with self._send_lock:
            self._sock.close()


class PlainChannel(_SocketChannel):

    def send(self, data):
        with self._send_lock:
            self._sock.sendall(data)

    def recv(self):
        """Received bytes; b"" at the end of the connection."""
        return self._sock.recv(_RECEIVE_SIZE)



class TlsChannel(_SocketChannel):
    """TLS over sock through an SSLObject; ready once handshake() returned."""

    def __init__(self, sock, context, server_hostname):
        super().__init__(sock)
        self._incoming = ssl.MemoryBIO()
        self._outgoing = ssl.MemoryBIO()
        self._tls = context.wrap_bio(self._incoming, self._outgoing, server_hostname=server_hostname)
        self._tls_lock = threading.Lock()  # guards self._tls and both buffers
        # TLS records in the order they were made, waiting for the socket;
        # appended under self._tls_lock, sent in order under self._send_lock.
        self._records = collections.deque()

    def handshake(self):
        """Runs the handshake on the socket, with the socket's timeout."""
        while True:
            try:
                with self._tls_lock:
                    self._tls.do_handshake()
                    self._collect()
                self._flush()
                return
            except ssl.SSLWantReadError:
                with self._tls_lock:
                    self._collect()
                self._flush()
                data = self._sock.recv(_RECEIVE_SIZE)
                if not data:
                    raise ConnectionResetError("the server closed the connection during the TLS handshake")
                with self._tls_lock:
                    self._incoming.write(data)

    def send(self, data):
        with self._tls_lock:
            self._tls.write(data)
            self._collect()
        self._flush()

    def recv(self):
        """Decrypted bytes (possibly none yet: b"" only at the end)."""
        while True:
            data = self._sock.recv(_RECEIVE_SIZE)
            if not data:
                return b""
            pieces = []
            with self._tls_lock:
                self._incoming.write(data)
                try:
                    while True:
                        pieces.append(self._tls.read(_RECEIVE_SIZE))
                except ssl.SSLWantReadError:
                    pass
                except ssl.SSLZeroReturnError:  # the server's close_notify
                    return b"".join(pieces)
                finally:
                    self._collect()  # what reading made (a key update's answer)
            self._flush()
            plain = b"".join(pieces)
            if plain:
                return plain


    def _collect(self):
        # Called with self._tls_lock held.
        data = self._outgoing.read()
        if data:
            self._records.append(data)

    def _flush(self):
        with self._send_lock:
            while self._records:
                self._sock.sendall(self._records.popleft())

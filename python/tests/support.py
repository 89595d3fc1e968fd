"""What the tests share: `orvrpc serve` as a child process, test
certificates made with the openssl command, and a raw server of our own
for what a real server would never send.

The orvrpc binary comes from ORVRPC_BINARY (ctest sets it), else from
../build/tools/orvrpc/orvrpc; without one the server tests are skipped.
"""

import itertools
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))  # the package as it lies in python/

import orvmarshal  # noqa: E402  (after the path)


def orvrpc_binary():
    path = os.environ.get("ORVRPC_BINARY") or os.path.join(HERE, "..", "..", "build", "tools", "orvrpc", "orvrpc")
    return path if os.access(path, os.X_OK) else None


def require_orvrpc():
    if orvrpc_binary() is None:
        raise unittest.SkipTest("no orvrpc binary: set ORVRPC_BINARY or build build/tools/orvrpc/orvrpc")


class ServeProcess:
    """`orvrpc serve --listen LISTEN EXTRA...`; spec is what it listens on."""

    def __init__(self, listen, *extra):
        self.process = subprocess.Popen(
            [orvrpc_binary(), "serve", "--listen", listen, "--interval", "10"] + list(extra),
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
            env=dict(os.environ, ORVCORE_DEBUG_DB=""))
        line = self.process.stdout.readline().strip()
        if not line.startswith("listening on "):
            self.stop()
            raise RuntimeError("orvrpc serve did not start: %r %s" % (line, self.process.stderr.read()))
        self.spec = line[len("listening on "):]

    def stop(self):
        # SIGINT: at once (SIGTERM would drain, waiting up to its grace
        # period for requests the tests left unanswered on purpose).
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGINT)
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process.stdout.close()
        self.process.stderr.close()


class Certificates:
    """A CA, a server certificate for localhost and 127.0.0.1, a client
    certificate, and a second CA that signed neither, in a folder of their
    own (owner-only keys, as the server demands)."""

    def __init__(self):
        if shutil.which("openssl") is None:
            raise unittest.SkipTest("no openssl command to make test certificates")
        self.folder = tempfile.mkdtemp(prefix="orvmarshal-py-pki.")
        os.chmod(self.folder, 0o700)
        self._make_ca("ca")
        self._make_ca("other-ca")
        self._make_leaf("server", "ca", "subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n")
        self._make_leaf("client", "ca", "extendedKeyUsage=clientAuth\n")

    def path(self, name):
        return os.path.join(self.folder, name)

    def remove(self):
        shutil.rmtree(self.folder, ignore_errors=True)

    def _openssl(self, *arguments):
        subprocess.run(["openssl"] + list(arguments), cwd=self.folder, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def _key(self, name):
        self._openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256",
                      "-out", name + ".key")
        os.chmod(self.path(name + ".key"), 0o600)

    def _make_ca(self, name):
        self._key(name)
        self._openssl("req", "-x509", "-new", "-key", name + ".key", "-out", name + ".crt",
                      "-days", "2", "-subj", "/CN=%s" % name)

    def _make_leaf(self, name, ca, extensions):
        self._key(name)
        with open(self.path(name + ".ext"), "w") as ext:
            ext.write(extensions)
        self._openssl("req", "-new", "-key", name + ".key", "-out", name + ".csr", "-subj", "/CN=%s" % name)
        self._openssl("x509", "-req", "-in", name + ".csr", "-CA", ca + ".crt", "-CAkey", ca + ".key",
                      "-CAcreateserial", "-days", "2", "-extfile", name + ".ext", "-out", name + ".crt")


class SilentListener:
    """A TCP listener on 127.0.0.1 that never answers: a TLS handshake with
    it never ends. spec("tls") is its address."""

    def __enter__(self):
        self._socket = socket.socket()
        self._socket.bind(("127.0.0.1", 0))
        self._socket.listen(1)
        return self

    def spec(self, kind):
        return "%s:127.0.0.1:%d" % (kind, self._socket.getsockname()[1])

    def __exit__(self, *exc):
        self._socket.close()


def frame(message_bytes):
    return struct.pack("<I", len(message_bytes)) + message_bytes


class RawServer:
    """A Unix-socket server of our own, one connection at a time: script(conn)
    runs on a thread with the accepted socket (blocking, 10 s timeout)."""

    _count = itertools.count()

    def __init__(self, folder, script):
        self.path = os.path.join(folder, "raw-%d.sock" % next(RawServer._count))
        self.spec = "unix:" + self.path
        self._listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self._listener.bind(self.path)
        self._listener.listen(4)
        self._listener.settimeout(10)
        self._script = script
        self.failure = None
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        try:
            conn, _ = self._listener.accept()
            conn.settimeout(10)
            with conn:
                self._script(conn)
        except Exception as error:  # reported by join()
            self.failure = error

    def join(self):
        self._thread.join(15)
        self._listener.close()
        if self.failure is not None:
            raise self.failure


def send_message(conn, message):
    import json
    conn.sendall(frame(json.dumps(message, separators=(",", ":")).encode("utf-8") + b"\0"))


def answer_hello(conn, result=None):
    """Reads the client's hello and answers it with result (a dict of the
    features this server has), or as a base server does (-10002) when
    result is None. Returns the hello."""
    hello = read_frame(conn)
    assert hello["id"] == 0 and hello["method"] == "orvmarshal.hello", hello
    if result is None:
        send_message(conn, {"id": 0, "error": {"code": -10002, "message": "Unknown request"}})
    else:
        send_message(conn, {"id": 0, "result": result})
    return hello


def read_frame(conn):
    """One frame's message from a raw socket, or None at its end."""
    import json
    header = _read_exactly(conn, 4)
    if header is None:
        return None
    (length,) = struct.unpack("<I", header)
    body = _read_exactly(conn, length)
    return json.loads(body.rstrip(b"\0").decode("utf-8"))


def _read_exactly(conn, count):
    data = b""
    while len(data) < count:
        chunk = conn.recv(count - len(data))
        if not chunk:
            return None
        data += chunk
    return data

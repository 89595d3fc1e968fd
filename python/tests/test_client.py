"""The blocking client against `orvrpc serve`, over a Unix socket, TCP and
TLS: the same checks a C++ client passes."""

import os
import random
import shutil
import tempfile
import threading
import time
import unittest

import support
import orvmarshal


class ClientCases:
    """Run by one subclass per transport; a server per class, with pushes."""

    transport = None

    @classmethod
    def setUpClass(cls):
        support.require_orvrpc()
        cls.folder = tempfile.mkdtemp(prefix="orvmarshal-py.")
        cls.certificates = support.Certificates() if cls.transport == "tls" else None
        cls.server = support.ServeProcess(cls.listen(), "--push-interval", "20", *cls.server_flags())

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        if cls.certificates is not None:
            cls.certificates.remove()
        shutil.rmtree(cls.folder, ignore_errors=True)

    @classmethod
    def listen(cls):
        if cls.transport == "unix":
            return "unix:" + os.path.join(cls.folder, "serve.sock")
        return "%s:127.0.0.1:0" % cls.transport

    @classmethod
    def server_flags(cls):
        if cls.certificates is None:
            return []
        path = cls.certificates.path
        return ["--cert", path("server.crt"), "--key", path("server.key"), "--ca", path("ca.crt")]

    @classmethod
    def tls_options(cls):
        if cls.certificates is None:
            return {}
        path = cls.certificates.path
        return {"cert": path("client.crt"), "key": path("client.key"), "ca": path("ca.crt")}

    def connect(self, **options):
        return orvmarshal.connect(self.server.spec, timeout=10, **dict(self.tls_options(), **options))

    def test_call_returns_the_result_or_raises_the_error_answer_with_its_code(self):
        cases = [
            ("add", [2, 3], 5, None),
            ("echo", [{"a": [1, "x", None, 2.5, True]}], {"a": [1, "x", None, 2.5, True]}, None),
            ("echo", ["\u00e9\u4e2d\U0001f600"], "\u00e9\u4e2d\U0001f600", None),
            ("add", [2, "three"], None, (-32602, "add: parameter 1: expected an integer, got a string")),
            ("add", [1], None, (-10003, "Expected 2 parameters, got 1")),
            ("nosuch", [], None, (-10002, "Unknown request")),
            ("fail", [], None, (-10000, "fail: this method always fails")),
            ("add", [9223372036854775807, 1], None, (-10000, "does not fit in 64 bits")),
        ]
        with self.connect() as client:
            for method, params, result, error in cases:
                with self.subTest(method=method, params=params):
                    if error is None:
                        self.assertEqual(client.call(method, params, timeout=10), result)
                        continue
                    with self.assertRaises(orvmarshal.RPCError) as raised:
                        client.call(method, params, timeout=10)
                    self.assertEqual(raised.exception.code, error[0])
                    self.assertIn(error[1], raised.exception.message)
                    self.assertIn('"method":"%s"' % method, raised.exception.original_request or "")
            self.assertEqual(client.call("orvmarshal.methods", timeout=10)[0]["name"], "add")

    def test_stream_gives_the_answers_in_order_until_its_end(self):
        with self.connect() as client:
            self.assertEqual(list(client.stream("count", [5], count=5, timeout=10)), [1, 2, 3, 4, 5])
            # The base protocol has no end of stream: a pause ends it when asked.
            self.assertEqual(list(client.stream("count", [3], idle=0.5, timeout=10)), [1, 2, 3])
            self.assertEqual(list(client.stream("count", [0], idle=0.2)), [])
            for params, code in (([-1], 1), (["x"], -32602)):
                with self.assertRaises(orvmarshal.RPCError) as raised:
                    list(client.stream("count", params, timeout=10))
                self.assertEqual(raised.exception.code, code)
            with self.assertRaises(orvmarshal.TimeoutError):
                list(client.stream("count", [1000], timeout=0.2))
            # Closed early: its later answers go nowhere, the client goes on.
            with client.stream("count", [50]) as early:
                self.assertEqual(next(early), 1)
            self.assertEqual(client.call("add", [1, 1], timeout=10), 2)

    def test_a_stream_ends_when_the_server_ends_it(self):
        with self.connect() as client:
            if "end" not in client.features:
                self.skipTest("this orvrpc serve speaks the base protocol only (no end of stream)")
            self.assertEqual(list(client.stream("count", [3], timeout=10)), [1, 2, 3])
            self.assertEqual(list(client.stream("count", [0], timeout=10)), [])

    def test_notify_reaches_the_server_in_order_with_the_calls(self):
        marker = "note-%d-%s" % (os.getpid(), self.transport)
        with self.connect() as client:
            for i in range(3):
                self.assertIsNone(client.notify("note", ["%s-%d" % (marker, i)]))
            notes = client.call("notes", timeout=10)
        self.assertEqual([n for n in notes if str(n).startswith(marker)], ["%s-%d" % (marker, i) for i in range(3)])

    def test_pushes_reach_their_callbacks_in_order(self):
        with self.connect() as client:
            ticks, every = [], []
            arrived = threading.Event()

            def on_tick(n):
                ticks.append(n)
                if len(ticks) >= 3:
                    arrived.set()

            client.on_push("tick", on_tick)
            client.on_push(None, lambda method, *params: every.append((method, params)))
            client.on_push("other", lambda *params: self.fail("no push of other"))
            self.assertTrue(arrived.wait(10))
            # A callback may call the client: it runs on the push thread.
            answered = []
            client.on_push("tick", lambda n: answered.append(client.call("echo", [n], timeout=10)))
            deadline = time.monotonic() + 10
            while not answered and time.monotonic() < deadline:
                time.sleep(0.01)
            client.off_push("tick")
            self.assertTrue(answered)
            self.assertEqual(ticks[:3], sorted(ticks[:3]))
            self.assertEqual(len(set(ticks)), len(ticks))
            self.assertEqual(every[0][0], "tick")

    def test_eight_threads_share_one_client_and_each_gets_its_own_answers(self):
        failures = []
        with self.connect() as client:
            def work(thread):
                try:
                    for i in range(150):
                        if i % 3 == 0:
                            got = client.call("echo", [{"thread": thread, "i": i}], timeout=20)
                            expected = {"thread": thread, "i": i}
                        elif i % 25 == 1:
                            got = list(client.stream("count", [3], count=3, timeout=20))
                            expected = [1, 2, 3]
                        else:
                            got = client.call("add", [thread * 1000, i], timeout=20)
                            expected = thread * 1000 + i
                        if got != expected:
                            failures.append((thread, i, got, expected))
                except Exception as error:  # reported below
                    failures.append((thread, repr(error)))

            threads = [threading.Thread(target=work, args=(t,)) for t in range(8)]
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join(60)
            self.assertFalse(any(t.is_alive() for t in threads))
            self.assertEqual(failures, [])

    def test_large_messages_both_ways_from_many_threads_at_once(self):
        # Sends and the reader overlap all the time: over TLS this needs the
        # channel's ordering (two threads in one TLS connection corrupt it).
        failures = []
        with self.connect() as client:
            def work(thread):
                try:
                    for i in range(12):
                        text = ("%d-%d-" % (thread, i)) * 20000
                        if client.call("echo", [text], timeout=30) != text:
                            failures.append((thread, i))
                except Exception as error:  # reported below
                    failures.append(repr(error))

            threads = [threading.Thread(target=work, args=(t,)) for t in range(8)]
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join(90)
            self.assertFalse(any(t.is_alive() for t in threads))
            self.assertEqual(failures, [])

    def test_a_call_right_after_the_connect_while_the_reader_starts(self):
        # Over TLS 1.3 the server's session tickets arrive just after the
        # handshake, read by the reader thread while the first call is written.
        for round in range(60):
            with self.connect() as client:
                self.assertEqual(client.call("add", [round, 1], timeout=10), round + 1)

    def test_a_timeout_raises_and_leaves_the_client_usable(self):
        with self.connect() as client:
            started = time.monotonic()
            with self.assertRaises(orvmarshal.TimeoutError) as raised:
                client.call("sleep", [400], timeout=0.05)
            self.assertIsInstance(raised.exception, TimeoutError)  # the builtin catches it too
            self.assertLess(time.monotonic() - started, 5)
            time.sleep(0.5)  # the late answer arrives and is dropped
            self.assertEqual(client.call("add", [2, 3], timeout=10), 5)

    def test_close_fails_every_waiting_call_once_and_later_calls_at_once(self):
        client = self.connect()
        outcomes = []

        def wait_long():
            try:
                outcomes.append(client.call("sleep", [20000], timeout=30))
            except orvmarshal.ConnectionClosedError as error:
                outcomes.append(error.code)

        threads = [threading.Thread(target=wait_long) for _ in range(4)]
        for thread in threads:
            thread.start()
        time.sleep(0.2)
        stream = client.stream("count", [100000])
        client.close()
        for thread in threads:
            thread.join(10)
        self.assertEqual(outcomes, [-10001] * 4)
        with self.assertRaises(orvmarshal.ConnectionClosedError):
            list(stream)
        for action in (lambda: client.call("add", [1, 2]), lambda: client.notify("note", [1]),
                       lambda: client.stream("count", [1])):
            with self.assertRaises(orvmarshal.ConnectionClosedError):
                action()
        self.assertTrue(client.closed)
        client.close()  # again: nothing

    def test_random_interleavings_of_calls_streams_notifications_and_close(self):
        rng = random.Random(24)
        for round in range(6):
            client = self.connect()
            bad = []

            def work(seed):
                r = random.Random(seed)
                for i in range(40):
                    try:
                        choice = r.randrange(4)
                        if choice == 0:
                            if client.call("add", [seed, i], timeout=20) != seed + i:
                                bad.append("wrong sum")
                        elif choice == 1:
                            got = list(client.stream("count", [2], count=2, timeout=20))
                            if got != [1, 2]:
                                bad.append(got)
                        elif choice == 2:
                            client.notify("note", [i])
                        else:
                            client.call("sleep", [r.randrange(5)], timeout=20)
                    except orvmarshal.ConnectionClosedError:
                        return
                    except Exception as error:  # reported below
                        bad.append(repr(error))
                        return

            threads = [threading.Thread(target=work, args=(rng.randrange(1 << 30),)) for _ in range(6)]
            for thread in threads:
                thread.start()
            time.sleep(rng.random() * 0.05)
            closers = [threading.Thread(target=client.close) for _ in range(2)]
            for closer in closers:
                closer.start()
            for thread in threads + closers:
                thread.join(30)
            with self.subTest(round=round):
                self.assertFalse(any(t.is_alive() for t in threads + closers))
                self.assertEqual(bad, [])
                self.assertTrue(client.closed)


class UnixClientTest(ClientCases, unittest.TestCase):
    transport = "unix"


class TcpClientTest(ClientCases, unittest.TestCase):
    transport = "tcp"


class TlsClientTest(ClientCases, unittest.TestCase):
    transport = "tls"


class ConnectionEndTest(unittest.TestCase):
    """What the client does when the server goes or misbehaves."""

    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="orvmarshal-py.")

    def tearDown(self):
        shutil.rmtree(self.folder, ignore_errors=True)

    def test_a_server_that_ends_fails_what_waits_with_10001(self):
        support.require_orvrpc()
        server = support.ServeProcess("unix:" + os.path.join(self.folder, "s.sock"))
        try:
            client = orvmarshal.connect(server.spec)
            outcome = []

            def wait():
                try:
                    client.call("sleep", [20000], timeout=30)
                except orvmarshal.RPCError as error:
                    outcome.append(error)

            waiting = threading.Thread(target=wait)
            waiting.start()
            time.sleep(0.2)
        finally:
            server.stop()
        waiting.join(10)
        self.assertEqual(len(outcome), 1)
        self.assertIsInstance(outcome[0], orvmarshal.ConnectionClosedError)
        self.assertEqual(outcome[0].code, orvmarshal.CONNECTION_TERMINATED)
        self.assertIn("the server closed the connection", outcome[0].message)
        client.close()

    def test_answers_in_any_order_pushes_between_them_and_strays_ignored(self):
        def script(conn):
            support.answer_hello(conn)
            first, second = support.read_frame(conn), support.read_frame(conn)
            by_method = {m["method"]: m for m in (first, second)}
            conn.sendall(support.frame(b'{"id":987654,"result":"stray"}\0')
                         + support.frame(b'{"xid":55,"result":"stray"}\0')
                         + support.frame(b'not json\0')
                         + support.frame(b'{"method":"tick","params":[7],"push":true}\0')
                         + support.frame(('{"id":%d,"result":"second"}\0' % by_method["b"]["id"]).encode())
                         + support.frame(('{"id":%d,"result":"first"}\0' % by_method["a"]["id"]).encode()))
            support.read_frame(conn)  # until the client closes

        server = support.RawServer(self.folder, script)
        with orvmarshal.connect(server.spec) as client:
            pushes = []
            client.on_push("tick", pushes.append)
            results = {}
            threads = [threading.Thread(target=lambda m=m: results.update({m: client.call(m, timeout=10)}))
                       for m in ("a", "b")]
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join(10)
            self.assertEqual(results, {"a": "first", "b": "second"})
            deadline = time.monotonic() + 5
            while not pushes and time.monotonic() < deadline:
                time.sleep(0.01)
            self.assertEqual(pushes, [7])
        server.join()

    def test_a_frame_above_the_limit_ends_the_connection(self):
        def script(conn):
            support.answer_hello(conn)
            support.read_frame(conn)
            conn.sendall(b"\xff\xff\xff\x7f")
            support.read_frame(conn)

        server = support.RawServer(self.folder, script)
        client = orvmarshal.connect(server.spec, max_frame_size=1024)
        with self.assertRaises(orvmarshal.ConnectionClosedError) as raised:
            client.call("x", timeout=10)
        self.assertIn("above the limit of 1024", raised.exception.message)
        client.close()
        server.join()

    def test_connect_failures_say_why(self):
        with self.assertRaises(OSError):
            orvmarshal.connect("unix:" + os.path.join(self.folder, "nobody.sock"))
        with self.assertRaises(ValueError):
            orvmarshal.connect("nothing-here")
        # A listener that never answers the TLS handshake: the connect timeout holds.
        with support.SilentListener() as silent:
            started = time.monotonic()
            with self.assertRaises(orvmarshal.TimeoutError):
                orvmarshal.connect(silent.spec("tls"), timeout=0.3)
            self.assertLess(time.monotonic() - started, 5)


if __name__ == "__main__":
    unittest.main()

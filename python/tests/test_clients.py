"""Both clients, the blocking one and the asyncio one, against `orvrpc serve`
over a Unix socket, TCP and TLS, and against raw servers of our own: the same
checks a C++ client passes. Every case runs once for each client (see
flavours.py) and, against orvrpc serve, once for each transport."""

import os
import random
import shutil
import tempfile
import threading
import time
import unittest

import support
import orvmarshal
from flavours import FLAVOURS


def wait_for(condition, seconds=10):
    """Whether condition() held within seconds (looked at every 10 ms)."""
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() >= deadline:
            return False
        time.sleep(0.01)
    return True


def run_threads(targets, bound):
    """Starts a thread for each target and joins them (each for at most bound
    seconds); returns those still running."""
    threads = [threading.Thread(target=target) for target in targets]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(bound)
    return [thread for thread in threads if thread.is_alive()]


class ServedCases:
    """Run by one subclass per transport and client; a server per class,
    with pushes."""

    transport = None
    flavour = None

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
        client = self.flavour(self.server.spec, **dict(self.tls_options(), **options))
        self.addCleanup(client.close)  # idempotent: a case may close it itself
        return client

    def test_call_returns_the_result_or_raises_the_error_answer_with_its_code(self):
        cases = [
            ("add", [2, 3], 5, None),
            ("echo", [{"a": [1, "x", None, 2.5, True]}], {"a": [1, "x", None, 2.5, True]}, None),
            ("echo", ["\u00e9\u4e2d\U0001f600"], "\u00e9\u4e2d\U0001f600", None),
            ("add", [2, "three"], None, (-32602, "add: parameter 1: expected an integer, got a string")),
            ("add", [2, "x"], None, (-32602, "add: parameter 1: expected an integer, got a string")),
            ("add", [1], None, (-10003, "Expected 2 parameters, got 1")),
            ("nosuch", [], None, (-10002, "Unknown request")),
            ("fail", [], None, (-10000, "fail: this method always fails")),
            ("add", [9223372036854775807, 1], None, (-10000, "does not fit in 64 bits")),
        ]
        client = self.connect()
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

    def test_calls_sent_all_at_once_each_get_their_own_answer(self):
        client = self.connect()
        results = client.call_all([("echo", [[i, "x" * i]], 20) for i in range(200)])
        self.assertEqual(results, [[i, "x" * i] for i in range(200)])

    def test_stream_gives_the_answers_in_order_until_its_end(self):
        cases = [
            # (params, options, answers)
            ([5], dict(count=5, timeout=10), [1, 2, 3, 4, 5]),
            ([4], dict(count=4, timeout=10), [1, 2, 3, 4]),
            # The base protocol has no end of stream: a pause ends it when asked.
            ([3], dict(idle=0.5, timeout=10), [1, 2, 3]),
            ([2], dict(idle=0.3, timeout=10), [1, 2]),
            ([0], dict(idle=0.2), []),
        ]
        client = self.connect()
        for params, options, answers in cases:
            with self.subTest(params=params, **options):
                self.assertEqual(client.stream_list("count", params, **options), answers)
        for params, code in (([-1], 1), (["x"], -32602)):
            with self.subTest(params=params):
                with self.assertRaises(orvmarshal.RPCError) as raised:
                    client.stream_list("count", params, timeout=10)
                self.assertEqual(raised.exception.code, code)
        with self.assertRaises(orvmarshal.TimeoutError):
            client.stream_list("count", [1000], timeout=0.2)
        # Closed early: its later answers go nowhere, the client goes on.
        with client.stream("count", [50]) as early:
            self.assertEqual(next(early), 1)
        self.assertEqual(client.call("add", [1, 1], timeout=10), 2)

    def test_a_stream_ends_when_the_server_ends_it(self):
        client = self.connect()
        if "end" not in client.features:
            self.skipTest("this orvrpc serve speaks the base protocol only (no end of stream)")
        self.assertEqual(client.stream_list("count", [3], timeout=10), [1, 2, 3])
        self.assertEqual(client.stream_list("count", [0], timeout=10), [])

    def test_notify_reaches_the_server_in_order_with_the_calls(self):
        marker = "note-%d-%s-%s" % (os.getpid(), self.transport, self.flavour.name)
        client = self.connect()
        for i in range(3):
            self.assertIsNone(client.notify("note", ["%s-%d" % (marker, i)]))
        notes = client.call("notes", timeout=10)
        self.assertEqual([n for n in notes if str(n).startswith(marker)], ["%s-%d" % (marker, i) for i in range(3)])

    def test_pushes_reach_their_callbacks_in_order(self):
        client = self.connect()
        ticks, every, others = [], [], []
        arrived = threading.Event()

        def on_tick(n):
            ticks.append(n)
            if len(ticks) >= 3:
                arrived.set()

        client.on_push("tick", on_tick)
        client.on_push(None, lambda method, *params: every.append((method, params)))
        client.on_push("other", lambda *params: others.append(params))
        self.assertTrue(arrived.wait(10))
        # A callback may call the client (the blocking one runs it on its
        # push thread, the asyncio one a coroutine function as a task).
        answered = []
        client.on_push_calling("tick", "echo", answered)
        self.assertTrue(wait_for(lambda: answered))
        client.off_push("tick")
        self.assertIsInstance(answered[0], int)
        self.assertEqual(ticks[:3], sorted(ticks[:3]))
        self.assertEqual(len(set(ticks)), len(ticks))
        self.assertEqual(every[0][0], "tick")
        self.assertEqual(others, [])

    def test_eight_threads_share_one_client_and_each_gets_its_own_answers(self):
        failures = []
        client = self.connect()

        def work(thread):
            try:
                for i in range(150):
                    if i % 3 == 0:
                        got = client.call("echo", [{"thread": thread, "i": i}], timeout=20)
                        expected = {"thread": thread, "i": i}
                    elif i % 25 == 1:
                        got = client.stream_list("count", [3], count=3, timeout=20)
                        expected = [1, 2, 3]
                    else:
                        got = client.call("add", [thread * 1000, i], timeout=20)
                        expected = thread * 1000 + i
                    if got != expected:
                        failures.append((thread, i, got, expected))
            except Exception as error:  # reported below
                failures.append((thread, repr(error)))

        self.assertEqual(run_threads([lambda t=t: work(t) for t in range(8)], 60), [])
        self.assertEqual(failures, [])

    def test_large_messages_both_ways_from_many_threads_at_once(self):
        # Sends and the reader overlap all the time: over TLS the blocking
        # client needs its channel's ordering (two threads in one TLS
        # connection corrupt it).
        failures = []
        client = self.connect()

        def work(thread):
            try:
                for i in range(12):
                    text = ("%d-%d-" % (thread, i)) * 20000
                    if client.call("echo", [text], timeout=30) != text:
                        failures.append((thread, i))
            except Exception as error:  # reported below
                failures.append(repr(error))

        self.assertEqual(run_threads([lambda t=t: work(t) for t in range(8)], 90), [])
        self.assertEqual(failures, [])

    def test_a_call_right_after_the_connect_while_the_reader_starts(self):
        # Over TLS 1.3 the server's session tickets arrive just after the
        # handshake, read by the reader while the first call is written.
        for round in range(60):
            client = self.flavour(self.server.spec, **self.tls_options())
            try:
                self.assertEqual(client.call("add", [round, 1], timeout=10), round + 1)
            finally:
                client.close()

    def test_a_timeout_raises_and_leaves_the_client_usable(self):
        client = self.connect()
        # The answer comes after 400 ms: only the timeout can raise.
        with self.assertRaises(orvmarshal.TimeoutError) as raised:
            client.call("sleep", [400], timeout=0.05)
        self.assertIsInstance(raised.exception, TimeoutError)  # the builtin catches it too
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
        client.close_client()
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
        client.close_client()  # again: nothing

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
                            got = client.stream_list("count", [2], count=2, timeout=20)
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

            workers = [lambda seed=rng.randrange(1 << 30): work(seed) for _ in range(6)]
            pause = rng.random() * 0.05

            def close_later():
                time.sleep(pause)
                client.close_client()

            with self.subTest(round=round):
                self.assertEqual(run_threads(workers + [close_later, close_later], 30), [])
                self.assertEqual(bad, [])
                self.assertTrue(client.closed)
            client.close()


class RawServerCases:
    """What a client does when the server goes or misbehaves; run by one
    subclass per client."""

    flavour = None

    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="orvmarshal-py.")

    def tearDown(self):
        shutil.rmtree(self.folder, ignore_errors=True)

    def test_a_server_that_ends_fails_what_waits_with_10001(self):
        support.require_orvrpc()
        server = support.ServeProcess("unix:" + os.path.join(self.folder, "s.sock"))
        try:
            client = self.flavour(server.spec)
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
        client = self.flavour(server.spec)
        try:
            pushes = []
            client.on_push("tick", pushes.append)
            self.assertEqual(client.call_all([("a", (), 10), ("b", (), 10)]), ["first", "second"])
            self.assertTrue(wait_for(lambda: pushes, 5))
            self.assertEqual(pushes, [7])
        finally:
            client.close()
        server.join()

    def test_a_frame_above_the_limit_ends_the_connection(self):
        def script(conn):
            support.answer_hello(conn)
            support.read_frame(conn)
            conn.sendall(b"\xff\xff\xff\x7f")
            support.read_frame(conn)

        server = support.RawServer(self.folder, script)
        client = self.flavour(server.spec, max_frame_size=1024)
        with self.assertRaises(orvmarshal.ConnectionClosedError) as raised:
            client.call("x", timeout=10)
        self.assertIn("above the limit of 1024", raised.exception.message)
        client.close()
        server.join()

    def test_connect_failures_say_why(self):
        cases = [
            ("no such socket", "unix:" + os.path.join(self.folder, "nobody.sock"), OSError),
            ("no address form", "nothing-here", ValueError),
        ]
        for what, spec, error in cases:
            with self.subTest(what):
                with self.assertRaises(error):
                    self.flavour(spec)
        # A listener that never answers the TLS handshake: the connect timeout
        # holds (a client that ignored it would still be connecting).
        outcome = []

        def connect_silent(spec):
            try:
                self.flavour(spec, timeout=0.3)
            except Exception as error:  # judged below
                outcome.append(error)

        with support.SilentListener() as silent:
            self.assertEqual(run_threads([lambda: connect_silent(silent.spec("tls"))], 30), [])
        self.assertEqual(len(outcome), 1)
        self.assertIsInstance(outcome[0], orvmarshal.TimeoutError)


def _subclasses(cases, transports):
    """One TestCase of cases per transport (None: no server of its own) and client."""
    for transport in transports:
        for flavour in FLAVOURS:
            name = "%s%sTest" % ((transport or "").capitalize(), cases.__name__[:-len("Cases")])
            name = name.replace("Test", flavour.name.capitalize() + "Test")
            globals()[name] = type(name, (cases, unittest.TestCase), {"transport": transport, "flavour": flavour})


_subclasses(ServedCases, ["unix", "tcp", "tls"])
_subclasses(RawServerCases, [None])


if __name__ == "__main__":
    unittest.main()

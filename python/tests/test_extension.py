"""The negotiated extension (hello; cancel, deadline, end, heartbeat) with a
server of our own that speaks it as docs/wire-format.md says, and the base
protocol kept with a server that answers the hello as a base server does.
Each scenario runs with the blocking and with the asyncio client."""

import shutil
import tempfile
import threading
import time
import unittest

import support
import orvmarshal
from flavours import FLAVOURS


def extension_server(features, received):
    """A server script: answers the hello with features (None: as a base
    server), then serves until the client goes, recording every message in
    received. Methods: add; slow (never answered); count [n] ("xid": 1..n,
    then the end when "end" is in use); forever ("xid": 1, then nothing);
    failing ("xid": an error, 2, the end)."""

    def script(conn):
        received.append(support.answer_hello(conn, None if features is None else {"features": features}))
        ends = features is not None and "end" in features
        while True:
            message = support.read_frame(conn)
            if message is None:
                return
            received.append(message)
            method, params = message.get("method"), message.get("params", [])
            if method == "add":
                support.send_message(conn, {"id": message["id"], "result": sum(params)})
            elif method == "count":
                for n in range(1, params[0] + 1):
                    support.send_message(conn, {"xid": message["xid"], "result": n})
                if ends:
                    support.send_message(conn, {"xid": message["xid"], "end": True})
            elif method == "forever":
                support.send_message(conn, {"xid": message["xid"], "result": 1})
            elif method == "failing":
                support.send_message(conn, {"xid": message["xid"], "error": {"code": 7, "message": "x"}})
                support.send_message(conn, {"xid": message["xid"], "result": 2, "end": True})

    return script


class ExtensionTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="orvmarshal-py-ext.")

    def tearDown(self):
        shutil.rmtree(self.folder, ignore_errors=True)

    def serve(self, script):
        return support.RawServer(self.folder, script)

    def test_the_hello_names_every_feature_and_a_base_answer_changes_nothing_on_the_wire(self):
        for flavour in FLAVOURS:
            with self.subTest(flavour.name):
                received = []
                server = self.serve(extension_server(None, received))
                client = flavour(server.spec, heartbeat=5.0)
                self.assertEqual(client.features, frozenset())
                with self.assertRaises(orvmarshal.TimeoutError):
                    client.call("slow", [], timeout=0.1)
                self.assertEqual(client.stream_list("forever", [], close_after=1), [1])
                self.assertEqual(client.call("add", [2, 3], timeout=10), 5)
                client.close()
                server.join()
                hello = received[0]
                self.assertEqual(sorted(hello["params"][0]["features"]), ["cancel", "deadline", "end", "heartbeat"])
                self.assertEqual(hello["params"][0]["heartbeat"], 5000)
                self.assertEqual([m["method"] for m in received[1:]], ["slow", "forever", "add"])
                self.assertFalse(any("deadline" in m for m in received), received)

    def test_features_in_use_cancel_what_is_given_up_send_deadlines_and_end_streams(self):
        for flavour in FLAVOURS:
            with self.subTest(flavour.name):
                received = []
                server = self.serve(extension_server(["cancel", "deadline", "end", "unknown-one"], received))
                client = flavour(server.spec)
                self.assertEqual(client.features, frozenset({"cancel", "deadline", "end"}))
                with self.assertRaises(orvmarshal.TimeoutError):
                    client.call("slow", [], timeout=0.2)
                # The end: no count, no idle, and the stream stops after 3.
                self.assertEqual(client.stream_list("count", [3], timeout=10), [1, 2, 3])
                self.assertEqual(client.stream_list("forever", [], close_after=1), [1])
                self.assertEqual(client.stream_list("forever", [], count=1), [1])
                # An error answer does not end a stream whose server ends it.
                self.assertEqual(client.stream_with_errors("failing", []), [7, 2])
                self.assertEqual(client.call("add", [1, 2]), 3)
                client.close()
                server.join()
                by_method = {}
                for message in received[1:]:
                    by_method.setdefault(message["method"], []).append(message)
                slow, count = by_method["slow"][0], by_method["count"][0]
                forever = by_method["forever"]
                self.assertTrue(0 < slow["deadline"] <= 200, slow)
                self.assertTrue(0 < count["deadline"] <= 10000, count)
                self.assertNotIn("deadline", by_method["add"][0])
                cancels = [m["params"][0] for m in by_method["orvmarshal.cancel"]]
                # The timed-out call and the streams given up (closed early,
                # or at their count); not the streams the server ended.
                self.assertEqual(cancels, [{"id": slow["id"]}] + [{"xid": f["xid"]} for f in forever])

    def test_heartbeats_go_out_every_interval_and_a_silent_server_is_dropped(self):
        cases = [("a server that beats", True), ("a silent server", False)]
        for flavour in FLAVOURS:
            for what, beats in cases:
                with self.subTest(flavour.name, server=what):
                    beats_seen = []
                    done = threading.Event()

                    def script(conn, beats=beats, beats_seen=beats_seen, done=done):
                        support.answer_hello(conn, {"features": ["heartbeat"], "heartbeat": 250})

                        def beat():
                            while not done.wait(0.2):
                                support.send_message(conn, {"method": "orvmarshal.heartbeat", "params": []})
                        if beats:
                            threading.Thread(target=beat, daemon=True).start()
                        try:
                            while True:
                                message = support.read_frame(conn)
                                if message is None:
                                    return
                                if message.get("method") == "orvmarshal.heartbeat":
                                    beats_seen.append(time.monotonic())
                        finally:
                            done.set()

                    server = self.serve(script)
                    client = flavour(server.spec, heartbeat=0.25, liveness_timeout=1.0)
                    self.assertEqual(client.features, frozenset({"heartbeat"}))
                    if beats:
                        time.sleep(1.6)  # past the liveness limit
                        self.assertFalse(client.closed)
                    else:
                        with self.assertRaises(orvmarshal.ConnectionClosedError) as raised:
                            client.call("slow", [], timeout=10)
                        # Dropped for its silence, not ended by the call's timeout.
                        self.assertIn("nothing from the server", raised.exception.message)
                        self.assertTrue(client.closed)
                    client.close()
                    server.join()
                    self.assertGreaterEqual(len(beats_seen), 3 if beats else 2)


if __name__ == "__main__":
    unittest.main()

"""The message handling both clients share (ClientProtocol), fed frames by
hand: what each frame delivers, and that everything waiting ends once."""

import json
import unittest

import support
import orvmarshal
from orvmarshal import protocol, wire
from orvmarshal.streaming import CLOSED


class Recorder(protocol.Deliveries):
    """Every delivery, in order, as a tuple."""

    def __init__(self):
        self.seen = []

    def answered(self, waiter, result, error):
        self.seen.append(("answered", waiter, result, None if error is None else error.code))

    def stream_items(self, stream, items):
        self.seen.append(("items", stream, items))

    def pushed(self, calls):
        self.seen.append(("pushed", calls))

    def hello_answered(self):
        self.seen.append(("hello",))


class Stream:
    """Something weakly referable to register as a stream."""


def frames(*messages):
    return b"".join(support.frame(json.dumps(m).encode("utf-8") + b"\0") for m in messages)


class ClientProtocolTest(unittest.TestCase):
    def setUp(self):
        self.recorder = Recorder()
        self.core = protocol.ClientProtocol(self.recorder)

    def test_each_answer_reaches_its_waiter_once_whatever_the_order_and_strays_reach_none(self):
        first, _ = self.core.open_call("a", [], None, "waiter-a")
        second, _ = self.core.open_call("b", [], None, "waiter-b")
        self.core.receive(frames({"id": second, "result": 2},
                                 {"id": 987654, "result": "stray"},
                                 {"id": first, "error": {"code": 7, "message": "no"}},
                                 {"id": second, "result": "again"},
                                 {"method": "tick", "params": [1]}))  # neither answer nor push
        self.assertEqual(self.recorder.seen, [("answered", "waiter-b", 2, None),
                                              ("answered", "waiter-a", None, 7)])

    def test_the_hellos_answer_sets_the_features_once_and_a_later_id_0_changes_nothing(self):
        self.core.receive(frames({"id": 0, "result": {"features": ["cancel", "end", "other"]}}))
        self.core.receive(frames({"id": 0, "result": {"features": ["deadline", "heartbeat"], "heartbeat": 5}}))
        self.assertEqual(self.recorder.seen, [("hello",)])
        self.assertEqual(self.core.features, frozenset({"cancel", "end"}))
        self.assertIsNone(self.core.server_heartbeat)

    def test_a_streams_end_unregisters_it_and_what_comes_after_is_dropped(self):
        stream, xids = Stream(), []
        registered, _ = self.core.open_stream("count", [], None, lambda xid, server_ends: xids.append(xid) or stream)
        self.assertIs(registered, stream)
        (xid,) = xids
        self.core.receive(frames({"xid": xid, "result": 1},
                                 {"xid": xid, "error": {"code": 3, "message": "x"}, "end": True},
                                 {"xid": xid, "result": "late"}))
        self.assertEqual([entry[:2] for entry in self.recorder.seen], [("items", stream)] * 2)
        first, last = self.recorder.seen[0][2], self.recorder.seen[1][2]
        self.assertEqual(first, [(1, None)])
        (result, error), end = last
        self.assertEqual((result, error.code, end), (None, 3, wire.END))
        self.assertIsNone(self.core.close_stream(xid, _State()))  # already gone: no cancel

    def test_pushes_name_their_callbacks_in_order_and_one_nobody_wants_delivers_nothing(self):
        def named(*args):
            pass

        def every(*args):
            pass

        self.core.receive(frames({"method": "tick", "params": [1], "push": True}))
        self.core.add_push_callback("tick", named)
        self.core.add_push_callback(None, every)
        self.core.receive(frames({"method": "tick", "params": [2, 3], "push": True}))
        self.assertEqual(self.recorder.seen, [("pushed", [(named, (2, 3)), (every, ("tick", 2, 3))])])

    def test_the_end_fails_everything_waiting_once_and_refuses_what_comes_after(self):
        self.core.open_call("a", [], None, "waiter")
        stream = Stream()
        self.core.open_stream("count", [], None, lambda xid, server_ends: stream)
        self.assertTrue(self.core.end("gone"))
        self.assertFalse(self.core.end("again"))
        self.assertEqual(self.recorder.seen, [("answered", "waiter", None, orvmarshal.CONNECTION_TERMINATED),
                                              ("items", stream, [CLOSED])])
        for attempt in (lambda: self.core.open_call("b", [], None, "late"),
                        lambda: self.core.open_stream("count", [], None, lambda xid, server_ends: Stream()),
                        lambda: self.core.notification("note", [])):
            with self.assertRaises(orvmarshal.ConnectionClosedError) as raised:
                attempt()
            self.assertIn("gone", raised.exception.message)
        self.core.receive(frames({"id": 0, "result": {"features": ["cancel"]}}))
        self.assertEqual(self.core.features, frozenset())  # an answer after the end is no hello

    def test_a_request_json_cannot_carry_is_refused_before_it_is_registered(self):
        with self.assertRaises(ValueError):
            self.core.open_call("add", [float("nan")], None, "waiter")
        with self.assertRaises(TypeError):
            self.core.open_call(7, [], None, "waiter")
        self.core.end("gone")
        self.assertEqual(self.recorder.seen, [])


class _State:
    done = False
    ended_by_server = False


if __name__ == "__main__":
    unittest.main()

"""Frames, messages and addresses, without a server."""

import json
import struct
import unittest

import support  # noqa: F401  (puts the package on the path)
from orvmarshal import wire
from orvmarshal.address import parse_address
from orvmarshal.errors import RPCError


def body(message):
    return json.dumps(message).encode("utf-8") + b"\0"


class FrameDecoderTest(unittest.TestCase):
    def test_frames_come_out_whole_whatever_pieces_the_bytes_come_in(self):
        messages = [{"id": 1, "result": "x" * 300}, {"method": "tick", "params": [1], "push": True}, {"xid": 2, "result": None}]
        stream = b"".join(support.frame(body(m)) for m in messages)
        for piece in (1, 2, 3, 4, 5, 7, 64, len(stream)):
            with self.subTest(piece=piece):
                decoder = wire.FrameDecoder()
                out = []
                for start in range(0, len(stream), piece):
                    out += decoder.feed(stream[start:start + piece])
                self.assertEqual(out, messages)

    def test_a_header_above_the_limit_is_refused_before_its_body_is_read(self):
        decoder = wire.FrameDecoder(max_frame_size=100)
        self.assertEqual(decoder.feed(support.frame(b"{}\0")), [{}])
        with self.assertRaisesRegex(wire.ProtocolError, "above the limit of 100"):
            decoder.feed(struct.pack("<I", 101))

    def test_bodies_that_are_no_json_object_are_skipped_and_the_next_frame_is_read(self):
        cases = [b"\xff\xfe not utf-8\0", b"[1,2]\0", b"{\"id\":\0", b"", b"\0"]
        for bad in cases:
            with self.subTest(bad=bad):
                decoder = wire.FrameDecoder()
                self.assertEqual(decoder.feed(support.frame(bad) + support.frame(body({"id": 3}))), [{"id": 3}])

    def test_utf16_and_nul_less_bodies_are_read_as_the_library_reads_them(self):
        cases = [
            ('{"id":1,"result":"\u00e9"}'.encode("utf-16-le"), {"id": 1, "result": "\u00e9"}),
            (b'{"id":2}', {"id": 2}),
            (b'{"id":3}\0\0  \n', {"id": 3}),
        ]
        for raw, expected in cases:
            with self.subTest(raw=raw):
                self.assertEqual(wire.FrameDecoder().feed(support.frame(raw)), [expected])


class MessageTest(unittest.TestCase):
    def test_encode_writes_compact_utf8_with_the_nul_and_refuses_nan(self):
        frame = wire.encode({"method": "echo", "params": ["\u00e9"]})
        (length,) = struct.unpack_from("<I", frame)
        self.assertEqual(frame[4:], '{"method":"echo","params":["\u00e9"]}'.encode("utf-8") + b"\0")
        self.assertEqual(length, len(frame) - 4)
        with self.assertRaises(ValueError):
            wire.encode({"method": "echo", "params": [float("nan")]})

    def test_request_kinds(self):
        self.assertEqual(wire.request("add", (2, 3), id=7), {"id": 7, "method": "add", "params": [2, 3]})
        self.assertEqual(wire.request("count", [2], xid=8), {"xid": 8, "method": "count", "params": [2]})
        self.assertEqual(wire.request("note", None), {"method": "note", "params": []})
        with self.assertRaises(TypeError):
            wire.request(5, [])

    def test_a_message_is_told_apart_by_id_then_xid_then_push(self):
        cases = [
            ({"id": 1, "xid": 2, "push": True}, (wire.ANSWER, 1)),
            ({"xid": 2, "push": True}, (wire.STREAM, 2)),
            ({"method": "tick", "push": True}, (wire.PUSH, "tick")),
            ({"push": True}, (wire.PUSH, "")),
            ({"method": 5, "push": True}, (wire.PUSH, "")),
            ({"method": "x"}, (wire.OTHER, None)),
        ]
        for message, expected in cases:
            with self.subTest(message=message):
                self.assertEqual(wire.classify(message), expected)

    def test_error_answers_become_rpc_errors_with_code_message_and_request(self):
        result, error = wire.outcome({"id": 9, "error": {"code": -10002, "message": "Unknown request",
                                                          "originalRequest": "{\"id\":9}\u0000"}})
        self.assertIsNone(result)
        self.assertIsInstance(error, RPCError)
        self.assertEqual((error.code, error.message, error.original_request), (-10002, "Unknown request", "{\"id\":9}"))
        self.assertEqual(wire.outcome({"id": 1, "result": [1]}), ([1], None))
        self.assertEqual(wire.outcome({"id": 1, "error": "odd"})[1].code, 0)
        self.assertEqual(wire.outcome({"id": 1, "error": {"message": 3}})[1].message, "3")


class AddressTest(unittest.TestCase):
    def test_the_three_kinds_and_what_is_refused(self):
        good = [
            ("unix:/run/x.sock", ("unix", "/run/x.sock", None, None)),
            ("tcp:127.0.0.1:7000", ("tcp", None, "127.0.0.1", 7000)),
            ("tls:localhost:7443", ("tls", None, "localhost", 7443)),
            ("tcp:[::1]:7000", ("tcp", None, "::1", 7000)),
        ]
        for spec, expected in good:
            with self.subTest(spec=spec):
                address = parse_address(spec)
                self.assertEqual((address.kind, address.path, address.host, address.port), expected)
                self.assertEqual(repr(address), spec)
        for spec in ["x.sock", "udp:h:1", "unix:", "tcp:host", "tcp::7000", "tcp:h:0", "tcp:h:65536",
                     "tcp:h:port", "tcp:::1:7000"]:
            with self.subTest(spec=spec):
                with self.assertRaises(ValueError):
                    parse_address(spec)


if __name__ == "__main__":
    unittest.main()

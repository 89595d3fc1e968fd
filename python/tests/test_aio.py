"""The asyncio client against `orvrpc serve` over a Unix socket and TLS."""

import asyncio
import os
import shutil
import tempfile
import unittest

import support
import orvmarshal
import orvmarshal.aio


class AsyncCases:
    transport = None

    @classmethod
    def setUpClass(cls):
        support.require_orvrpc()
        cls.folder = tempfile.mkdtemp(prefix="orvmarshal-py.")
        cls.certificates = None
        flags = []
        if cls.transport == "tls":
            cls.certificates = support.Certificates()
            path = cls.certificates.path
            flags = ["--cert", path("server.crt"), "--key", path("server.key"), "--ca", path("ca.crt")]
        listen = "unix:" + os.path.join(cls.folder, "serve.sock") if cls.transport == "unix" else "tls:127.0.0.1:0"
        cls.server = support.ServeProcess(listen, "--push-interval", "20", *flags)

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        if cls.certificates is not None:
            cls.certificates.remove()
        shutil.rmtree(cls.folder, ignore_errors=True)

    def connect(self, **options):
        if self.certificates is not None:
            path = self.certificates.path
            options = dict(options, cert=path("client.crt"), key=path("client.key"), ca=path("ca.crt"))
        return orvmarshal.aio.connect(self.server.spec, timeout=10, **options)

    def run_async(self, coroutine):
        return asyncio.run(asyncio.wait_for(coroutine, 60))

    def test_calls_errors_and_many_at_once(self):
        async def body():
            async with await self.connect() as client:
                self.assertEqual(await client.call("add", [2, 3], timeout=10), 5)
                cases = [("add", [2, "x"], -32602), ("nosuch", [], -10002), ("add", [1], -10003)]
                for method, params, code in cases:
                    with self.assertRaises(orvmarshal.RPCError) as raised:
                        await client.call(method, params, timeout=10)
                    self.assertEqual(raised.exception.code, code)
                results = await asyncio.gather(*[client.call("echo", [[i, "x" * i]], timeout=20) for i in range(200)])
                self.assertEqual(results, [[i, "x" * i] for i in range(200)])
        self.run_async(body())

    def test_streams_notifications_and_pushes(self):
        async def body():
            async with await self.connect() as client:
                self.assertEqual([n async for n in await client.stream("count", [4], count=4, timeout=10)], [1, 2, 3, 4])
                self.assertEqual([n async for n in await client.stream("count", [2], idle=0.3, timeout=10)], [1, 2])
                with self.assertRaises(orvmarshal.RPCError):
                    [n async for n in await client.stream("count", [-1], timeout=10)]
                await client.notify("note", ["aio-%s" % self.transport])
                self.assertIn("aio-%s" % self.transport, await client.call("notes", timeout=10))
                plain, awaited = asyncio.Queue(), asyncio.Queue()

                async def on_tick_async(n):
                    await awaited.put(await client.call("echo", [n], timeout=10))

                client.on_push("tick", plain.put_nowait)
                client.on_push("tick", on_tick_async)
                first = await asyncio.wait_for(plain.get(), 10)
                second = await asyncio.wait_for(plain.get(), 10)
                self.assertGreater(second, first)
                self.assertIsInstance(await asyncio.wait_for(awaited.get(), 10), int)
                client.off_push("tick")
        self.run_async(body())

    def test_timeout_and_close_fail_what_waits(self):
        async def body():
            client = await self.connect()
            with self.assertRaises(orvmarshal.TimeoutError):
                await client.call("sleep", [2000], timeout=0.05)
            self.assertEqual(await client.call("add", [1, 2], timeout=10), 3)
            waiting = [asyncio.ensure_future(client.call("sleep", [20000])) for _ in range(3)]
            stream = await client.stream("count", [100000])
            await asyncio.sleep(0.1)
            await client.close()
            for task in waiting:
                with self.assertRaises(orvmarshal.ConnectionClosedError):
                    await task
            with self.assertRaises(orvmarshal.ConnectionClosedError):
                [n async for n in stream]
            with self.assertRaises(orvmarshal.ConnectionClosedError):
                await client.call("add", [1, 2])
            await client.close()
        self.run_async(body())


class UnixAsyncTest(AsyncCases, unittest.TestCase):
    transport = "unix"


class TlsAsyncTest(AsyncCases, unittest.TestCase):
    transport = "tls"


class AsyncConnectTest(unittest.TestCase):
    def test_connect_timeout_against_a_silent_listener(self):
        async def body(spec):
            with self.assertRaises(orvmarshal.TimeoutError):
                await orvmarshal.aio.connect(spec, timeout=0.3)
        with support.SilentListener() as silent:
            asyncio.run(body(silent.spec("tls")))


if __name__ == "__main__":
    unittest.main()

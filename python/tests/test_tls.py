"""tls: checks the server by default: its certificate against the CA, its
name against the host; and a server of the library wants ours."""

import os
import ssl
import unittest

import support
import orvmarshal


class TlsVerificationTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        support.require_orvrpc()
        cls.certificates = support.Certificates()
        path = cls.certificates.path
        cls.server = support.ServeProcess("tls:127.0.0.1:0", "--cert", path("server.crt"),
                                          "--key", path("server.key"), "--ca", path("ca.crt"))
        cls.port = int(cls.server.spec.rsplit(":", 1)[1])

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        cls.certificates.remove()

    def test_what_is_accepted_and_what_is_refused(self):
        path = self.certificates.path
        client = {"cert": path("client.crt"), "key": path("client.key")}
        cases = [
            # (what, host, options, None or the exception the connection ends with)
            ("ours, by IP", "127.0.0.1", dict(client, ca=path("ca.crt")), None),
            ("ours, by name", "localhost", dict(client, ca=path("ca.crt")), None),
            ("a server from another CA", "127.0.0.1", dict(client, ca=path("other-ca.crt")),
             ssl.SSLCertVerificationError),
            ("the system's CAs only", "127.0.0.1", dict(client), ssl.SSLCertVerificationError),
            ("a name the certificate lacks", "127.0.0.1", dict(client, ca=path("ca.crt"), server_name="other.example"),
             ssl.SSLCertVerificationError),
            # TLS 1.3: the server refuses after the client's handshake is done,
            # so it shows at the first exchange.
            ("no client certificate", "127.0.0.1", {"ca": path("ca.crt")}, (ssl.SSLError, orvmarshal.ConnectionClosedError)),
        ]
        for what, host, options, refused in cases:
            with self.subTest(what):
                spec = "tls:%s:%d" % (host, self.port)
                if refused is None:
                    with orvmarshal.connect(spec, timeout=10, **options) as c:
                        self.assertEqual(c.call("add", [2, 3], timeout=10), 5)
                    continue
                with self.assertRaises(refused):
                    with orvmarshal.connect(spec, timeout=10, **options) as c:
                        c.call("add", [2, 3], timeout=10)

    def test_a_key_without_its_certificate_is_a_usage_error(self):
        with self.assertRaises(ValueError):
            orvmarshal.connect("tls:127.0.0.1:%d" % self.port, key=self.certificates.path("client.key"))

    def test_the_context_asks_for_tls13_and_verification(self):
        from orvmarshal.address import tls_context
        context = tls_context(ca=self.certificates.path("ca.crt"))
        self.assertEqual(context.verify_mode, ssl.CERT_REQUIRED)
        self.assertTrue(context.check_hostname)
        self.assertGreaterEqual(context.minimum_version, ssl.TLSVersion.TLSv1_3)
        own = ssl.create_default_context()
        self.assertIs(tls_context(context=own), own)


if __name__ == "__main__":
    unittest.main()

"""Server addresses ("unix:PATH", "tcp:HOST:PORT", "tls:HOST:PORT") and the
TLS context a tls: address uses."""

import ssl


class Address:
    """A parsed server address: kind is "unix", "tcp" or "tls"."""

    def __init__(self, kind, path=None, host=None, port=None):
        self.kind = kind
        self.path = path
        self.host = host
        self.port = port

    def __repr__(self):
        if self.kind == "unix":
            return "unix:%s" % self.path
        host = "[%s]" % self.host if ":" in self.host else self.host
        return "%s:%s:%d" % (self.kind, host, self.port)


def parse_address(spec):
    """Parses spec as the C++ library and orvrpc write it; ValueError if it
    is none of the three forms. IPv6 hosts go in brackets: tcp:[::1]:7000."""
    kind, colon, rest = spec.partition(":")
    if not colon or kind not in ("unix", "tcp", "tls"):
        raise ValueError("address %r: expected unix:PATH, tcp:HOST:PORT or tls:HOST:PORT" % spec)
    if kind == "unix":
        if not rest:
            raise ValueError("address %r: unix: needs a path" % spec)
        return Address("unix", path=rest)
    host, colon, port = rest.rpartition(":")
    if not colon or not host or not port.isdigit() or not 0 < int(port) < 65536:
        raise ValueError("address %r: expected %s:HOST:PORT with a port of 1-65535" % (spec, kind))
    if host.startswith("[") and host.endswith("]"):
        host = host[1:-1]
    elif ":" in host:
        raise ValueError("address %r: an IPv6 host goes in brackets, e.g. %s:[::1]:7000" % (spec, kind))
    return Address(kind, host=host, port=int(port))


def tls_context(cert=None, key=None, ca=None, context=None):
    """The client's TLS context: the given one, else TLS 1.3 or later with the
    server's certificate verified (against ca, or the system's CAs when ca is
    None) and its name checked, presenting cert/key when given (a server of
    the library asks for a client certificate by default)."""
    if context is not None:
        return context
    if key is not None and cert is None:
        raise ValueError("key= needs cert=")
    context = ssl.create_default_context(ssl.Purpose.SERVER_AUTH, cafile=ca)
    context.minimum_version = ssl.TLSVersion.TLSv1_3
    if cert is not None:
        context.load_cert_chain(cert, key)
    return context

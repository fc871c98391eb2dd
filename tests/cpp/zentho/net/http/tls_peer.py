#!/usr/bin/env python3
"""A small HTTPS/1.1 peer on 127.0.0.1 whose TLS records are under the test's
control. Usage: tls_peer.py CERT KEY. Paths: /hello (keep-alive), /trickle
(the whole answer is one TLS record sent one byte every 200 ms), /tricklebody
(the head at once, then 100 body bytes, each its own record, one every 100 ms). Prints the
port on stdout once listening."""
import ssl
import sys
import time

from peer_server import serve_forever


class Conn:
    """TLS over a plain socket through memory BIOs, so that record bytes can be paced."""

    def __init__(self, sock, ctx):
        self.sock = sock
        self.inc, self.out = ssl.MemoryBIO(), ssl.MemoryBIO()
        self.tls = ctx.wrap_bio(self.inc, self.out, server_side=True)
        self.buf = b""

    def _pump(self, op):
        while True:
            try:
                r = op()
                self.flush()
                return r
            except ssl.SSLWantReadError:
                self.flush()
                data = self.sock.recv(65536)
                if not data:
                    raise ConnectionError("closed")
                self.inc.write(data)

    def flush(self, pace=0.0):
        raw = self.out.read()
        if not pace:
            self.sock.sendall(raw)
            return
        for i in range(len(raw)):
            self.sock.sendall(raw[i:i + 1])
            time.sleep(pace)

    def request(self):
        self._pump(self.tls.do_handshake)
        while b"\r\n\r\n" not in self.buf:
            self.buf += self._pump(lambda: self.tls.read(65536))
        head, _, self.buf = self.buf.partition(b"\r\n\r\n")
        return head.split(b" ")[1].decode()

    def answer(self, body, pace=0.0):
        self.tls.write(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
        self.flush(pace)


def serve(sock, ctx):
    c = Conn(sock, ctx)
    try:
        while True:
            path = c.request()
            if path == "/trickle":
                c.answer(b"slowly", 0.2)
            elif path == "/tricklebody":
                c.tls.write(b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n")
                c.flush()
                for _ in range(100):
                    time.sleep(0.1)
                    c.tls.write(b"t")
                    c.flush()
            else:
                c.answer(b"hello")
    except (ConnectionError, OSError, ssl.SSLError):
        pass
    finally:
        sock.close()


def main():
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(sys.argv[1], sys.argv[2])
    serve_forever(serve, ctx)


if __name__ == "__main__":
    sys.exit(main())

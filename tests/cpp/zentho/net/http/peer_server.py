#!/usr/bin/env python3
"""A small HTTP/1.1 peer for the client tests, on 127.0.0.1.

Paths: /hello, /body?n=N, /chunked?cut=N (the answer is sent in two pieces
split at byte N), /slow?ms=N, /redirect?code=C&to=LOC, /echo (method and body
length), /conns (connections accepted so far), /closeidle (the connection is
closed 50 ms after the answer), /idleclosed (how many such closes are done), /drop... (counted, then the connection is
closed without an answer), /hits?p=PATH (how often PATH was asked for),
/auth (which credential headers arrived), /malformed/NAME (an answer that breaks HTTP, see MALFORMED), /tricklebody?n=N&ms=M[&chunked=1]
(the head at once, then N body bytes one every M ms, each its own chunk when
chunked). Prints the port on stdout once
listening."""
import socket
import sys
import threading
import time
from urllib.parse import urlsplit, parse_qs

conns = 0
idle_closed = 0
hits = {}
lock = threading.Lock()

CHUNKED = (b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
           b"5\r\nhello\r\n1;x=y\r\n \r\n10\r\n0123456789abcdef\r\n0\r\n\r\n")


# Answers no HTTP/1.1 reader can take, by name.
MALFORMED = {
    "long-line": b"HTTP/1.1 200 OK\r\nX-Long: " + b"a" * (1 << 20) + b"\r\nContent-Length: 0\r\n\r\n",
    "many-headers": b"HTTP/1.1 200 OK\r\n" + b"X-N: v\r\n" * 100000 + b"Content-Length: 0\r\n\r\n",
    "length-2-63": b"HTTP/1.1 200 OK\r\nContent-Length: 9223372036854775808\r\n\r\n",
    "length-negative": b"HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\nhello",
    "length-twice": b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 7\r\n\r\nhello",
    "garbage-status": b"SSH-2.0-OpenSSH_9.2p1 garbage\r\n\r\n",
}


def answer(code, body=b"", extra=b""):
    return (b"HTTP/1.1 %d X\r\nContent-Length: %d\r\n" % (code, len(body))) + extra + b"\r\n" + body


def read_request(f):
    line = f.readline()
    if not line:
        return None
    headers = {}
    while True:
        h = f.readline()
        if h in (b"\r\n", b"\n", b""):
            break
        k, _, v = h.decode().partition(":")
        headers[k.strip().lower()] = v.strip()
    # counted once the head is in, whatever the body does
    with lock:
        path = urlsplit(line.decode().split(" ")[1]).path
        hits[path] = hits.get(path, 0) + 1
    body = b""
    if path == "/refuse":
        pass  # answered from the head alone; the body stays unread
    elif "content-length" in headers:
        body = f.read(int(headers["content-length"]))
    elif headers.get("transfer-encoding", "").lower() == "chunked":
        while True:
            size = int(f.readline().split(b";")[0], 16)
            if size == 0:
                f.readline()
                break
            body += f.read(size)
            f.readline()
    method, target, _ = line.decode().split(" ", 2)
    return method, target, headers, body


def serve(conn):
    global conns, idle_closed
    with lock:
        conns += 1
    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    f = conn.makefile("rb")
    try:
        while True:
            req = read_request(f)
            if req is None:
                return
            method, target, headers, body = req
            u = urlsplit(target)
            q = {k: v[0] for k, v in parse_qs(u.query).items()}
            path = u.path
            if path == "/hello":
                conn.sendall(answer(200, b"hello"))
            elif path == "/body":
                n = int(q.get("n", "0"))
                conn.sendall(answer(200, bytes((i * 7) & 255 for i in range(n))))
            elif path == "/chunked":
                cut = int(q.get("cut", "0"))
                conn.sendall(CHUNKED[:cut])
                time.sleep(0.002)
                conn.sendall(CHUNKED[cut:])
            elif path == "/slow":
                time.sleep(int(q.get("ms", "0")) / 1000)
                conn.sendall(answer(200, b"slow"))
            elif path == "/redirect":
                code = int(q.get("code", "302"))
                conn.sendall(answer(code, b"moved", b"Location: " + q.get("to", "/hello").encode() + b"\r\n"))
            elif path == "/echo":
                conn.sendall(answer(200, ("%s %d %s" % (method, len(body), headers.get("user-agent", ""))).encode()))
            elif path == "/conns":
                conn.sendall(answer(200, str(conns).encode()))
            elif path.startswith("/drop"):
                return
            elif path == "/refuse":
                # a refusal before the body, as a server does for a request it will not take
                conn.sendall(answer(403, b"refused", b"Connection: close\r\n"))
                return
            elif path == "/hits":
                with lock:
                    n = hits.get(q.get("p", ""), 0)
                conn.sendall(answer(200, str(n).encode()))
            elif path == "/auth":
                seen = "auth=%d token=%d" % ("authorization" in headers,
                                             "x-kiv-security-token" in headers or "x-amz-security-token" in headers)
                conn.sendall(answer(200, seen.encode()))
            elif path.startswith("/malformed/"):
                # counted (hits) per case; the answer breaks HTTP as named
                conn.sendall(MALFORMED[path[len("/malformed/"):]])
            elif path == "/tricklebody":
                n, pace = int(q.get("n", "0")), int(q.get("ms", "100")) / 1000
                chunked = q.get("chunked") == "1"
                framing = b"Transfer-Encoding: chunked" if chunked else b"Content-Length: %d" % n
                conn.sendall(b"HTTP/1.1 200 OK\r\n" + framing + b"\r\n\r\n")
                for _ in range(n):
                    time.sleep(pace)
                    conn.sendall(b"1\r\nt\r\n" if chunked else b"t")
                if chunked:
                    conn.sendall(b"0\r\n\r\n")
            elif path == "/closeidle":
                conn.sendall(answer(200, b"bye soon"))
                time.sleep(0.05)
                f.close()  # the descriptor closes only with its last reference
                conn.close()
                with lock:
                    idle_closed += 1
                return
            elif path == "/idleclosed":
                conn.sendall(answer(200, str(idle_closed).encode()))
            else:
                conn.sendall(answer(404, b"no"))
    except (ConnectionError, OSError):
        return
    finally:
        conn.close()


def serve_forever(handler, *args):
    """Listens on a free port of 127.0.0.1, prints it, and runs handler(conn, *args) per connection."""
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", 0))
    s.listen(128)
    print(s.getsockname()[1], flush=True)
    while True:
        c, _ = s.accept()
        threading.Thread(target=handler, args=(c,) + args, daemon=True).start()


def main():
    serve_forever(serve)


if __name__ == "__main__":
    sys.exit(main())

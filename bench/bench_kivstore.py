#!/usr/bin/env python3
"""Speed of the local object store beside nginx serving the same bytes from disk.

Prints, in one run: 4 KiB GETs per second (wrk, keep-alive), MB/s of a 256 MiB GET and of a
256 MiB PUT (one keep-alive connection; nginx stores PUT bodies with its DAV module), each
with the ratio store / nginx, and the time of a listing page of 1000 keys out of a bucket
of a million (that one has no peer; it is shown against its 10 ms budget).

Then the ceilings the other benchmarks' clients meet, through the store's nginx front as they
use it: PUTs of 16 MiB bodies from 16 curl processes (beside nginx's own PUT), the bound of the
checkpoint and DCP writers; and 4 KiB and 64 KiB GETs with 128 wrk connections (beside the store
answering them itself), the bound of the small-object readers.

Both servers run one process on this machine; wrk and the client share the two cores.
Usage: .venv/bin/python bench/bench_kivstore.py [--seconds 5] [--keys 1000000]
"""

import argparse
import json
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(REPO, 'tests', 'python'))
from kivstore_fixture import ENDPOINT, kiv_sign  # noqa: E402
sys.path.insert(0, HERE)
import netmodel  # noqa: E402
from netmodel import HOST  # noqa: E402
import rows  # noqa: E402

BUCKET = 'kiv-bench'
KEY_ID, SECRET = 'benchkey', 'benchsecret'
BIG = 256 << 20
SMALL = 4096


def free_port():
    s = socket.socket()
    s.bind(('127.0.0.1', 0))
    port = s.getsockname()[1]
    s.close()
    return port


def signed_headers(method, key, port, query=(), extra=()):
    vhost = '%s.%s' % (BUCKET, ENDPOINT)
    hdrs = [['Host', '%s:%d' % (vhost, port)]] + [list(h) for h in extra]
    kiv_sign(method, vhost, BUCKET, '/' + key, list(query), hdrs, KEY_ID, SECRET)
    return hdrs


class Conn:
    """A minimal keep-alive HTTP/1.1 client that reads bodies into one reused buffer."""

    def __init__(self, port):
        self.sock = socket.create_connection((HOST, port))
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        if os.environ.get('KIV_BENCH_TLS'):  # benchlib.use_tls
            import ssl
            ctx = ssl.create_default_context(cafile=os.environ['KIV_BENCH_TLS'])
            self.sock = ctx.wrap_socket(self.sock, server_hostname=ENDPOINT)
        self.buf = bytearray(8 << 20)
        self.view = memoryview(self.buf)
        self.pending = b''

    def request(self, method, target, headers, body=None):
        head = '%s %s HTTP/1.1\r\n%s\r\n' % (method, target, ''.join('%s: %s\r\n' % tuple(h) for h in headers))
        self.sock.sendall(head.encode('latin-1'))
        if body is not None:
            self.sock.sendall(body)
        data = self.pending
        while b'\r\n\r\n' not in data:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ConnectionError('closed')
            data += chunk
        head, _, rest = data.partition(b'\r\n\r\n')
        status = int(head.split(b' ', 2)[1])
        m = re.search(rb'(?i)content-length:\s*(\d+)', head)
        length = int(m.group(1)) if m and method != 'HEAD' else 0
        server_time = re.search(rb'(?i)x-kiv-server-time:\s*(\d+)', head)
        got = min(len(rest), length)
        first = rest[:got]
        self.pending = rest[got:]
        left = length - got
        while left:
            n = self.sock.recv_into(self.view[:min(left, len(self.buf))])
            if n == 0:
                raise ConnectionError('closed in body')
            left -= n
        return status, length, first, int(server_time.group(1)) if server_time else None

    def close(self):
        self.sock.close()


def tls_ca():
    """The test CA that every HTTPS server of the benchmarks uses (made once, in build/bench-tls,
    with the store's own rules, so that the store started on it keeps it as it is)."""
    sys.path.insert(0, os.path.join(REPO, 'tools'))
    from kivstore import DEFAULT_ENDPOINTS
    from kivstore.tlscert import ensure_certificates
    return ensure_certificates(os.path.join(REPO, 'build', 'bench-tls'), list(DEFAULT_ENDPOINTS))[0]


def start_store(tmp, keys):
    """The store; with KIV_BENCH_TLS set (benchlib.use_tls) it serves HTTPS too, on the test CA."""
    ready = os.path.join(tmp, 'ready.json')
    https = ['--https-port', '0', '--tls-dir', os.path.dirname(tls_ca())] if os.environ.get('KIV_BENCH_TLS') else \
        ['--https-port', '-1']
    cmd = [sys.executable, '-m', 'kivstore', '--data-dir', os.path.join(tmp, 'store')] + https + [
           '--ready-file', ready, '--access-key', '%s:%s' % (KEY_ID, SECRET), '--bucket', BUCKET,
           '--bench-keys', '%s:%d' % (BUCKET, keys), '--host', HOST,
           '--first-byte-delay-ms', '%d' % round(netmodel.first_byte_ms()),
           # where the front (benchlib.start_front) leaves PUT bodies
           '--body-dir', os.path.join(tmp, 'nginx', 'body')]
    env = dict(os.environ, PYTHONPATH=os.path.join(REPO, 'tools'))
    proc = subprocess.Popen(netmodel.server_cmd(cmd), env=env, stdout=subprocess.DEVNULL)
    while not os.path.exists(ready):
        if proc.poll() is not None:
            raise SystemExit('kivstore failed to start')
        time.sleep(0.05)
    with open(ready) as f:
        return proc, json.load(f)


def start_nginx(tmp):
    if shutil.which('nginx') is None:
        raise SystemExit('nginx is missing: run tools/setup.sh (it installs tools/debian-packages.txt)')
    prefix = os.path.join(tmp, 'nginx')
    www = os.path.join(prefix, 'www')
    os.makedirs(os.path.join(prefix, 'body'), exist_ok=True)
    os.makedirs(www, exist_ok=True)
    port = free_port()
    conf = os.path.join(prefix, 'nginx.conf')
    with open(conf, 'w') as f:
        f.write(netmodel.nginx_first_byte('''user root; worker_processes 1; daemon off; pid %(p)s/nginx.pid; error_log %(p)s/error.log;
events { worker_connections 1024; }
http { access_log off; sendfile on; tcp_nopush on; tcp_nodelay on; keepalive_requests 1000000;
  client_body_temp_path %(p)s/body; client_max_body_size 0; client_body_buffer_size 1m;
  server { listen %(host)s:%(port)d; root %(www)s;
    location / {
      dav_methods PUT; create_full_put_path on;
    }
  }
}
''' % {'p': prefix, 'port': port, 'www': www, 'host': HOST}))
    proc = subprocess.Popen(netmodel.server_cmd(['nginx', '-c', conf, '-p', prefix]), stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    for _ in range(200):
        try:
            socket.create_connection((HOST, port), timeout=0.1).close()
            return proc, port, www
        except OSError:
            time.sleep(0.02)
    raise SystemExit('nginx did not start')


def wrk_rps(port, path, headers, seconds, conns=16):
    args = ['wrk', '-t%d' % (2 if conns > 16 else 1), '-c%d' % conns, '-d%ds' % seconds, '--latency']
    for n, v in headers:
        args += ['-H', '%s: %s' % (n, v)]
    out = subprocess.run(args + ['http://%s:%d%s' % (HOST, port, path)], capture_output=True, text=True).stdout
    m = re.search(r'Requests/sec:\s*([\d.]+)', out)
    if not m or 'Non-2xx' in out:
        raise SystemExit('wrk failed:\n' + out)
    return float(m.group(1))


def big_get(port, target, headers, reps):
    c = Conn(port)
    best = 0.0
    for _ in range(reps):
        t = time.perf_counter()
        status, length, _, _ = c.request('GET', target, headers)
        dt = time.perf_counter() - t
        assert status == 200 and length == BIG, status
        best = max(best, BIG / dt / 1e6)
    c.close()
    return best


def big_put(port, target, header_fn, body, reps):
    c = Conn(port)
    best = 0.0
    for _ in range(reps):
        hdrs = header_fn()
        t = time.perf_counter()
        status, _, _, _ = c.request('PUT', target, hdrs, body)
        dt = time.perf_counter() - t
        assert status in (200, 201, 204), status
        best = max(best, BIG / dt / 1e6)
    c.close()
    return best



def put_ceiling(port, host_header, key_prefix, body_file, part, total, conns, sign=True):
    """MB/s of plain PUTs of part bytes (body_file), total bytes in all, from conns curl processes
    at once (one keep-alive connection each): what a server takes in when the client costs next to
    nothing. Signed for the store (through its front or not); sign=False for nginx's own PUT."""
    each = max(1, total // part // conns)
    procs = []
    t = time.perf_counter()
    for c in range(conns):
        cmd = ['curl']
        for i in range(each):
            key = '%s%d-%d' % (key_prefix, c, i)
            cmd += (['--next'] if i else []) + ['-s', '-o', '/dev/null', '-w', '%{http_code}\n', '-T', body_file]
            hdrs = signed_headers('PUT', key, port) if sign else [['Host', host_header]]
            for name, value in hdrs:
                cmd += ['-H', '%s: %s' % (name, value)]
            cmd.append('http://%s:%d/%s' % (HOST, port, key))
        procs.append(subprocess.Popen(cmd, stdout=subprocess.PIPE, text=True))
    codes = [code for p in procs for code in p.communicate()[0].split()]
    secs = time.perf_counter() - t
    if sorted(set(codes)) not in (['200'], ['201'], ['201', '204'], ['204']) or len(codes) != conns * each:
        raise SystemExit('PUT ceiling: answers %s' % ' '.join(sorted(set(codes))))
    return conns * each * part / 1e6 / secs


def stop(procs):
    for p in procs:
        if p.poll() is None:
            p.send_signal(signal.SIGTERM)
    for p in procs:
        try:
            p.wait(10)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()

def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument('--seconds', type=int, default=5, help='length of each wrk run')
    ap.add_argument('--keys', type=int, default=1000000, help='keys in the listed bucket')
    ap.add_argument('--reps', type=int, default=3, help='repetitions of the large transfers (best is shown)')
    ap.add_argument('--ceiling-conns', type=int, default=16, help='curl connections of the PUT ceiling')
    ap.add_argument('--ceiling-mb', type=int, default=1024, help='MiB put in all by the PUT ceiling')
    ap.add_argument('--get-conns', type=int, default=128, help='wrk connections of the small GET ceilings')
    args = ap.parse_args()
    if shutil.which('wrk') is None:
        raise SystemExit('wrk is missing: run tools/setup.sh (it installs tools/debian-packages.txt)')
    tmp = tempfile.mkdtemp(prefix='bench-kivstore-')
    procs = []
    try:
        store, info = start_store(tmp, args.keys)
        procs.append(store)
        nginx, nport, www = start_nginx(tmp)
        procs.append(nginx)
        sport = info['http_port']
        small = os.urandom(SMALL)
        big = memoryview(os.urandom(BIG))
        with open(os.path.join(www, 'small'), 'wb') as f:
            f.write(small)
        with open(os.path.join(www, 'big'), 'wb') as f:
            f.write(big)
        c = Conn(sport)
        assert c.request('PUT', '/small', signed_headers('PUT', 'small', sport, extra=[('Content-Length', SMALL)]), small)[0] == 200
        c.close()

        import benchlib

        # every figure's CPU seconds: (the client, the store, nginx); nginx is the "front" party,
        # whether it stands alone (the peer) or before the store
        cpu = {}

        def taken(name, fn, store_pid, nginx_pid):
            benchlib.STORE_PID, benchlib.FRONT_PID = store_pid, nginx_pid
            mark = benchlib.cpu_now()
            out = fn()
            cpu[name] = benchlib.cpu_since(mark)
            return out

        put_s = taken('put_s', lambda: big_put(sport, '/big', lambda: signed_headers(
            'PUT', 'big', sport, extra=[('Content-Length', BIG)]), big, args.reps), store.pid, None)
        put_n = taken('put_n', lambda: big_put(nport, '/upload', lambda: [['Host', 'localhost'],
                                                                         ['Content-Length', BIG]], big, args.reps),
                      None, nginx.pid)
        get_s = taken('get_s', lambda: big_get(sport, '/big', signed_headers('GET', 'big', sport), args.reps),
                      store.pid, None)
        get_n = taken('get_n', lambda: big_get(nport, '/big', [['Host', 'localhost']], args.reps), None, nginx.pid)
        rps_s = taken('rps_s', lambda: wrk_rps(sport, '/small', signed_headers('GET', 'small', sport), args.seconds),
                      store.pid, None)
        rps_n = taken('rps_n', lambda: wrk_rps(nport, '/small', [['Host', 'localhost']], args.seconds), None,
                      nginx.pid)

        # The ceilings the clients meet in the other benchmarks, through the same nginx front they
        # use: PUTs of 16 MiB bodies from many cheap clients (checkpoints, DCP), and small GETs from
        # disk with enough connections that the modelled network's delay does not bound them.
        front, fport, fwww = benchlib.start_front(tmp, sport)
        procs.append(front)
        part_file = os.path.join(tmp, 'part')
        with open(part_file, 'wb') as f:
            f.write(big[:16 << 20])
        ceil_put = taken('ceil_put', lambda: put_ceiling(fport, None, 'ceiling/', part_file, 16 << 20,
                                                         args.ceiling_mb << 20, args.ceiling_conns),
                         store.pid, front.pid)
        nginx_put = taken('nginx_put', lambda: put_ceiling(nport, 'localhost', 'upload-', part_file, 16 << 20,
                                                           args.ceiling_mb << 20, args.ceiling_conns, sign=False),
                          None, nginx.pid)
        small_gets = []
        for size in (4096, 65536):
            name = 'obj-%d' % size
            data = os.urandom(size)
            with open(os.path.join(fwww, name), 'wb') as f:
                f.write(data)
            c = Conn(sport)
            assert c.request('PUT', '/' + name, signed_headers('PUT', name, sport, extra=[('Content-Length', size)]),
                             data)[0] == 200
            c.close()
            hdrs = signed_headers('GET', name, fport)
            small_gets.append((size, taken('front %d' % size, lambda: wrk_rps(
                fport, '/' + name, hdrs, args.seconds, args.get_conns), store.pid, front.pid),
                taken('direct %d' % size, lambda: wrk_rps(sport, '/' + name, signed_headers('GET', name, sport),
                                                          args.seconds, args.get_conns), store.pid, None)))

        # Listing pages of 1000 keys, at the start, the middle and the end of the bucket.
        c = Conn(sport)
        times, server = [], []
        for i in range(30):
            pos = (i * args.keys // 30)
            q = [('list-type', '2'), ('max-keys', '1000'), ('prefix', 'synthetic/'),
                 ('start-after', 'synthetic/%09d' % pos)]
            target = '/?' + '&'.join('%s=%s' % kv for kv in q).replace('/', '%2F')
            qenc = [(k, v.replace('/', '%2F')) for k, v in q]
            hdrs = signed_headers('GET', '', sport, qenc)
            t = time.perf_counter()
            status, length, first, st = c.request('GET', target, hdrs)
            times.append((time.perf_counter() - t) * 1000)
            server.append(st)
            assert status == 200, status
        c.close()

        print('kivstore benchmark (one process each, %s, %d s wrk runs, best of %d for 256 MiB)'
              % (netmodel.describe(), args.seconds, args.reps))
        print('%-34s %14s %14s %8s' % ('work', 'kivstore', 'nginx', 'ratio'))
        print('%-34s %14.0f %14.0f %8.2f' % ('4 KiB GET, requests/s (16 conns)', rps_s, rps_n, rps_s / rps_n))
        print('%-34s %14.0f %14.0f %8.2f' % ('256 MiB GET, MB/s', get_s, get_n, get_s / get_n))
        print('%-34s %14.0f %14.0f %8.2f' % ('256 MiB PUT, MB/s', put_s, put_n, put_s / put_n))
        print('listing page of 1000 of %d keys: median %.2f ms, max %.2f ms round trip (server time median %d ms); '
              'budget 10 ms, ratio %.2f' % (args.keys, statistics.median(times), max(times),
                                            statistics.median(server), statistics.median(times) / 10.0))
        note = 'best of %d' % args.reps
        # CPU per GiB moved, per 1000 requests (wrk's count taken as its rate x its seconds)
        reps_gib = args.reps * BIG / float(1 << 30)
        ceil_gib = args.ceiling_conns * max(1, (args.ceiling_mb << 20) // (16 << 20) // args.ceiling_conns) * \
            (16 << 20) / float(1 << 30)

        def per(name, work):
            return tuple(None if v is None else v / work for v in cpu[name])

        def kreq(rate):
            return rate * args.seconds / 1000.0
        print('CPU s, client + store + nginx: 256 MiB PUT per GiB: store %s, nginx %s; 256 MiB GET per GiB: store '
              '%s, nginx %s; 4 KiB GET per 1000 requests: store %s, nginx %s; PUT ceiling per GiB stored: through '
              'the front %s, nginx\'s own %s' % tuple(
                  benchlib.cpu_text([per(n, w)]) for n, w in (
                      ('put_s', reps_gib), ('put_n', reps_gib), ('get_s', reps_gib), ('get_n', reps_gib),
                      ('rps_s', kreq(rps_s)), ('rps_n', kreq(rps_n)), ('ceil_put', ceil_gib),
                      ('nginx_put', ceil_gib))))
        # the modelled network: 16 requests in flight; one request for a large body or a page
        big = netmodel.limit(BIG, 1, 1, BIG / 1e6)
        rows.emit('kivstore', '4 KiB GET, requests/s (16 conns)', rps_s, 'nginx', rps_n, 'req/s',
                  limit=netmodel.limit(SMALL, 1, 16),
                  cpu=('1000 requests', per('rps_s', kreq(rps_s)), per('rps_n', kreq(rps_n))))
        rows.emit('kivstore', '256 MiB GET', get_s, 'nginx', get_n, 'MB/s', note=note, limit=big,
                  cpu=('GiB', per('get_s', reps_gib), per('get_n', reps_gib)))
        rows.emit('kivstore', '256 MiB PUT', put_s, 'nginx', put_n, 'MB/s', note=note, limit=big,
                  cpu=('GiB', per('put_s', reps_gib), per('put_n', reps_gib)))
        print('PUT ceiling, 16 MiB bodies, %d curl connections: through the front %.0f MB/s, nginx\'s own PUT '
              '%.0f MB/s' % (args.ceiling_conns, ceil_put, nginx_put))
        for size, rps_f, rps_d in small_gets:
            print('%d KiB GET ceiling, %d connections: through the front %.0f req/s, the store direct %.0f req/s'
                  % (size >> 10, args.get_conns, rps_f, rps_d))
        put_total = args.ceiling_mb << 20
        rows.emit('kivstore', 'PUT ceiling through the front, 16 MiB bodies, %d curl conns' % args.ceiling_conns,
                  ceil_put, "nginx's own PUT", nginx_put, 'MB/s',
                  note='the bound of the checkpoint and DCP writers',
                  limit=netmodel.limit(put_total, put_total // (16 << 20), args.ceiling_conns, put_total / 1e6),
                  cpu=('GiB', per('ceil_put', ceil_gib), per('nginx_put', ceil_gib)))
        for size, rps_f, rps_d in small_gets:
            rows.emit('kivstore', '%d KiB GET ceiling through the front, %d conns' % (size >> 10, args.get_conns),
                      rps_f, 'the store direct', rps_d, 'req/s', note='the bound of the small-object readers',
                      limit=netmodel.limit(size, 1, args.get_conns),
                      cpu=('1000 requests', per('front %d' % size, kreq(rps_f)),
                           per('direct %d' % size, kreq(rps_d))))
        rows.emit('kivstore', 'listing page of 1000 of %d keys (median)' % args.keys, statistics.median(times),
                  'budget', 10.0, 'ms', higher_is_better=False, limit=netmodel.limit(0, 1, 1, 1000, seconds=True))
    finally:
        stop(procs)
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == '__main__':
    main()

#!/usr/bin/env python3
"""What TLS costs this client: the same reads over HTTPS and over HTTP, from one nginx that
serves the same files on a plain and a TLS port (the store's test CA, bench/benchlib.py).

Work:
  1. One large object (1 GiB; --quick 64 MiB) read whole: open_ro(type 0) + readinto one buffer.
  2. --objects objects of 64 KiB read through list_from_uris with prefetch.
For each, every run of both schemes (alternating), the wall time, and the process's CPU time
(user + system of all its threads, from getrusage) per GiB or per 1000 objects: the CPU figure
is this client's own cost, which the wall time on a shared machine hides behind the server's.
The server's CPU time (nginx's processes, from /proc) is shown beside it: on a machine whose
cores the client and the server share, the two together bound the rate.
The front's log gives the TLS handshakes of each run.

Usage: PYTHONPATH=<build>/src .venv-bench/bin/python bench/bench_tls.py [--quick] [--reps 3]
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from bench_kivstore import BUCKET, ENDPOINT, free_port  # noqa: E402
import benchlib  # noqa: E402
from benchlib import load  # noqa: E402
import netmodel  # noqa: E402
import rows  # noqa: E402

MiB = 1 << 20
KiB = 1 << 10
BIG_KEY = 'tls/big'
PREFIX = 'tls/small/'

NGINX = '''user root; worker_processes 1; daemon off; pid %(p)s/nginx.pid; error_log %(p)s/error.log;
events { worker_connections 1024; }
http { access_log off; sendfile on; tcp_nopush on; tcp_nodelay on; keepalive_requests 100000000;
  keepalive_timeout 300s; types { } default_type application/octet-stream;
  log_format handshakes "$connection $connection_requests $ssl_session_reused";
  server { listen %(host)s:%(http)d; server_name ~^(?<bucket>[a-z0-9-]+)\\.; root %(www)s/$bucket; location / { } }
  server { listen %(host)s:%(https)d ssl; server_name ~^(?<bucket>[a-z0-9-]+)\\.; root %(www)s/$bucket;
    ssl_certificate %(crt)s; ssl_certificate_key %(key)s; ssl_session_cache shared:TLS:10m;
    access_log %(p)s/tls.log handshakes; location / { } }
}
'''


def start_nginx(tmp):
    if shutil.which('nginx') is None and not os.path.exists('/usr/sbin/nginx'):
        raise SystemExit('nginx is missing: run tools/setup.sh (it installs tools/debian-packages.txt)')
    www = os.path.join(tmp, 'www')
    os.makedirs(os.path.join(www, BUCKET), exist_ok=True)
    crt, key = benchlib.tls_cert_files()
    ports = {'http': free_port(), 'https': free_port()}
    conf = os.path.join(tmp, 'nginx.conf')
    with open(conf, 'w') as f:
        f.write(netmodel.nginx_first_byte(NGINX % dict(ports, p=tmp, www=www, crt=crt, key=key, host=benchlib.HOST)))
    proc = subprocess.Popen(netmodel.server_cmd(['nginx', '-c', conf, '-p', tmp]), stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE)
    import socket
    for _ in range(250):
        if proc.poll() is not None:
            raise SystemExit('nginx failed: ' + proc.stderr.read().decode(errors='replace'))
        try:
            socket.create_connection((benchlib.HOST, ports['https']), timeout=0.1).close()
            return proc, ports, os.path.join(www, BUCKET)
        except OSError:
            time.sleep(0.02)
    raise SystemExit('nginx did not start')


class Side:
    """One scheme's runs of one work: wall seconds and CPU seconds of each, and handshakes."""

    def __init__(self, name, server_pid):
        self.name, self.wall, self.cpu, self.server, self.handshakes, self.error = name, [], [], [], None, None
        self.server_pid = server_pid

    def run(self, fn, hs, check=None):
        """Times fn() and takes its CPU; check() after it, outside both."""
        if self.error:
            return
        hs.take()
        w, c, sc = time.perf_counter(), benchlib.own_cpu(), benchlib.tree_cpu(self.server_pid)
        try:
            fn()
            wall, cpu, server = time.perf_counter() - w, benchlib.own_cpu() - c, benchlib.tree_cpu(self.server_pid) - sc
            if check:
                check()
        except (RuntimeError, AssertionError) as e:
            self.error = '%s: %s' % (type(e).__name__, e)
            print('  %s FAILED: %s' % (self.name, self.error), flush=True)
            return
        self.wall.append(wall)
        self.cpu.append(cpu)
        self.server.append(server)
        self.handshakes = benchlib.handshakes_add(self.handshakes, hs.take())

    def cpu_per(self, per):
        """(client, store, front) CPU seconds per unit, medians; nginx is the front, no store here."""
        if self.error or not self.cpu:
            return None
        return (statistics.median(c / per for c in self.cpu), None,
                statistics.median(c / per for c in self.server))


def report(title, sides, amount, unit, per, per_unit, goals=False):
    """Prints every run and the medians; emits the HTTPS row against the HTTP one."""
    print()
    print(title)
    for s in sides:
        if s.error:
            print('  %-6s FAILED: %s' % (s.name, s.error))
            continue
        rates = [amount / w for w in s.wall]
        costs = [c / per for c in s.cpu]
        server = [c / per for c in s.server]
        print('  %-6s %s: %s (median %.1f); CPU s %s: %s (median %.3f); server CPU s %s: %s (median %.3f)%s' % (
            s.name, unit, ' '.join('%.1f' % r for r in rates), statistics.median(rates), per_unit,
            ' '.join('%.3f' % c for c in costs), statistics.median(costs), per_unit,
            ' '.join('%.3f' % c for c in server), statistics.median(server),
            '; ' + benchlib.handshake_text(s.handshakes) if s.handshakes else ''))
    plain, tls = sides
    if plain.wall and tls.wall:
        rp = statistics.median(amount / w for w in plain.wall)
        rt = statistics.median(amount / w for w in tls.wall)
        cp = statistics.median(c / per for c in plain.cpu)
        ct = statistics.median(c / per for c in tls.cpu)
        print('  HTTPS / HTTP: %.2f of the rate, %.2fx the CPU (%+.3f CPU s %s)' % (rt / rp, ct / cp, ct - cp,
                                                                                    per_unit))
        sp = statistics.median(c / per for c in plain.server)
        st = statistics.median(c / per for c in tls.server)
        print('  server: %.2fx the CPU over HTTPS (%+.3f CPU s %s)' % (st / sp if sp else float('nan'), st - sp,
                                                                       per_unit))
        note = 'median of %d; CPU s %s HTTPS %.3f, HTTP %.3f (server %.3f, %.3f); %s' % (
            len(tls.wall), per_unit, ct, cp, st, sp, benchlib.handshake_text(tls.handshakes))
        # the case gets ", HTTPS" from rows.emit (use_tls is on); the peer is the same client over HTTP
        cpu = (per_unit.replace('per ', ''), tls.cpu_per(per), plain.cpu_per(per))
        rows.emit('tls', title, rt, 'ours over HTTP', rp, unit, note=note, cpu=cpu)
        rows.emit('tls', title + ', CPU s ' + per_unit, ct, 'ours over HTTP', cp, 'CPU s', higher_is_better=False,
                  cpu=cpu)
        if goals:
            benchlib.goal_row('tls', '%s, client CPU %s over HTTPS / over HTTP' % (title, per_unit), ct / cp, 1.3)
            # the rate over HTTPS this machine's cores allow both ends, over the rate over HTTP
            cap = (os.cpu_count() or 1) / (ct + st) * amount / per if ct + st else None
            benchlib.bounded_goal_row('tls', '%s, rate over HTTPS / over HTTP' % title, rt / rp, 0.85,
                                      cap / rp if cap else None, 'the CPU of both ends over HTTPS on these cores')


def boto_report(title, ours, boto, amount, per):
    """Our client over HTTPS beside boto3's get_object over HTTPS, CPU per GiB; the goal: ours at
    most 0.6x boto3's."""
    if boto.error or not boto.wall:
        print('  boto3 over HTTPS FAILED: %s' % (boto.error or 'no run'))
    else:
        print('  boto3 get_object over HTTPS: MB/s %s; CPU s per GiB %s; server CPU s per GiB %s' % (
            ' '.join('%.1f' % (amount / w) for w in boto.wall), ' '.join('%.3f' % (c / per) for c in boto.cpu),
            ' '.join('%.3f' % (c / per) for c in boto.server)))
    rate = (lambda side: statistics.median(amount / w for w in side.wall) if side.wall and not side.error else None)
    o, b = ours.cpu_per(per), boto.cpu_per(per)
    # the case gets ", HTTPS" from rows.emit (use_tls is on)
    rows.emit('tls', title + ', ours beside boto3 get_object', rate(ours), 'boto3 get_object', rate(boto), 'MB/s',
              note='median of %d' % len(ours.wall), cpu=('GiB', o, b))
    benchlib.goal_row('tls', '%s over HTTPS, client CPU per GiB, ours / boto3\'s' % title,
                      benchlib.cpu_ratio(o, b), 0.6)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument('--quick', action='store_true', help='64 MiB and 1000 objects, one repetition')
    ap.add_argument('--size-mb', type=int, default=None, help='the large object (default 1024, quick 64)')
    ap.add_argument('--objects', type=int, default=None, help='64 KiB objects (default 5000, quick 1000)')
    ap.add_argument('--reps', type=int, default=None, help='runs of each scheme (default 3, quick 1)')
    ap.add_argument('--concurrency', type=int, default=16, help='prefetchConcurrency of the small objects')
    args = ap.parse_args()
    size = (args.size_mb or (64 if args.quick else 1024)) * MiB
    count = args.objects or (1000 if args.quick else 5000)
    reps = args.reps or (1 if args.quick else 3)
    benchlib.use_tls(True)  # the CA for the HTTPS side; the plain side ignores it
    benchlib.under_vhosts()
    import kiv_connector as kc
    load0 = load()
    tmp = tempfile.mkdtemp(prefix='bench-tls-')
    proc = None
    try:
        proc, ports, www = start_nginx(tmp)
        hs = benchlib.Handshakes(os.path.join(tmp, 'tls.log'))
        blob = os.urandom(size)
        write_file(os.path.join(www, BIG_KEY), blob)
        pool = os.urandom(64 * KiB + 16 * count)
        keys = ['%s%05d' % (PREFIX, i) for i in range(count)]
        want = {}
        for i, k in enumerate(keys):
            body = pool[16 * i:16 * i + 64 * KiB]
            write_file(os.path.join(www, k), body)
            want[k] = zlib.crc32(body)
        cred = benchlib.write_cred(tmp)
        datasets = {}
        for scheme, port in (('http', ports['http']), ('https', ports['https'])):
            cfg = benchlib.write_config(os.path.join(tmp, scheme + '.json'), os.path.join(tmp, 'log-' + scheme),
                                        audit=False, datasetConfig={'prefetchConcurrency': args.concurrency})
            datasets[scheme] = kc.new_kiv_dataset('%s://%s:%d' % (scheme, ENDPOINT, port), cred_path=cred,
                                                  config_path=cfg)
        buf = bytearray(size)

        def big(ds):
            def run():
                buf[:16] = b'\0' * 16
                o = ds.open_ro(BUCKET, BIG_KEY, size, 0)
                n = o.readinto(buf)
                o.close()
                assert n == size, '%d of %d bytes read' % (n, size)
            return run

        def big_check():
            assert buf == blob, 'wrong bytes read'

        def small(ds):
            def run():
                uris = [kc.new_data_object('kiv://%s/%s' % (BUCKET, k)) for k in keys]
                got = 0
                for o in ds.list_from_uris(uris, True, False):
                    data = o.read()
                    key = o.key.split('/', 2)[2]
                    assert want.get(key) == zlib.crc32(data), 'wrong bytes of %s' % key
                    got += 1
                assert got == count, '%d of %d objects' % (got, count)
            return run

        s3 = benchlib.boto_client(ports['https'])
        got = []

        def boto_big():
            got[:] = [s3.get_object(Bucket=BUCKET, Key=BIG_KEY)['Body'].read()]

        def boto_check():
            assert got.pop() == blob, 'boto3: wrong bytes read'

        big_sides = [Side('HTTP', proc.pid), Side('HTTPS', proc.pid)]
        boto_side = Side('boto3 HTTPS', proc.pid)
        small_sides = [Side('HTTP', proc.pid), Side('HTTPS', proc.pid)]
        for rep in range(reps):
            print('repetition %d of %d (load %s)' % (rep + 1, reps, load()), flush=True)
            order = [('http', 0), ('https', 1)] if rep % 2 == 0 else [('https', 1), ('http', 0)]
            for scheme, i in order:
                big_sides[i].run(big(datasets[scheme]), hs, big_check)
            boto_side.run(boto_big, hs, boto_check)
            for scheme, i in order:
                small_sides[i].run(small(datasets[scheme]), hs)
        print()
        print('this client over HTTPS beside HTTP, one nginx (1 worker) serving both from disk; %s; load before %s, '
              'after %s' % (netmodel.describe(), load0, load()))
        report('%d MiB read (readinto)' % (size >> 20), big_sides, size / 1e6, 'MB/s', size / float(1 << 30),
               'per GiB', goals=True)
        boto_report('%d MiB read' % (size >> 20), big_sides[1], boto_side, size / 1e6, size / float(1 << 30))
        report('%d x 64 KiB objects (list_from_uris, prefetch %d)' % (count, args.concurrency), small_sides, count,
               'objects/s', count / 1000.0, 'per 1000 objects')
        for scheme in datasets:
            warn, err = benchlib.log_counts(os.path.join(tmp, 'log-' + scheme))
            print('connector log (%s): %d WARN, %d ERROR lines' % (scheme, warn, err))
    finally:
        if proc:
            proc.terminate()
            proc.wait()
        shutil.rmtree(tmp, ignore_errors=True)


def write_file(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, 'wb') as f:
        f.write(data)


if __name__ == '__main__':
    main()

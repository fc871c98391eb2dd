#!/usr/bin/env python3
"""Listing a prefix of a million keys: DataSet.list in fast mode (the key space split over many
requests in flight) beside the plain page-by-page DataSet.list and beside boto3's
list_objects_v2 paginator, all over the same keys of one local store.

Two key sets, each under its own prefix: sequential numbers ("list/000000000" ...) and
content-hash names (32 hex digits, "hash/<md5 of the index>"), as data sets named by their
content have. The split of the fast mode cuts the rest of a range after each page at points
read from that page's spread of keys (the midpoint when it shows none), so how many requests
it needs depends on the key shape; the benchmark prints, for each set, the rounds of requests
that split needs when every request takes the same time (a simulation of its rule over the
same keys): the plain listing's pages over those rounds bound what fast mode can gain over it
at that concurrency, whatever the speed of client and store.

The store answers every listing page after an added latency (its control-port setting
list_page_delay_ms, 20 ms by default here; none on a modelled network, whose first-byte delay
stands in for it), standing in for a remote service; without it a
page costs what the store's own Python spends on it. The keys are index-only (listed with
size 1, not readable), so that filling a million of them takes seconds.

The store is one Python process: its own time per page bounds every lister. The benchmark
therefore also shows that ceiling: every page fetched by raw signed GETs on 16 (64)
connections with each page's start known beforehand, bodies read but not parsed.

Each figure is keys per second over a whole listing (every key counted, the count checked),
shown as min / median / max over the repetitions, with the ratio of medians to the plain
listing and to boto3. All runs share the machine's cores with the store process.

Usage: .venv/bin/python bench/bench_list.py [--keys 1000000] [--delay-ms 20] [--reps 3]
       [--boto-reps 1] [--workers 2] [--sets numeric,hex]
       (the module must be importable: PYTHONPATH=<build>/src)
"""

import argparse
import bisect
import collections
import hashlib
import os
import statistics
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
sys.path.insert(0, HERE)
from bench_kivstore import BUCKET, KEY_ID, SECRET, Conn, signed_headers  # noqa: E402
import benchlib  # noqa: E402
from benchlib import REGION, control, load, log_counts  # noqa: E402
import netmodel  # noqa: E402
import rows  # noqa: E402

# name, prefix, what the names are
KEY_SETS = [('numeric', 'list/', 'sequential numbers'), ('hex', 'hash/', 'content hashes, 32 hex digits')]


def key_names(kind, n):
    """The names under the prefix, sorted."""
    if kind == 'numeric':
        return ['%09d' % i for i in range(n)]
    return sorted(hashlib.md5(b'%d' % i).hexdigest() for i in range(n))


def fill(cport, prefix, kind, names):
    if kind == 'numeric':  # the store makes these itself
        return control(cport, 'POST', '/index-keys', {'bucket': BUCKET, 'prefix': prefix, 'count': len(names),
                                                      'size': 1})['added']
    added = 0
    for i in range(0, len(names), 100000):
        added += control(cport, 'POST', '/index-keys', {'bucket': BUCKET, 'keys': [prefix + k for k in
                                                                                 names[i:i + 100000]],
                                                        'size': 1})['added']
    return added


def midpoint(low, high):
    """The fast lister's split point over code points (high '' has no bound)."""
    if high and low >= high:
        return ''
    cps = [ord(c) for c in low + high]
    lo, hi = min([32] + cps), max([126] + cps)
    out = []
    for j in range(len(low) + len(high) + 2):
        a = ord(low[j]) if j < len(low) else lo
        b = ord(high[j]) if high and j < len(high) else hi
        if b - a > 1:
            return ''.join(out) + chr(a + (b - a) // 2)
        out.append(chr(a))
    return ''.join(out)


def cuts(page, high, count):
    """The fast lister's cut points after a page (None: the page shows no spread, the midpoint
    decides): keys read as numbers over the characters the page holds, one page's spread apart."""
    first, last = page[0], page[-1]
    if len(page) < 2 or first >= last:
        return None
    common = len(os.path.commonprefix([first, last]))
    start0 = max(0, common - 8)
    abc = sorted({c for k in page for c in k[start0:]})
    base = len(abc)
    if base < 2:
        return None
    carry, room = 0, 1
    while room < 4 * count and carry < common - start0:
        room *= base
        carry += 1
    start = common - carry
    n, limit = 0, 1
    while limit * base <= 1 << 62:
        limit *= base
        n += 1
    if n <= carry:
        return None
    rank = {c: i for i, c in enumerate(abc)}

    def value(s):
        v = 0
        for j in range(n):
            v = v * base + (rank.get(s[start + j], 0) if start + j < len(s) else 0)
        return v

    lo, hi = value(first), value(last)
    if hi <= lo:
        return None
    spare = 100  # per mille of a page: twice what the page's tenths stray from even
    if len(page) > 20:
        steps, prev, off = len(page) - 1, lo, 0
        for i in range(1, 11):
            at = steps * i // 10
            v = value(page[at])
            even = (hi - lo) * (at - steps * (i - 1) // 10) // steps
            off += abs(v - prev - even)
            prev = v
        spare = min(100, max(20, off * 2000 // (hi - lo)))
    step = (hi - lo) * (1000 - spare) // 1000
    if not step:
        return None
    out, prev = [], last
    for i in range(1, count + 1):
        v = hi + step * i
        if v >= limit:
            break
        digits = []
        for _ in range(n):
            v, d = divmod(v, base)
            digits.append(abc[d])
        cut = first[:start] + ''.join(reversed(digits))
        if cut <= prev:
            continue
        if high and cut >= high:
            break
        out.append(cut)
        prev = cut
    return out


def split_rounds(names, workers, page=1000):
    """(rounds, requests) of the fast lister's split over the sorted names when every request
    takes one round: a range's first page is asked for the round after it was split off."""
    ranges = collections.deque([('', '')])
    busy = []  # [low, high, index of the next name]
    rounds = requests = 0
    n = len(names)
    while ranges or busy:
        while ranges and len(busy) < workers:
            low, high = ranges.popleft()
            busy.append([low, high, bisect.bisect_right(names, low) if low else 0])
        rounds += 1
        still = []
        for w in busy:
            requests += 1
            low, high, pos = w
            got = names[pos:pos + page]
            nxt = pos + len(got)
            if nxt >= n:
                continue  # no continuation token: the range is done
            last = max(got[-1], low)
            if high and last >= high:
                continue
            mine = [k for k in got if not high or k <= high]
            found = cuts(mine, high, max(1, workers - 1 - len(ranges))) if mine else None
            if found:
                ranges.appendleft((found[-1], high))
                ranges.extend(zip(found, found[1:]))
                w[1] = found[0]
            elif found is None:
                mid = midpoint(last, high)
                if mid and mid > last and (not high or mid < high):
                    ranges.append((mid, high))
                    w[1] = mid
            w[2] = nxt
            still.append(w)
        busy = still
    return rounds, requests


def make_dataset(tmp, port, name, ds_config):
    import kiv_connector as kc
    cred = benchlib.write_cred(tmp)
    log = os.path.join(tmp, 'log-' + name)
    cfg = benchlib.write_config(os.path.join(tmp, name + '.json'), log, datasetConfig=ds_config)
    return kc.new_kiv_dataset(benchlib.kiv_endpoint(port), cred_path=cred, config_path=cfg), log


def boto_client(port):
    import boto3
    from botocore.config import Config
    return boto3.client('s3', endpoint_url=benchlib.url(port), region_name=REGION, verify=benchlib.tls() or None,
                        aws_access_key_id=KEY_ID, aws_secret_access_key=SECRET,
                        config=Config(s3={'addressing_style': 'path'}))


def count_kiv(ds, prefix):
    n = 0
    for _ in ds.list(BUCKET, prefix):
        n += 1
    return n


def count_boto(s3, prefix):
    n = 0
    for page in s3.get_paginator('list_objects_v2').paginate(Bucket=BUCKET, Prefix=prefix,
                                                             PaginationConfig={'PageSize': 1000}):
        n += len(page.get('Contents', []))
    return n


def ceiling(port, prefix, names, conns):
    """The store's own limit: every page of the listing fetched by raw signed GETs on conns
    keep-alive connections, each page's start known beforehand (no listing can split better),
    bodies read but not parsed. Returns keys/s and the median server time of a page in ms."""
    keys = len(names)
    pages = (keys + 999) // 1000
    nxt = iter(range(pages))
    lock = threading.Lock()
    server, errors, sizes = [], [], []

    def run():
        c = Conn(port)
        try:
            while True:
                with lock:
                    i = next(nxt, None)
                if i is None:
                    return
                q = [('list-type', '2'), ('max-keys', '1000'), ('prefix', prefix.replace('/', '%2F'))]
                if i:
                    q.append(('start-after', (prefix + names[i * 1000 - 1]).replace('/', '%2F')))
                status, length, _, st = c.request('GET', '/?' + '&'.join('%s=%s' % kv for kv in q),
                                                  signed_headers('GET', '', port, q))
                with lock:
                    if status != 200:
                        errors.append(status)
                    server.append(st or 0)
                    sizes.append(length)
        finally:
            c.close()

    t = time.perf_counter()
    threads = [threading.Thread(target=run) for _ in range(conns)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    dt = time.perf_counter() - t
    if errors:
        raise RuntimeError('ceiling run: %d pages failed, e.g. status %d' % (len(errors), errors[0]))
    print('  ceiling pages: %d, body bytes min %d, median %d' % (len(sizes), min(sizes), statistics.median(sizes)))
    return keys / dt, statistics.median(server)


class Figure:
    def __init__(self, name):
        self.name = name
        self.rates = []
        self.error = None
        self.cpu, self.work = [], []  # (client, store, front) CPU seconds and millions of keys of each run

    def measure(self, fn, expected):
        t, mark = time.perf_counter(), benchlib.cpu_now()
        try:
            n = fn()
        except Exception as e:  # a failed run marks the figure, the others go on
            self.error = '%s: %s' % (type(e).__name__, e)
            return
        dt, cpu = time.perf_counter() - t, benchlib.cpu_since(mark)
        if n != expected:
            self.error = 'listed %d of %d keys' % (n, expected)
        self.rates.append(n / dt)
        self.cpu.append(cpu)
        self.work.append(n / 1e6)
        print('  %-34s %9.1f s  %10.0f keys/s  (CPU s client %.1f, store %.1f)' % (self.name, dt, n / dt, cpu[0],
                                                                                 cpu[1] or 0.0), flush=True)

    def median(self):
        return statistics.median(self.rates) if self.rates and not self.error else None

    def cpu_per(self):
        return None if self.error else benchlib.cpu_per(self.cpu, self.work)

    def row(self, plain, boto):
        if self.error or not self.rates:
            return '%-34s %s' % (self.name, 'FAILED: ' + (self.error or 'no run'))
        m = self.median()
        r = lambda base: '%8.2f' % (m / base) if base else '%8s' % '-'
        return '%-34s %10.0f %10.0f %10.0f %s %s' % (self.name, min(self.rates), m, max(self.rates),
                                                    r(plain), r(boto))


def list_requests(cport, fn):
    """Runs fn(); returns its result and the listing requests the store received meanwhile."""
    control(cport, 'DELETE', '/counters', {})
    out = fn()
    return out, control(cport, 'GET', '/counters', None).get('ListObjectsV2', 0)


def run_set(args, tmp, port, cport, s3, kind, prefix, what):
    names = key_names(kind, args.keys)
    t = time.perf_counter()
    added = fill(cport, prefix, kind, names)
    assert added == args.keys, added
    print('%s keys (%s) under %r: filled %d index-only keys in %.1f s' % (kind, what, prefix, added,
                                                                         time.perf_counter() - t), flush=True)
    bound = {}
    for w in (16, 64):
        rounds, requests = split_rounds(names, w)
        bound[w] = (rounds, requests)
    pages = (args.keys + 999) // 1000

    plain_ds, _ = make_dataset(tmp, port, kind + '-plain', {})
    fast = []
    for lcon in (16, 64):
        ds, log = make_dataset(tmp, port, '%s-fast%d' % (kind, lcon), {'enableFastList': True,
                                                                      'listConcurrency': lcon,
                                                                      'listWorker': args.workers})
        fast.append((Figure('fast, listConcurrency %d' % lcon), ds, log, lcon, []))
    plain, boto = Figure('plain DataSet.list'), Figure('boto3 list_objects_v2 paginator')
    ceil = {16: Figure('store ceiling, 16 connections'), 64: Figure('store ceiling, 64 connections')}
    page_ms = []
    for rep in range(args.reps):
        print('%s, repetition %d of %d (load %s)' % (kind, rep + 1, args.reps, load()), flush=True)
        for fig, ds, _, _, calls in fast:
            def run():
                n, requests = list_requests(cport, lambda: count_kiv(ds, prefix))
                calls.append(requests)
                return n
            fig.measure(run, args.keys)
        plain.measure(lambda: count_kiv(plain_ds, prefix), args.keys)
        if rep < args.boto_reps:
            boto.measure(lambda: count_boto(s3, prefix), args.keys)
        for conns, fig in ceil.items():
            rate, ms = ceiling(port, prefix, names, conns)
            fig.rates.append(rate)
            page_ms.append(ms)
            print('  %-34s %9.1f s  %10.0f keys/s' % (fig.name, args.keys / rate, rate), flush=True)

    print()
    print('%s keys (%s): listing %d keys, %d ms added per page, listWorker %d, %d repetitions; load now: %s'
          % (kind, what, args.keys, args.delay_ms, args.workers, args.reps, load()))
    print('%-34s %10s %10s %10s %8s %8s' % ('keys/s', 'min', 'median', 'max', '/plain', '/boto3'))
    pm, bm = plain.median(), boto.median()
    for fig in [plain, boto] + [f[0] for f in fast] + list(ceil.values()):
        print(fig.row(pm, bm))
    for fig, _, _, lcon, calls in fast:
        rounds, requests = bound[lcon]
        print('%s: %s listing requests per run (the plain listing: %d pages); the split at equal request '
              'times: %d requests in %d rounds, so at most %.2fx the plain listing'
              % (fig.name, '/'.join(str(c) for c in calls), pages, requests, rounds, pages / rounds))
    label = '%d %s keys' % (args.keys, kind)
    # the modelled network: every page's wait (its bytes not counted), one after another for the
    # plain listing, listConcurrency of them at once for the fast one
    limits = {id(plain): netmodel.limit(0, 0, 1, args.keys, serial=pages)}
    for fig, _, _, lcon, _ in fast:
        limits[id(fig)] = netmodel.limit(0, pages, lcon, args.keys)
    for fig in [plain] + [f[0] for f in fast]:
        rows.emit('list', '%s, %s' % (label, fig.name), fig.median(), 'boto3 paginator', bm, 'keys/s',
                  note=('failed: ' + fig.error) if fig.error else 'median of %d' % len(fig.rates),
                  limit=limits[id(fig)], cpu=('million keys', fig.cpu_per(), boto.cpu_per()))
    for fig, _, _, conns, _ in fast:
        rows.emit('list', '%s, %s' % (label, fig.name), fig.median(), 'store ceiling %d conns' % conns,
                  ceil[conns].median(), 'keys/s', limit=limits[id(fig)], cpu=('million keys', fig.cpu_per(), None))
    print('CPU s per million keys, client+store, each run: %s' % '; '.join(
        '%s %s' % (fig.name, benchlib.cpu_text(fig.cpu, fig.work)) for fig in [plain, boto] + [f[0] for f in fast]))
    fig16 = fast[0][0]
    benchlib.goal_row('list', '%s, %s, client CPU per million keys, ours / boto3 paginator' % (label, fig16.name),
                      benchlib.cpu_ratio(fig16.cpu_per(), boto.cpu_per()), 0.2)
    print('store time per listing page (its own figure, the added %d ms included), median of the ceiling '
          'runs: %s ms' % (args.delay_ms, statistics.median(page_ms)))
    for fig, _, _, conns, _ in fast:
        if fig.median() and ceil[conns].median():
            print('%s: %.2f of the store ceiling at %d connections' % (fig.name, fig.median() / ceil[conns].median(),
                                                                     conns))
    # the connector logs to the directory of the last dataset made, for all of them
    warn, err = log_counts(fast[-1][2])
    print('connector log (every run of the key set): %d WARN, %d ERROR lines' % (warn, err))
    goal = fast[0][0].median()
    if goal and pm:
        print('goal, %s keys: fast at listConcurrency 16 >= 10x plain: %.2fx, %s (the split alone allows %.2fx)'
              % (kind, goal / pm, 'met' if goal / pm >= 10 else 'NOT met', pages / bound[16][0]))
    print()


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument('--keys', type=int, default=1000000)
    ap.add_argument('--delay-ms', type=int, default=None,
                    help="the store's added latency per listing page (default 20, none on a modelled network: "
                    "its first-byte delay stands in for it)")
    ap.add_argument('--reps', type=int, default=3)
    ap.add_argument('--boto-reps', type=int, default=1, help='repetitions of the (slow) boto3 run')
    ap.add_argument('--workers', type=int, default=2, help='listWorker (threads) of the fast runs')
    ap.add_argument('--sets', default=','.join(k for k, _, _ in KEY_SETS), help='key sets to list')
    ap.add_argument('--keep', action='store_true', help='keep the temporary directory (logs) at the end')
    benchlib.add_tls_option(ap)
    benchlib.add_dialect_option(ap)
    args = ap.parse_args()
    benchlib.use_tls(args.tls)
    benchlib.use_dialect(args.dialect)
    if args.delay_ms is None:
        args.delay_ms = 0 if netmodel.net() == 'cloud' else 20
    sets = [ks for ks in KEY_SETS if ks[0] in args.sets.split(',')]
    benchlib.under_vhosts()
    print('load before: %s' % load(), flush=True)
    with benchlib.store_and_front('bench-list-', args.keep, front=False) as (tmp, info, _, _):
        # no front here: over HTTPS the store's own TLS port
        port, cport = info['https_port' if benchlib.tls() else 'http_port'], info['control_port']
        control(cport, 'PUT', '/settings', {'list_page_delay_ms': args.delay_ms})
        s3 = boto_client(port)
        for kind, prefix, what in sets:
            run_set(args, tmp, port, cport, s3, kind, prefix, what)


if __name__ == '__main__':
    main()

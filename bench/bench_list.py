#!/usr/bin/env python3
"""Listing a prefix of a million keys: DataSet.list in fast mode (the key space split over many
requests in flight) beside the plain page-by-page DataSet.list and beside boto3's
list_objects_v2 paginator, all over the same keys of one local store.

The store answers every listing page after an added latency (its control-port setting
list_page_delay_ms, 20 ms by default here), standing in for a remote service; without it a
page costs what the store's own Python spends on it. The keys are index-only (listed with
size 1, not readable), so that filling a million of them takes seconds.

The store is one Python process: its own time per page bounds every lister. The benchmark
therefore also shows that ceiling: every page fetched by raw signed GETs on 16 (64)
connections with each page's start known beforehand, bodies read but not parsed.

Each figure is keys per second over a whole listing (every key counted, the count checked),
shown as min / median / max over the repetitions, with the ratio of medians to the plain
listing and to boto3. All runs share the machine's cores with the store process.

Usage: .venv/bin/python bench/bench_list.py [--keys 1000000] [--delay-ms 20] [--reps 3]
       [--boto-reps 1] [--workers 2]   (the module must be importable: PYTHONPATH=<build>/src)
"""

import argparse
import os
import resource
import statistics
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
sys.path.insert(0, HERE)
from bench_kivstore import BUCKET, ENDPOINT, KEY_ID, SECRET, Conn, signed_headers  # noqa: E402
import benchlib  # noqa: E402
from benchlib import REGION, control, load, log_counts  # noqa: E402
import rows  # noqa: E402

PREFIX = 'list/'


def make_dataset(tmp, port, name, ds_config):
    import kiv_connector as kc
    cred = benchlib.write_cred(tmp)
    log = os.path.join(tmp, 'log-' + name)
    cfg = benchlib.write_config(os.path.join(tmp, name + '.json'), log, datasetConfig=ds_config)
    return kc.new_kiv_dataset('%s:%d' % (ENDPOINT, port), cred_path=cred, config_path=cfg), log


def boto_client(port):
    import boto3
    from botocore.config import Config
    return boto3.client('s3', endpoint_url='http://127.0.0.1:%d' % port, region_name=REGION,
                        aws_access_key_id=KEY_ID, aws_secret_access_key=SECRET,
                        config=Config(s3={'addressing_style': 'path'}))


def count_kiv(ds):
    n = 0
    for _ in ds.list(BUCKET, PREFIX):
        n += 1
    return n


def count_boto(s3):
    n = 0
    for page in s3.get_paginator('list_objects_v2').paginate(Bucket=BUCKET, Prefix=PREFIX,
                                                             PaginationConfig={'PageSize': 1000}):
        n += len(page.get('Contents', []))
    return n


def ceiling(port, keys, conns):
    """The store's own limit: every page of the listing fetched by raw signed GETs on conns
    keep-alive connections, each page's start known beforehand (no listing can split better),
    bodies read but not parsed. Returns keys/s and the median server time of a page in ms."""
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
                q = [('list-type', '2'), ('max-keys', '1000'), ('prefix', PREFIX.replace('/', '%2F'))]
                if i:
                    q.append(('start-after', (PREFIX + '%09d' % (i * 1000 - 1)).replace('/', '%2F')))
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


def cpu_seconds():
    """User and system time of this process, every thread (the connector's included)."""
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime


class Figure:
    def __init__(self, name):
        self.name = name
        self.rates = []
        self.error = None

    def measure(self, fn, expected):
        t, cpu = time.perf_counter(), cpu_seconds()
        try:
            n = fn()
        except Exception as e:  # a failed run marks the figure, the others go on
            self.error = '%s: %s' % (type(e).__name__, e)
            return
        dt, cpu = time.perf_counter() - t, cpu_seconds() - cpu
        if n != expected:
            self.error = 'listed %d of %d keys' % (n, expected)
        self.rates.append(n / dt)
        print('  %-34s %9.1f s  %10.0f keys/s  (client process CPU %.1f s)' % (self.name, dt, n / dt, cpu),
              flush=True)

    def median(self):
        return statistics.median(self.rates) if self.rates and not self.error else None

    def row(self, plain, boto):
        if self.error or not self.rates:
            return '%-34s %s' % (self.name, 'FAILED: ' + (self.error or 'no run'))
        m = self.median()
        r = lambda base: '%8.2f' % (m / base) if base else '%8s' % '-'
        return '%-34s %10.0f %10.0f %10.0f %s %s' % (self.name, min(self.rates), m, max(self.rates),
                                                    r(plain), r(boto))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument('--keys', type=int, default=1000000)
    ap.add_argument('--delay-ms', type=int, default=20, help="the store's added latency per listing page")
    ap.add_argument('--reps', type=int, default=3)
    ap.add_argument('--boto-reps', type=int, default=1, help='repetitions of the (slow) boto3 run')
    ap.add_argument('--workers', type=int, default=2, help='listWorker (threads) of the fast runs')
    ap.add_argument('--keep', action='store_true', help='keep the temporary directory (logs) at the end')
    args = ap.parse_args()
    benchlib.under_vhosts()
    load0 = load()
    with benchlib.store_and_front('bench-list-', args.keep, front=False) as (tmp, info, _, _):
        port, cport = info['http_port'], info['control_port']
        t = time.perf_counter()
        added = control(cport, 'POST', '/index-keys', {'bucket': BUCKET, 'prefix': PREFIX, 'count': args.keys,
                                                       'size': 1})['added']
        assert added == args.keys, added
        print('filled %d index-only keys in %.1f s' % (added, time.perf_counter() - t), flush=True)
        control(cport, 'PUT', '/settings', {'list_page_delay_ms': args.delay_ms})

        plain_ds, plain_log = make_dataset(tmp, port, 'plain', {})
        fast = []
        for lcon in (16, 64):
            ds, log = make_dataset(tmp, port, 'fast%d' % lcon, {'enableFastList': True, 'listConcurrency': lcon,
                                                                'listWorker': args.workers})
            fast.append((Figure('fast, listConcurrency %d' % lcon), ds, log))
        s3 = boto_client(port)
        plain, boto = Figure('plain DataSet.list'), Figure('boto3 list_objects_v2 paginator')
        ceil = {16: Figure('store ceiling, 16 connections'), 64: Figure('store ceiling, 64 connections')}
        page_ms = []
        for rep in range(args.reps):
            print('repetition %d of %d' % (rep + 1, args.reps), flush=True)
            for fig, ds, _ in fast:
                fig.measure(lambda: count_kiv(ds), args.keys)
            plain.measure(lambda: count_kiv(plain_ds), args.keys)
            if rep < args.boto_reps:
                boto.measure(lambda: count_boto(s3), args.keys)
            for conns, fig in ceil.items():
                rate, ms = ceiling(port, args.keys, conns)
                fig.rates.append(rate)
                page_ms.append(ms)
                print('  %-34s %9.1f s  %10.0f keys/s' % (fig.name, args.keys / rate, rate), flush=True)

        print()
        print('listing %d keys, %d ms added per page, listWorker %d, %d repetitions; load before: %s, after: %s'
              % (args.keys, args.delay_ms, args.workers, args.reps, load0, load()))
        print('%-34s %10s %10s %10s %8s %8s' % ('keys/s', 'min', 'median', 'max', '/plain', '/boto3'))
        pm, bm = plain.median(), boto.median()
        for fig in [plain, boto] + [f for f, _, _ in fast] + list(ceil.values()):
            print(fig.row(pm, bm))
        for fig in [plain] + [f for f, _, _ in fast]:
            rows.emit('list', '%d keys, %s' % (args.keys, fig.name), fig.median(), 'boto3 paginator', bm, 'keys/s',
                      note=('failed: ' + fig.error) if fig.error else 'median of %d' % len(fig.rates))
        for (fig, _, _), conns in zip(fast, (16, 64)):
            rows.emit('list', '%d keys, %s' % (args.keys, fig.name), fig.median(), 'store ceiling %d conns' % conns,
                      ceil[conns].median(), 'keys/s')
        print('store time per listing page (its own figure, the added %d ms included), median of the ceiling '
              'runs: %s ms' % (args.delay_ms, statistics.median(page_ms)))
        for (fig, _, _), conns in zip(fast, (16, 64)):
            if fig.median() and ceil[conns].median():
                print('%s: %.2f of the store ceiling at %d connections' % (fig.name, fig.median() / ceil[conns].median(),
                                                                         conns))
        for name, log in [('plain', plain_log)] + [(f.name, lg) for f, _, lg in fast]:
            warn, err = log_counts(log)
            print('connector log, %s: %d WARN, %d ERROR lines' % (name, warn, err))
        goal = fast[0][0].median()
        if goal and pm:
            print('goal: fast at listConcurrency 16 >= 10x plain: %.2fx, %s' % (goal / pm,
                                                                         'met' if goal / pm >= 10 else 'NOT met'))


if __name__ == '__main__':
    main()

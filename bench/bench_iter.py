#!/usr/bin/env python3
"""Prefetching iterators beside what a user would do instead, against one local store front.

1. Small objects: --objects objects of --size-kib KiB named explicitly, every one read whole
   and checked (length, CRC-32):
     kiv_connector list_from_uris(prefetch=True) over the keys (one process);
     boto3 get_object().read() in a thread pool of 16 and of 32 threads;
     s3torchconnector S3MapDataset.from_objects(S3ClientConfig(force_path_style=True)), read
       item by item in a loop;
     the server's ceiling: wrk with 16 connections over the same keys (GET/s).
2. A tar shard of --samples webdataset-style samples (a .jpg of 1 to 2 x --jpg-kib KiB and a
   .cls each, written by tarfile, with the index this system generates), every sample checked:
     kiv_connector list_from_tar(prefetch=True) over the whole shard, members grouped into
       samples by name;
     webdataset.WebDataset over the same stored shard, streamed with curl ("pipe:" URL).
   Figure: samples per second.

The store (tools/kivstore) sits behind nginx as in bench/bench_client.py: GET and HEAD are
answered from a copy of the objects on disk. Each side runs --reps times, the sides in turn
starting one further each repetition; figures are min / median / max, ratios of medians, and
every run is printed with the load average at its start.

Usage: PYTHONPATH=<build>/src .venv-bench/bin/python bench/bench_iter.py [--quick]
       [--objects 20000] [--size-kib 64] [--samples 10000] [--jpg-kib 8] [--reps 3] [--only small,tar]
"""

import argparse
import concurrent.futures
import os
import statistics
import sys
import time
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
sys.path.insert(0, HERE)
from bench_client import boto_client, wrk  # noqa: E402
from bench_kivstore import BUCKET, KEY_ID, SECRET  # noqa: E402
import bench_torch_data  # noqa: E402
from bench_torch_data import Shards, sample_summary  # noqa: E402
import benchlib  # noqa: E402
import netmodel  # noqa: E402
from benchlib import REGION, load  # noqa: E402
import rows  # noqa: E402

KiB = 1 << 10
PREFIX = 'iter/'  # bench/client/keys.lua names keys <prefix>%05d


class Objects:
    """Object i is a window of one random pool, so every object differs."""

    def __init__(self, count, size):
        if count > 100000:
            raise SystemExit('at most 100000 objects (five-digit key numbers)')
        self.count, self.size = count, size
        self.pool = os.urandom(size + 16 * count)
        self.want = {}

    def key(self, i):
        return '%s%05d' % (PREFIX, i)

    def fill(self, www):
        os.makedirs(os.path.join(www, PREFIX), exist_ok=True)
        for i in range(self.count):
            body = self.pool[16 * i:16 * i + self.size]
            with open(os.path.join(www, self.key(i)), 'wb') as f:
                f.write(body)
            self.want[self.key(i)] = (len(body), zlib.crc32(body))

    def check(self, items):
        if len(items) != self.count:
            raise AssertionError('%d of %d objects delivered' % (len(items), self.count))
        for i, (key, n, crc) in enumerate(items):
            if key != self.key(i) or self.want[key] != (n, crc):
                raise AssertionError('item %d: %s is not object %s' % (i, key, self.key(i)))


class Figure(bench_torch_data.Figure):
    """One side's runs, each printed with the load average at its start."""

    def __init__(self, name, check):
        super().__init__(name, 1, check)

    def run(self, fn, count):
        print('  (load %s)' % load(), flush=True)
        super().run(fn, count)

    def line(self):
        return super().line() + ('   runs ' + ' '.join('%.0f' % r for r in self.rates) if self.rates else '')


def compare(bench, case, ours, peer, peer_name, unit, goal, limit=None):
    om, pm = ours.median(), peer.median()
    if om and pm:
        print(benchlib.goal_line('%s / %s' % (ours.name, peer.name), om / pm, goal))
    note = benchlib.pair_note(ours, peer, benchlib.runs_text(ours, peer), 'goal %gx' % goal)
    rows.emit(bench, case, om, peer_name, pm, unit, note=note, limit=limit,
              cpu=benchlib.cpu_pair('1000 ' + unit.split('/')[0], ours, peer))


def make_dataset(tmp, port, concurrency):
    import kiv_connector as kc
    cred = benchlib.write_cred(tmp)
    log = os.path.join(tmp, 'log')
    config = benchlib.write_config(os.path.join(tmp, 'config.json'), log, audit=False,
                                   datasetConfig={'prefetchConcurrency': concurrency})
    return kc.new_kiv_dataset(benchlib.kiv_endpoint(port), cred_path=cred, config_path=config), log


def small_objects(args, port, www, ds):
    import kiv_connector as kc
    objects = Objects(args.objects, args.size_kib * KiB)
    t = time.perf_counter()
    objects.fill(www)
    print('%d objects of %d KiB laid out in %.1f s' % (objects.count, args.size_kib, time.perf_counter() - t),
          flush=True)
    keys = [objects.key(i) for i in range(objects.count)]
    endpoint = benchlib.url(port)

    def kiv_run():
        uris = [kc.new_data_object('kiv://%s/%s' % (BUCKET, k)) for k in keys]
        out = []
        for o in ds.list_from_uris(uris, True, False):
            data = o.read()
            out.append((o.key.split('/', 2)[2], len(data), zlib.crc32(data)))
        return out

    def boto_run(threads):
        def run():
            s3 = boto_client(port, threads)

            def get(k):
                data = s3.get_object(Bucket=BUCKET, Key=k)['Body'].read()
                return k, len(data), zlib.crc32(data)
            with concurrent.futures.ThreadPoolExecutor(threads) as pool:
                return list(pool.map(get, keys))
        return run

    def s3t_run():
        from s3torchconnector import S3ClientConfig, S3MapDataset
        ds3 = S3MapDataset.from_objects(['s3://%s/%s' % (BUCKET, k) for k in keys], region=REGION, endpoint=endpoint,
                                        s3client_config=S3ClientConfig(force_path_style=True))
        out = []
        for i in range(len(ds3)):
            r = ds3[i]
            data = r.read()
            out.append((r.key, len(data), zlib.crc32(data)))
        return out

    ours = Figure('kiv list_from_uris, prefetch', objects.check)
    b16 = Figure('boto3 get_object, 16 threads', objects.check)
    b32 = Figure('boto3 get_object, 32 threads', objects.check)
    s3t = Figure('s3torchconnector S3MapDataset loop', objects.check)
    runs = [(ours, kiv_run), (b16, boto_run(16)), (b32, boto_run(32)), (s3t, s3t_run)]
    ceiling = []
    for rep in range(args.reps):
        print('small objects, repetition %d of %d' % (rep + 1, args.reps), flush=True)
        k = rep % len(runs)
        for fig, fn in runs[k:] + runs[:k]:
            fig.run(fn, objects.count)
        l0 = load()
        rps, _ = wrk(port, '/', args.seconds, 16, [objects.count, '/' + PREFIX])
        ceiling.append(rps)
        print('  (load %s)\n  %-34s %8d s  %9.1f /s' % (l0, 'wrk -c16 over the same keys', args.seconds, rps),
              flush=True)
    best_boto = max((b16, b32), key=lambda f: f.median() or 0)
    wrk_fig = Figure('wrk -c16 (server ceiling)', None)
    wrk_fig.rates = ceiling
    print()
    print('%-34s %10s %10s %10s' % ('%d x %d KiB, objects/s' % (objects.count, args.size_kib), 'min', 'median', 'max'))
    for fig in (ours, b16, b32, s3t, wrk_fig):
        print(fig.line())
    case = '%d objects of %d KiB, one process' % (objects.count, args.size_kib)
    # the modelled network: a GET per object, 16 in flight (the ceiling's connections)
    lim = netmodel.limit(objects.count * (args.size_kib << 10), objects.count, 16, objects.count)
    compare('iter', case, ours, best_boto, 'best boto3 pool (%s)' % best_boto.name.split(', ')[1], 'objects/s', 2,
            lim)
    compare('iter', case, ours, s3t, 's3torchconnector S3MapDataset', 'objects/s', 2, lim)
    compare('iter', case, ours, wrk_fig, 'wrk -c16 (ceiling)', 'objects/s', 0.6, lim)


def tar_shard(args, port, www, tmp, ds):
    shards = Shards(1, args.samples, args.jpg_kib)
    t = time.perf_counter()
    shards.build(www, tmp, ds)
    key = shards.keys[0]
    print('one shard of %d samples (%.0f MB) built and indexed in %.1f s' % (
        args.samples, shards.bytes / 1e6, time.perf_counter() - t), flush=True)
    endpoint = benchlib.url(port)

    def kiv_run():
        parts, out = {}, []
        for o in ds.list_from_tar(BUCKET, key, key[:-4] + '.idx', [], [], True):
            name, ext = o.key.rsplit('.', 1)
            got = parts.setdefault(name, {})
            got[ext] = o.read()
            if len(got) == 2:
                jpg = got['jpg']
                out.append((name, len(jpg), zlib.crc32(jpg), got['cls']))
                del parts[name]
        if parts:
            raise AssertionError('%d samples incomplete' % len(parts))
        return out

    def wds_run():
        import webdataset as wds
        src = wds.WebDataset(['pipe:%s %s/%s/%s' % (benchlib.curl_cmd(), endpoint, BUCKET, key)], shardshuffle=False,
                             nodesplitter=None)
        return [sample_summary(s) for s in src]

    ours = Figure('kiv list_from_tar, prefetch', shards.check)
    wds_fig = Figure('webdataset over curl', shards.check)
    runs = [(ours, kiv_run), (wds_fig, wds_run)]
    for rep in range(args.reps):
        print('tar shard, repetition %d of %d' % (rep + 1, args.reps), flush=True)
        k = rep % len(runs)
        for fig, fn in runs[k:] + runs[:k]:
            fig.run(fn, args.samples)
    print()
    print('%-34s %10s %10s %10s' % ('%d samples, samples/s' % args.samples, 'min', 'median', 'max'))
    for fig in (ours, wds_fig):
        print(fig.line())
    compare('iter', 'tar shard of %d samples (%d-%d KiB), one process' % (args.samples, args.jpg_kib,
                                                                            2 * args.jpg_kib),
            ours, wds_fig, 'webdataset (curl)', 'samples/s', 2,
            netmodel.limit(shards.bytes, 1, 1, args.samples))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument('--quick', action='store_true', help='2000 objects, 1000 samples, one repetition')
    ap.add_argument('--objects', type=int, default=None)
    ap.add_argument('--size-kib', type=int, default=64)
    ap.add_argument('--samples', type=int, default=None)
    ap.add_argument('--jpg-kib', type=int, default=8)
    ap.add_argument('--concurrency', type=int, default=16, help='prefetchConcurrency of the dataset (as many as wrk\'s connections)')
    ap.add_argument('--seconds', type=int, default=None, help='length of each wrk run (default 8, quick 2)')
    ap.add_argument('--reps', type=int, default=None)
    ap.add_argument('--only', default='small,tar')
    benchlib.add_tls_option(ap)
    benchlib.add_dialect_option(ap)
    args = ap.parse_args()
    benchlib.use_tls(args.tls)
    benchlib.use_dialect(args.dialect)
    args.objects = args.objects or (2000 if args.quick else 20000)
    args.samples = args.samples or (1000 if args.quick else 10000)
    args.reps = args.reps or (1 if args.quick else 3)
    args.seconds = args.seconds or (2 if args.quick else 8)
    benchlib.under_vhosts()
    parts = set(args.only.split(','))
    load0 = load()
    # the stat of an archive opened for reading (HEAD with a query) from disk too
    with benchlib.store_and_front('bench-iter-', head_query=True) as (tmp, info, port, www):
        os.environ.update(AWS_ACCESS_KEY_ID=KEY_ID, AWS_SECRET_ACCESS_KEY=SECRET, AWS_REGION=REGION)
        os.environ.pop('AWS_SESSION_TOKEN', None)
        ds, log = make_dataset(tmp, port, args.concurrency)
        if 'small' in parts:
            small_objects(args, port, www, ds)
        if 'tar' in parts:
            tar_shard(args, port, www, tmp, ds)
        warn, err = benchlib.log_counts(log)
        print('machine load before / after: %s / %s (shared machine, 2 cores)' % (load0, load()))
        print('connector logs: %d WARN, %d ERROR lines' % (warn, err))


if __name__ == '__main__':
    main()

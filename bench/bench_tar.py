#!/usr/bin/env python3
"""Members of a stored tar archive by number: kiv_connector beside what a user can do without
an index, and beside the limit.

Work: one archive of --members members (default 100,000) of 1-100 KiB each (seeded sizes),
written by tarfile (GNU format), stored with the index this system generates for it.

  1. open_ro(type=3) of member k for random k, read whole: latency per call.
  2. boto3 get_object streaming the archive through tarfile (mode 'r|') up to member k: the best
     a user can do without an index. Its cost grows with k; fewer samples (--scan-samples).
  3. boto3 ranged get_object of member k's data bytes, offsets known: the limit.

The same k values are used for 1 and 3, the first --scan-samples of them for 2; every result is
checked against the bytes written. All samples are printed as min / median / p90 / max.

  4. Walking members [0, N) with read-ahead: list_from_tar(chunks=[0], sizes=[N], prefetch) and
     the default share of the whole archive (ranges read in parallel), every member read and
     checked, in MB/s of member bytes; beside tarfile reading the same stored archive
     sequentially through boto3 (get_object streamed through mode 'r|'). --walk-reps runs each,
     all printed.

The store (tools/kivstore) sits behind nginx, which answers GET and HEAD from a copy of the
objects on disk (bench/client/nginx.conf.in, here also HEAD with a query), as in
bench/bench_client.py; the archive and its index are laid out there directly.

Usage: .venv/bin/python bench/bench_tar.py [--members N] [--samples 200] [--scan-samples 5] [--walk-reps 3]
"""

import argparse
import io
import os
import random
import shutil
import statistics
import sys
import tarfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
sys.path.insert(0, HERE)
from bench_client import boto_client, make_dataset  # noqa: E402
from bench_kivstore import BUCKET  # noqa: E402
import benchlib  # noqa: E402
from benchlib import load  # noqa: E402
import netmodel  # noqa: E402
import rows  # noqa: E402

KiB = 1 << 10
TAR_KEY = 'shards/bench.tar'
INDEX_KEY = 'shards/bench.idx'


def build_archive(path, members, seed):
    """A GNU-format archive of members m000000.bin...; (data offset, size) of each member."""
    rng = random.Random(seed)
    pool = os.urandom(200 * KiB)
    spans = []
    with open(path, 'wb') as f, tarfile.open(fileobj=f, mode='w', format=tarfile.GNU_FORMAT) as t:
        for i in range(members):
            size = rng.randint(1 * KiB, 100 * KiB)
            start = rng.randint(0, len(pool) - size)
            info = tarfile.TarInfo('m%06d.bin' % i)
            info.size = size
            info.mtime = 0
            offset = f.tell()
            t.addfile(info, io.BytesIO(pool[start:start + size]))
            # short names: one header block, then the data
            spans.append((offset + 512, size, start))
    return pool, spans


def quantiles(values):
    v = sorted(values)
    p90 = v[min(len(v) - 1, int(round(0.9 * (len(v) - 1))))]
    return '%8.2f %8.2f %8.2f %8.2f' % (v[0], statistics.median(v), p90, v[-1])


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument('--members', type=int, default=100000)
    ap.add_argument('--samples', type=int, default=200, help='random member numbers for 1 and 3')
    ap.add_argument('--scan-samples', type=int, default=5, help='of those, how many for 2')
    ap.add_argument('--walk-reps', type=int, default=3, help='runs of each side of the walk (4)')
    ap.add_argument('--seed', type=int, default=1)
    ap.add_argument('--timeout-ms', type=int, default=60000)
    ap.add_argument('--keep', action='store_true')
    benchlib.add_tls_option(ap)
    args = ap.parse_args()
    benchlib.use_tls(args.tls)
    # bench_client.make_dataset reads these
    args.write_io_mb, args.upload_io_mb, args.upload_buffer_mb, args.upload_concurrency = 32, 16, 1024, 64
    benchlib.under_vhosts()
    load0 = load()
    # the stat of an archive opened for reading (HEAD with a query) from disk too
    with benchlib.store_and_front('bench-tar-', args.keep, head_query=True) as (tmp, info, port, www):

        t = time.perf_counter()
        local_tar = os.path.join(tmp, 'bench.tar')
        pool, spans = build_archive(local_tar, args.members, args.seed)
        tar_size = os.path.getsize(local_tar)
        built = time.perf_counter() - t
        ds = make_dataset(tmp, port, args)
        t = time.perf_counter()
        ds.gen_tar_archive(local_tar, os.path.join(tmp, 'bench.idx'), '', True)
        indexed = time.perf_counter() - t
        os.makedirs(os.path.join(www, 'shards'), exist_ok=True)
        shutil.move(local_tar, os.path.join(www, TAR_KEY))
        shutil.copy(os.path.join(tmp, 'bench.idx'), os.path.join(www, INDEX_KEY))
        print('archive: %d members of 1-100 KiB, %.1f MiB, written by tarfile in %.1f s; index %d bytes, '
              'generated here in %.1f s' % (args.members, tar_size / (1 << 20), built,
                                            os.path.getsize(os.path.join(www, INDEX_KEY)), indexed), flush=True)

        def expected(k):
            off, size, start = spans[k]
            return pool[start:start + size]

        rng = random.Random(args.seed + 1)
        ks = [rng.randrange(args.members) for _ in range(args.samples)]

        # 1. this system: the first call also opens the archive (stat of both objects, the index)
        t = time.perf_counter()
        first = ds.open_ro(BUCKET, TAR_KEY, ks[0], 3, INDEX_KEY).read()
        first_ms = (time.perf_counter() - t) * 1e3
        assert first == expected(ks[0])
        kiv_ms = []
        for k in ks:
            t = time.perf_counter()
            data = ds.open_ro(BUCKET, TAR_KEY, k, 3, INDEX_KEY).read()
            kiv_ms.append((time.perf_counter() - t) * 1e3)
            assert data == expected(k), k

        s3 = boto_client(port)
        # 3. the limit: a ranged GET of the member's bytes
        ranged_ms = []
        for k in ks:
            off, size, _ = spans[k]
            t = time.perf_counter()
            data = s3.get_object(Bucket=BUCKET, Key=TAR_KEY, Range='bytes=%d-%d' % (off, off + size - 1))['Body'].read()
            ranged_ms.append((time.perf_counter() - t) * 1e3)
            assert data == expected(k), k

        # 2. without an index: stream the archive through tarfile up to member k
        scan_ms = []
        for k in ks[:args.scan_samples]:
            t = time.perf_counter()
            body = s3.get_object(Bucket=BUCKET, Key=TAR_KEY)['Body']
            with tarfile.open(fileobj=body, mode='r|') as tf:
                for i, m in enumerate(tf):
                    if i == k:
                        data = tf.extractfile(m).read()
                        break
            body.close()
            scan_ms.append((time.perf_counter() - t) * 1e3)
            assert data == expected(k), k

        # 4. walking the members with read-ahead, beside tarfile streaming the archive
        member_bytes = sum(size for _, size, _ in spans)

        def kiv_walk(chunks, sizes):
            def run():
                n = 0
                for o in ds.list_from_tar(BUCKET, TAR_KEY, INDEX_KEY, chunks, sizes, True):
                    data = o.read()
                    assert data == expected(int(o.label)), o.label
                    n += 1
                assert n == args.members, n
            return run

        def tarfile_walk():
            body = s3.get_object(Bucket=BUCKET, Key=TAR_KEY)['Body']
            n = 0
            with tarfile.open(fileobj=body, mode='r|') as tf:
                for i, m in enumerate(tf):
                    assert tf.extractfile(m).read() == expected(i), i
                    n += 1
            body.close()
            assert n == args.members, n

        walks = [('kiv list_from_tar, one range, read-ahead', kiv_walk([0], [args.members])),
                 ('kiv list_from_tar, whole share (parallel ranges)', kiv_walk([], [])),
                 ('boto3 get_object streamed through tarfile', tarfile_walk)]
        walk_mbs = {name: [] for name, _ in walks}
        walk_loads = []
        for rep in range(args.walk_reps):
            walk_loads.append(load())
            for name, fn in walks[rep % 3:] + walks[:rep % 3]:
                t = time.perf_counter()
                fn()
                walk_mbs[name].append(member_bytes / (time.perf_counter() - t) / 1e6)

        load1 = load()
        print('machine load before / after: %s / %s (shared machine, 2 cores)' % (load0, load1))
        print('member k of a stored archive, random k in [0, %d); ms per member, read whole' % args.members)
        print('%-52s %5s %8s %8s %8s %8s' % ('', 'n', 'min', 'median', 'p90', 'max'))
        print('%-52s %5d %s' % ('kiv open_ro type 3 (index; one ranged GET of the span)', len(kiv_ms), quantiles(kiv_ms)))
        print('%-52s %5d %s' % ('boto3 ranged GET of the member bytes (the limit)', len(ranged_ms), quantiles(ranged_ms)))
        print('%-52s %5d %s' % ('boto3 streaming through tarfile to member k', len(scan_ms), quantiles(scan_ms)))
        print('first open_ro type 3 (opens the archive and its index): %.2f ms' % first_ms)
        print('scan samples: ' + ', '.join('k=%d: %.0f ms' % (k, v) for k, v in zip(ks, scan_ms)))
        print('ratios of medians: kiv / ranged GET %.2f; tarfile scan / kiv %.0f'
              % (statistics.median(kiv_ms) / statistics.median(ranged_ms),
                 statistics.median(scan_ms) / statistics.median(kiv_ms)))
        print('kiv all samples (ms): ' + ' '.join('%.2f' % v for v in kiv_ms))
        print('walk of members [0, %d) (%.1f MB of member bytes), MB/s; load at the start of each repetition: %s'
              % (args.members, member_bytes / 1e6, ', '.join(walk_loads)))
        print('%-52s %8s %8s %8s   %s' % ('', 'min', 'median', 'max', 'runs'))
        for name, _ in walks:
            v = walk_mbs[name]
            print('%-52s %8.1f %8.1f %8.1f   %s' % (name, min(v), statistics.median(v), max(v),
                                                   ' '.join('%.1f' % x for x in v)))
        tar_med = statistics.median(walk_mbs[walks[2][0]])
        for name, _ in walks[:2]:
            r = statistics.median(walk_mbs[name]) / tar_med
            print('%s / tarfile over boto3: %.2fx (goal 1.5x: %s)' % (name, r, 'met' if r >= 1.5 else 'NOT met'))
        med = statistics.median
        for name, _ in walks[:2]:
            rows.emit('tar', 'walk of %d members with read-ahead (%s)' % (args.members, name.split(', ', 1)[1]),
                      med(walk_mbs[name]), 'boto3 + tarfile stream', tar_med, 'MB/s',
                      note='median of %d; runs ours %s, peer %s; goal 1.5x' % (
                          args.walk_reps, '/'.join('%.0f' % x for x in walk_mbs[name]),
                          '/'.join('%.0f' % x for x in walk_mbs[walks[2][0]])),
                      limit=netmodel.limit(member_bytes, 1, 1, member_bytes / 1e6))
        case = 'member k of %d, read whole (median)' % args.members
        # the modelled network: one request for a member of the mean size
        one = netmodel.limit(member_bytes / args.members, 1, 1, 1000, seconds=True)
        rows.emit('tar', case, med(kiv_ms), 'boto3 ranged GET', med(ranged_ms), 'ms', higher_is_better=False,
                  note='%d samples' % len(kiv_ms), limit=one)
        rows.emit('tar', case, med(kiv_ms), 'boto3 + tarfile scan', med(scan_ms), 'ms', higher_is_better=False,
                  note='%d scan samples' % len(scan_ms), limit=one)


if __name__ == '__main__':
    main()

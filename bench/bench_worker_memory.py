#!/usr/bin/env python3
"""Memory of forked DataLoader workers over one and two epochs, kiv_torch beside the datasets a
PyTorch user would pick instead, against the same local store front.

A dataset made in the main process reaches fork workers as shared pages; a worker copies a page
when it writes to it, and reading a Python object writes its reference count. A dataset that
keeps a Python object per entry therefore grows in every worker with the number of entries it
touches. This measures that growth.

1. Map-style: --objects objects (each size in the list a prefix of its own) of --size bytes:
     kiv_torch.ObjectMapDataset over the prefix (DataLoader batches through __getitems__);
     s3torchconnector.S3MapDataset.from_prefix (S3ClientConfig(force_path_style=True)).
   In order (SequentialSampler) and shuffled (RandomSampler).
2. Tar shards: --shards shards of --samples webdataset-style samples each (a .jpg of 1 to 2 x
   --jpg-kib KiB and a .cls, written by tarfile with the index this system generates):
     kiv_torch.ShardedIterableDataset over kiv_torch.TarShards (the layout taken from each
       index's member count), in shard order and shuffled (seed 1);
     webdataset.WebDataset over the same stored shards read with curl, shards split over the
       workers; shuffled: shardshuffle and a shuffle buffer of 1000 samples.

Every loader: --workers workers (fork, persistent over --epochs epochs), batches of --batch.
Each worker's USS and PSS (psutil memory_full_info, read by the main process) after its first
batch (once the first --workers batches are in), at half of each epoch and near its end (two
batches per worker before it). Growth per worker: USS near the end of an epoch minus USS after
the first batch, the workers' mean (their max shown too). Beside them, each worker's count of
full collections so far: one writes to every object the worker tracks, those it inherited too,
and copies their pages at once (kiv_torch freezes them in its workers; the peers do not).

The figure per million entries is the slope of the straight line through (entries, mean growth)
over all sizes and repetitions, fitted by least squares: what grows with the dataset, apart from
what a worker gains whatever its size (a constant). Its spread is shown beside it: the slope's
standard error (from the points' scatter about the line; three sizes or more) and the least and
greatest slope between two sizes' means. A difference of a few tenths of a MB between two runs
of one size is noise, and over a narrow span of sizes it makes a slope of several MB per
million: several sizes, spread widely (or --reps), make the figure readable. The same line through
the start-up USS (after the first batch) shows what a worker copies before it. Each run's own
line also prints growth / entries, which counts the constant too (it falls as the size grows).

Beside the tar figures, arithmetic from the layout: a worker's share of the epoch's order (4
bytes a sample) and one shard's index in the connector (4 bytes a member, and 8 per 64
members); a worker holds the index of the shard it reads and of the one opened ahead.
Every sample is checked: each delivered once per epoch, its length and CRC-32 as written.

The store (tools/kivstore) sits behind nginx as in bench/bench_torch_data.py: GET and HEAD are
answered from a copy of the objects on disk, listings come from the store (the objects are
registered there as index-only keys).

Usage: PYTHONPATH=<build>/src:python .venv-bench/bin/python bench/bench_worker_memory.py
       [--objects 25000,50000,100000] [--shards 8] [--samples 12500,25000,50000,100000]
       [--workers 4] [--batch 64] [--epochs 2] [--reps 1] [--only map,tar] [--modes order,shuffle]
       [--ours-only]
"""

import argparse
import gc
import io
import os
import sys
import tarfile
import time
import warnings
import zlib
from array import array

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
sys.path.insert(0, HERE)
# after PYTHONPATH: another kiv_torch named there (an older one, to compare) comes first
sys.path.append(os.path.join(REPO, 'python'))
from bench_kivstore import BUCKET, ENDPOINT, KEY_ID, SECRET  # noqa: E402
import benchlib  # noqa: E402
from benchlib import REGION, control, load  # noqa: E402
import rows  # noqa: E402

KiB = 1 << 10
MB = 1e6
GOAL_GROWTH = 2.0  # MB per worker per million entries
GOAL_START = 10.0  # MB of start-up memory per worker beyond webdataset's
ANCHOR = 'webdataset (curl), order'
# start-up USS per worker (MB) by side, for the comparisons with webdataset's
STARTS = {}


# -- data -------------------------------------------------------------------------------
# Expectations live in flat arrays: dicts of tuples inherited by the workers would be walked
# by their collector, and their copied pages would count against every dataset alike.

class Objects:
    """count objects 'wm<count>/<n>' of size bytes, object n a window of one random pool."""

    def __init__(self, count, size):
        self.count, self.size = count, size
        self.prefix = 'wm%d/' % count
        self.pool = os.urandom(size + 16 * count)
        self.crc = array('I')

    def key(self, n):
        return '%s%09d' % (self.prefix, n)

    def fill(self, cport, www):
        added = control(cport, 'POST', '/index-keys', {'bucket': BUCKET, 'prefix': self.prefix, 'count': self.count,
                                                       'size': self.size})['added']
        assert added == self.count, added
        os.makedirs(os.path.join(www, self.prefix), exist_ok=True)
        for n in range(self.count):
            body = self.pool[16 * n:16 * n + self.size]
            with open(os.path.join(www, self.key(n)), 'wb') as f:
                f.write(body)
            self.crc.append(zlib.crc32(body))

    def number(self, key):
        key = key[len(BUCKET) + 2:] if key.startswith('/' + BUCKET + '/') else key
        if not key.startswith(self.prefix):
            raise AssertionError('%s: not an object of this set' % key)
        return int(key[len(self.prefix):])

    def checker(self):
        seen = bytearray(self.count)

        def check(item):
            key, n, crc = item
            i = self.number(key)
            if seen[i]:
                raise AssertionError('%s delivered twice' % key)
            seen[i] = 1
            if n != self.size or crc != self.crc[i]:
                raise AssertionError('%s: wrong bytes (%d bytes)' % (key, n))

        def done():
            if sum(seen) != self.count:
                raise AssertionError('%d of %d objects delivered' % (sum(seen), self.count))
        return check, done


class Shards:
    """count tar shards of samples samples 's<shard>-<n>' (.jpg of 1 to 2 x jpg_kib KiB, .cls),
    laid out for nginx under 'wm<total>/', with indexes generated by the module."""

    def __init__(self, count, samples, jpg_kib):
        self.count, self.samples, self.total = count, samples, count * samples
        self.jpg_kib = jpg_kib
        self.keys = ['wm%d/s%03d.tar' % (self.total, s) for s in range(count)]
        self.pool = os.urandom(2 * jpg_kib * KiB + 64 * self.total)
        self.len = array('I')
        self.crc = array('I')
        self.bytes = 0

    def jpg(self, i):
        # a length from the number: no list of sizes to keep
        n = self.jpg_kib * KiB + (i * 7919) % (self.jpg_kib * KiB + 1)
        return self.pool[64 * i:64 * i + n]

    def build(self, www, ds):
        for s, key in enumerate(self.keys):
            path = os.path.join(www, key)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, 'wb') as f, tarfile.open(fileobj=f, mode='w', format=tarfile.GNU_FORMAT) as t:
                for n in range(self.samples):
                    i = s * self.samples + n
                    jpg = self.jpg(i)
                    for ext, data in (('jpg', jpg), ('cls', b'%d' % (i % 1000))):
                        info = tarfile.TarInfo('s%03d-%06d.%s' % (s, n, ext))
                        info.size, info.mtime = len(data), 0
                        t.addfile(info, io.BytesIO(data))
                    self.len.append(len(jpg))
                    self.crc.append(zlib.crc32(jpg))
            self.bytes += os.path.getsize(path)
            if ds.gen_tar_archive(path, path[:-4] + '.idx', '', True) != 0:
                raise SystemExit('index generation failed for ' + path)

    def arithmetic(self, workers):
        """(entries, bytes of a worker's share of the order, bytes of one shard's index)."""
        members = 2 * self.samples
        return self.total, 4 * -(-self.total // workers), 4 * (members + 1) + 8 * (members // 64 + 1)

    def remove(self, www):
        # the next size's shards need the disk more than this size's
        for key in self.keys:
            for path in (os.path.join(www, key), os.path.join(www, key[:-4] + '.idx')):
                if os.path.exists(path):
                    os.remove(path)

    def checker(self):
        seen = bytearray(self.total)

        def check(item):
            key, n, crc, cls = item
            s, m = key.split('-')
            i = int(s[1:]) * self.samples + int(m)
            if seen[i]:
                raise AssertionError('%s delivered twice' % key)
            seen[i] = 1
            if (n, crc, cls) != (self.len[i], self.crc[i], b'%d' % (i % 1000)):
                raise AssertionError('%s: wrong sample' % key)

        def done():
            if sum(seen) != self.total:
                raise AssertionError('%d of %d samples delivered' % (sum(seen), self.total))
        return check, done


def summary(key, data):
    return key, len(data), zlib.crc32(data)


def s3torch_read(reader):
    return summary(reader.key, reader.read())


def sample_summary(sample):
    key = sample['__key__'].rsplit('/', 1)[-1]
    return key, len(sample['jpg']), zlib.crc32(sample['jpg']), bytes(sample['cls'])


# -- one measured run ------------------------------------------------------------------

def worker_memory(it, full_gcs):
    """[(uss, pss, full collections so far)] of the loader iterator's workers."""
    import psutil
    out = []
    for k, w in enumerate(it._workers):
        m = psutil.Process(w.pid).memory_full_info()
        out.append((m.uss, m.pss, full_gcs[k]))
    return out


def counting_full_gcs(workers):
    """(a worker_init_fn, the array it counts each worker's full collections in): a full
    collection writes to every object the worker tracks, its parent's too, so USS jumps by
    the pages of those it shares."""
    import multiprocessing
    counts = multiprocessing.Array('l', workers, lock=False)

    def init(wid):
        def count(phase, info):
            if phase == 'stop' and info['generation'] == 2:
                counts[wid] += 1
        gc.callbacks.append(count)
    return init, counts


class Run:
    """One dataset at one size: per epoch its time and the workers' memory at the points."""

    def __init__(self, side, mode, entries):
        self.side, self.mode, self.entries = side, mode, entries
        self.made = None          # seconds to make the dataset (listing, layout) in the main process
        self.epochs = []          # seconds per epoch, from iter() to the last batch
        self.points = []          # (epoch, 'first' | 'half' | 'end', [(uss, pss, full gcs)] per worker)
        self.error = None
        self.cpu = None           # (client, store, front) CPU seconds from making the dataset to the workers' end

    def uss(self, epoch, point):
        for e, p, mem in self.points:
            if (e, p) == (epoch, point):
                return [u for u, _, _ in mem]
        return None

    def growth(self, epoch):
        """Per worker: USS near the end of `epoch` minus USS after the first batch of the run."""
        first, end = self.uss(0, 'first'), self.uss(epoch, 'end')
        if first is None or end is None:
            return None
        return [b - a for a, b in zip(first, end)]


def measure(run, make, args, batches_per_epoch, set_epoch=None, shuffle=False, checker=None):
    """Makes the dataset, iterates --epochs epochs through one loader with persistent workers, and
    records run's figures; a failure is recorded in run.error."""
    from torch.utils.data import DataLoader
    warnings.filterwarnings('ignore', message='This DataLoader will create')
    mark = benchlib.cpu_now()
    try:
        t = time.perf_counter()
        ds = make()
        run.made = time.perf_counter() - t
        init, full_gcs = counting_full_gcs(args.workers)
        loader = DataLoader(ds, batch_size=args.batch, num_workers=args.workers, collate_fn=list, shuffle=shuffle,
                            multiprocessing_context='fork', persistent_workers=True, timeout=600,
                            worker_init_fn=init)
        # what the main process leaves for the workers' collectors is its own affair, not a dataset's
        gc.collect()
        for epoch in range(args.epochs):
            if set_epoch is not None:
                set_epoch(ds, epoch)
            check, done = checker()
            t = time.perf_counter()
            it = iter(loader)
            n = 0
            half = batches_per_epoch // 2
            near_end = max(batches_per_epoch - 2 * args.workers, 1)
            for batch in it:
                for item in batch:
                    check(item)
                n += 1
                # batches come from the workers in turn: after the first round each has made its first
                if epoch == 0 and n == min(args.workers, batches_per_epoch):
                    run.points.append((epoch, 'first', worker_memory(it, full_gcs)))
                if n == half:
                    run.points.append((epoch, 'half', worker_memory(it, full_gcs)))
                if n == near_end:
                    run.points.append((epoch, 'end', worker_memory(it, full_gcs)))
            run.epochs.append(time.perf_counter() - t)
            done()
        del it, loader
        gc.collect()  # the persistent workers end (and are waited for) with their loader
        run.cpu = benchlib.cpu_since(mark)
    except Exception as e:  # a failed side is reported; the others go on
        run.error = '%s: %s' % (type(e).__name__, str(e)[:300])
    gc.collect()
    print(line(run), flush=True)
    return run


def mb(v):
    return '%.1f' % (v / MB)


def line(run):
    head = '  %-44s %8d entries' % ('%s, %s' % (run.side, run.mode), run.entries)
    if run.error:
        return head + '  FAILED: ' + run.error
    parts = ['made in %.1f s' % run.made, 'epochs %s s' % '/'.join('%.1f' % t for t in run.epochs)]
    for e, p, mem in run.points:
        parts.append('e%d %s USS %s PSS %s MB, full gcs %s' % (e + 1, p, '/'.join(mb(u) for u, _, _ in mem),
                                                               '/'.join(mb(s) for _, s, _ in mem),
                                                               '/'.join(str(g) for _, _, g in mem)))
    for e in range(len(run.epochs)):
        g = run.growth(e)
        if g:
            parts.append('growth to end of epoch %d: mean %s max %s MB; growth / entries %.1f MB per million' % (
                e + 1, mb(sum(g) / len(g)), mb(max(g)), sum(g) / len(g) / MB * 1e6 / run.entries))
    return head + '\n      ' + '\n      '.join(parts)


# -- figures over sizes ---------------------------------------------------------------------

class Fit:
    """The straight line through (entries, bytes) points: its slope in MB per million entries
    and the slope's spread. One size: the slope is the mean of bytes / entries, no spread."""

    def __init__(self, pts):
        self.points = len(pts)
        self.sizes = len({x for x, _ in pts})
        self.slope = self.se = self.lo = self.hi = None
        if not pts:
            return
        if self.sizes < 2:
            self.slope = sum(y / x for x, y in pts) / len(pts) / MB * 1e6
            return
        n = len(pts)
        mx = sum(x for x, _ in pts) / n
        my = sum(y for _, y in pts) / n
        sxx = sum((x - mx) ** 2 for x, _ in pts)
        b = sum((x - mx) * (y - my) for x, y in pts) / sxx
        self.slope = b / MB * 1e6
        if n > 2:
            resid = sum((y - my - b * (x - mx)) ** 2 for x, y in pts)
            self.se = (resid / (n - 2) / sxx) ** 0.5 / MB * 1e6
        means = {}
        for x, y in pts:
            means.setdefault(x, []).append(y)
        xs = sorted(means)
        pair = [(sum(means[v]) / len(means[v]) - sum(means[u]) / len(means[u])) / (v - u) / MB * 1e6
                for i, u in enumerate(xs) for v in xs[i + 1:]]
        self.lo, self.hi = min(pair), max(pair)

    def text(self):
        if self.slope is None:
            return '-'
        out = '%.2f' % self.slope
        if self.se is not None:
            out += ' +-%.2f' % self.se
        if self.lo is not None and self.sizes > 2:
            out += ' [%.1f..%.1f]' % (self.lo, self.hi)
        return out


def per_million(runs, epoch):
    """Fit of the mean growth per worker to the end of `epoch` over the entries."""
    return Fit([(r.entries, sum(g) / len(g)) for r in runs if not r.error for g in [r.growth(epoch)] if g])


def start_per_million(runs):
    """Fit of the start-up USS per worker over the entries (what a worker copies before its first
    batch, such as a list it walks whole); None with one size."""
    pts = [(r.entries, sum(u) / len(u)) for r in runs if not r.error for u in [r.uss(0, 'first')] if u]
    return Fit(pts) if len({x for x, _ in pts}) > 1 else None


def start_up(runs):
    """MB of USS per worker after the first batch (mean over workers and sizes)."""
    vals = [sum(u) / len(u) for r in runs if not r.error for u in [r.uss(0, 'first')] if u]
    return sum(vals) / len(vals) / MB if vals else None


# two-sided 95% quantiles of Student's t by degrees of freedom (beyond the table: the normal's)
T95 = {1: 12.71, 2: 4.30, 3: 3.18, 4: 2.78, 5: 2.57, 6: 2.45, 7: 2.36, 8: 2.31, 9: 2.26, 10: 2.23, 12: 2.18,
       15: 2.13, 20: 2.09, 30: 2.04}


def verdict(fit, goal):
    """'met' / 'NOT met' when the slope's 95% interval lies on one side of goal, else 'undecided';
    two points give no interval, and the slope alone decides."""
    if fit.se is None:
        return ('met' if fit.slope <= goal else 'NOT met') + ' (no spread: %d point%s)' % (
            fit.points, '' if fit.points == 1 else 's')
    dof = fit.points - 2
    t = T95[max(k for k in T95 if k <= dof)] if dof <= 30 else 1.96
    lo, hi = fit.slope - t * fit.se, fit.slope + t * fit.se
    word = 'met' if hi <= goal else 'NOT met' if lo > goal else 'undecided'
    return '%s, 95%% interval %.2f..%.2f' % (word, lo, hi)


def arithmetic_notes(sizes, args):
    """Lines on what the layout alone makes a tar worker hold: its share of the order, and the
    index of each shard it holds open (the one read and the one opened ahead)."""
    if not sizes:
        return []
    fits = [Fit([(n, v) for n, *vals in sizes for v in [vals[k]]]) for k in (0, 1)]
    return ['arithmetic per worker (ours): share of the order %s MB, one shard\'s index %s MB at %s entries; '
            'per million entries: share %.2f MB (made before the first batch), index %.2f MB a shard held '
            '(one or two held at a time)' % (
                '/'.join('%.2f' % (share / MB) for _, share, _ in sizes),
                '/'.join('%.2f' % (index / MB) for _, _, index in sizes),
                '/'.join(str(n) for n, _, _ in sizes), fits[0].slope, fits[1].slope)]


def report(kind, by_side, pairs, args, notes=()):
    print()
    print('%s: growth of a worker\'s USS per million entries (MB; least-squares slope +-standard error '
          '[least..greatest slope between two sizes] over %s), start-up USS per worker (MB)' % (
              kind, ', '.join(str(s) for s in sorted({r.entries for rs in by_side.values() for r in rs}))))
    names = sorted(by_side)
    table = [['', '1 epoch', '%d epochs' % args.epochs, 'start-up', 'start-up per million']]
    for name in names:
        runs = by_side[name]
        start = start_up(runs)
        failed = [r for r in runs if r.error]
        table.append([name, per_million(runs, 0).text(), per_million(runs, args.epochs - 1).text(),
                      '-' if start is None else '%.2f' % start, (start_per_million(runs) or Fit([])).text(),
                      '  (failed: %s)' % failed[0].error[:80] if failed else ''])
    widths = [max(len(row[k]) for row in table) for k in range(5)]
    for row in table:
        print('%-*s' % (widths[0], row[0]) + ''.join('   %*s' % (w, c) for w, c in zip(widths[1:], row[1:5]))
              + ''.join(row[5:]))
    for text in notes:
        print(text)
    for name in names:
        STARTS[name] = start_up(by_side[name])
    for ours, peer in pairs:
        if ours not in by_side:
            continue
        for epoch in sorted({0, args.epochs - 1}):
            o = per_million(by_side[ours], epoch)
            p = per_million(by_side[peer], epoch) if peer in by_side else Fit([])
            label = '%s, %d epoch%s' % (ours, epoch + 1, 's' if epoch else '')
            if o.slope is not None:
                print('%s: %s MB per worker per million (goal <= %g: %s); %s: %s; ratio %s' % (
                    label, o.text(), GOAL_GROWTH, verdict(o, GOAL_GROWTH), peer, p.text(),
                    '%.1fx' % (p.slope / o.slope) if p.slope is not None and p.slope > 0 and o.slope > 0 else '-'))
            rows.emit('worker_memory', '%s: %s, growth over %d epoch(s) per million' % (kind, ours, epoch + 1),
                      o.slope, peer, p.slope, 'MB per worker per million entries', higher_is_better=False,
                      note='goal <= %g; ours %s, peer %s (slope +-standard error [pairwise least..greatest]); %s' % (
                          GOAL_GROWTH, o.text(), p.text(), runs_note(by_side[ours], by_side.get(peer, []))),
                      cpu=('1000 entries', cpu_per_entries(by_side[ours], args.epochs),
                           cpu_per_entries(by_side.get(peer, []), args.epochs)))
        # start-up beside webdataset's where it was measured (the goal's anchor), else the peer's
        ref = ANCHOR if STARTS.get(ANCHOR) is not None else peer
        s, a = STARTS.get(ours), STARTS.get(ref)
        if s is not None and a is not None:
            print('%s start-up: %.1f MB per worker, %s %.1f MB: %+.1f MB%s' % (
                ours, s, ref, a, s - a, ' (goal within %g: %s)' % (GOAL_START, 'met' if s - a <= GOAL_START
                                                                      else 'NOT met') if ref == ANCHOR else ''))
        rows.emit('worker_memory', '%s: %s, start-up USS per worker' % (kind, ours), s, ref, a, 'MB',
                  higher_is_better=False, note='goal within %g MB of %s; ours %s MB more per million entries' % (
                      GOAL_START, ANCHOR, (start_per_million(by_side[ours]) or Fit([])).text()),
                  cpu=('1000 entries', cpu_per_entries(by_side[ours], args.epochs),
                       cpu_per_entries(by_side.get(ref, []), args.epochs)))


def cpu_per_entries(runs, epochs):
    """A side's (client, store, front) CPU seconds per 1000 entries delivered (every epoch, the
    dataset's making and the workers' start-up included), median of its runs."""
    done = [r for r in runs if not r.error and r.cpu]
    return benchlib.cpu_per([r.cpu for r in done], [r.entries * epochs / 1000.0 for r in done])


def runs_note(ours, peer):
    def each(runs):
        return ', '.join('%d: %s' % (r.entries, 'failed' if r.error else
                                     '/'.join(mb(sum(g) / len(g)) for e in range(len(r.epochs))
                                              for g in [r.growth(e)] if g) + ' MB')
                         for r in runs) or '-'
    return 'mean growth per worker by entries and epoch, ours %s; peer %s' % (each(ours), each(peer))


# -- main ----------------------------------------------------------------------------------

def sizes(text):
    return [int(x) for x in text.split(',') if x]


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument('--objects', type=sizes, default=[25000, 50000, 100000], help='sizes of the map datasets')
    ap.add_argument('--size', type=int, default=256, help='bytes per object')
    ap.add_argument('--shards', type=int, default=8)
    ap.add_argument('--samples', type=sizes, default=[12500, 25000, 50000, 100000],
                    help='samples per shard, one or more sizes')
    ap.add_argument('--jpg-kib', type=int, default=1)
    ap.add_argument('--workers', type=int, default=4)
    ap.add_argument('--batch', type=int, default=64)
    ap.add_argument('--epochs', type=int, default=2)
    ap.add_argument('--reps', type=int, default=1, help='runs of each dataset at each size (each a point of the fit)')
    ap.add_argument('--only', default='map,tar', help='map, tar or both')
    ap.add_argument('--modes', default='order,shuffle', help='order, shuffle or both')
    ap.add_argument('--ours-only', action='store_true', help='leave the peers out')
    ap.add_argument('--keep', action='store_true', help='keep the temporary directory (logs) at the end')
    args = ap.parse_args()
    if args.epochs < 1 or args.workers < 1 or args.reps < 1:
        ap.error('--epochs, --workers and --reps must be positive')
    benchlib.under_vhosts()
    import kiv_connector as kc
    from kiv_torch import ObjectMapDataset, ShardedIterableDataset, StoreInfo, TarShards
    parts = set(args.only.split(','))
    modes = [m for m in ('order', 'shuffle') if m in args.modes.split(',')]
    load0 = load()
    import kiv_torch
    print('%d workers (fork, persistent), batches of %d, %d epochs, %d run%s a size; load %s; kiv_torch from %s' % (
        args.workers, args.batch, args.epochs, args.reps, '' if args.reps == 1 else 's', load0,
        os.path.dirname(kiv_torch.__file__)), flush=True)
    with benchlib.store_and_front('bench-worker-memory-', args.keep, head_query=True) as (tmp, info, port, www):
        cred = benchlib.write_cred(tmp)
        log = os.path.join(tmp, 'log')
        config = benchlib.write_config(os.path.join(tmp, 'config.json'), log, audit=False)
        store_info = StoreInfo('%s:%d' % (ENDPOINT, port), cred_path=cred, config_path=config)
        os.environ.update(AWS_ACCESS_KEY_ID=KEY_ID, AWS_SECRET_ACCESS_KEY=SECRET, AWS_REGION=REGION)
        os.environ.pop('AWS_SESSION_TOKEN', None)
        endpoint = 'http://%s:%d' % (benchlib.HOST, port)

        if 'tar' in parts:
            by_side = {}
            arithmetic = []
            ds = kc.new_kiv_dataset('%s:%d' % (ENDPOINT, port), cred_path=cred, config_path=config)
            for samples in args.samples:
                shards = Shards(args.shards, samples, args.jpg_kib)
                t = time.perf_counter()
                shards.build(www, ds)
                print('%d shards of %d samples (%.0f MB), built in %.1f s (load %s)' % (
                    args.shards, samples, shards.bytes / MB, time.perf_counter() - t, load()), flush=True)
                # each worker's last batch may be short
                batches = shards.total // args.batch

                def ours(shuffle):
                    def make():
                        src = TarShards(store_info, BUCKET, shards.keys, transform=sample_summary,
                                        members_per_sample=2)
                        return ShardedIterableDataset(src, shuffle=shuffle, seed=1, batch_size=args.batch)
                    return make

                def wds(shuffle):
                    def make():
                        import webdataset
                        urls = ['pipe:curl -s -f %s/%s/%s' % (endpoint, BUCKET, k) for k in shards.keys]
                        d = webdataset.WebDataset(urls, shardshuffle=len(urls) if shuffle else False, seed=1,
                                                  nodesplitter=None, workersplitter=webdataset.split_by_worker)
                        return (d.shuffle(1000) if shuffle else d).map(sample_summary)
                    return make

                def set_epoch(d, epoch):
                    if hasattr(d, 'set_epoch'):
                        d.set_epoch(epoch)
                sides = [('kiv_torch ShardedIterableDataset(TarShards)', ours)]
                if not args.ours_only:
                    sides.append(('webdataset (curl)', wds))
                for _ in range(args.reps):
                    for mode in modes:
                        for name, make in sides:
                            run = Run(name, mode, shards.total)
                            measure(run, make(mode == 'shuffle'), args, batches, set_epoch=set_epoch,
                                    checker=shards.checker)
                            by_side.setdefault('%s, %s' % (name, mode), []).append(run)
                arithmetic.append(shards.arithmetic(args.workers))
                if not args.keep:
                    shards.remove(www)
            report('tar, %d shards' % args.shards, by_side,
                   [('kiv_torch ShardedIterableDataset(TarShards), %s' % m, 'webdataset (curl), %s' % m)
                    for m in modes], args, notes=arithmetic_notes(arithmetic, args))
        if 'map' in parts:
            by_side = {}
            for count in args.objects:
                objects = Objects(count, args.size)
                t = time.perf_counter()
                objects.fill(info['control_port'], www)
                print('%d objects of %d bytes under %s, filled in %.1f s (load %s)' % (
                    count, args.size, objects.prefix, time.perf_counter() - t, load()), flush=True)
                batches = -(-count // args.batch)

                def ours():
                    return ObjectMapDataset(store_info, BUCKET, prefix=objects.prefix, transform=summary)

                def s3t():
                    from s3torchconnector import S3ClientConfig, S3MapDataset
                    return S3MapDataset.from_prefix('s3://%s/%s' % (BUCKET, objects.prefix), region=REGION,
                                                    endpoint=endpoint, transform=s3torch_read,
                                                    s3client_config=S3ClientConfig(force_path_style=True))
                sides = [('kiv_torch ObjectMapDataset', ours)]
                if not args.ours_only:
                    sides.append(('s3torchconnector S3MapDataset', s3t))
                for _ in range(args.reps):
                    for mode in modes:
                        for name, make in sides:
                            run = Run(name, mode, count)
                            measure(run, make, args, batches, shuffle=mode == 'shuffle', checker=objects.checker)
                            by_side.setdefault('%s, %s' % (name, mode), []).append(run)
            report('map, %d-byte objects' % args.size, by_side,
                   [('kiv_torch ObjectMapDataset, %s' % m, 's3torchconnector S3MapDataset, %s' % m) for m in modes],
                   args)

        warn, err = benchlib.log_counts(log)
        print('connector logs: %d WARN, %d ERROR lines; load before %s, after %s' % (warn, err, load0, load()))


if __name__ == '__main__':
    main()

#!/usr/bin/env python3
"""CPU time per sample of reading tar shards through a DataLoader, by process kind, kiv_torch
beside webdataset: the work bench_tar.py's dataset figures time, counted in CPU seconds instead.

On two shared cores every process of the read (the DataLoader's workers, the training process,
the store, its nginx front) competes for the same CPU, so samples/s is bounded by the whole
path's CPU per sample; CPU time also holds up under a machine loaded by others, where wall time
does not.

Work: --shards shards of --samples samples (a .jpg of 1 to 2 x --jpg-kib KiB and a .cls), as
bench_tar.py makes them, layout files saved beside the indexes; a DataLoader of --workers fork
workers, batches of --batch; each sample summarised in the workers (bench_torch_data's
sample_summary); every epoch from a cold start (TarShards made in the run) and checked.

Sides: ours in order with the layouts from the member headers, ours in order, mix and blocks
with layout files; webdataset in order and shuffled (curl per shard, as bench_tar.py reads it).

Per run and side, CPU seconds per 1000 samples:
  workers  each worker's own (getrusage at the end of its share), plus what it waited for
           (webdataset's curl); also by thread name (the threads alive at the end, at the
           clock's tick);
  main     the training process (getrusage of this process, all its threads);
  store    the store's process tree (/proc);
  front    nginx's process tree (/proc).
Every run is printed with its samples/s (wall time of the epoch), then min / median / max per
side and kind.

--profile SIDE runs SIDE once more with cProfile in each worker (timed by the worker's host
thread's CPU time) and prints the functions with the most own time, summed over the workers.

Usage: PYTHONPATH=<build>/src:python .venv/bin/python bench/bench_tar_cpu.py [--shards 8] [--samples 500]
       [--jpg-kib 24] [--workers 2] [--batch 64] [--reps 3] [--sides order,mix,...] [--profile order]
"""

import argparse
import cProfile
import io
import json
import os
import pstats
import resource
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(REPO, 'python'))
from bench_kivstore import BUCKET  # noqa: E402
import bench_torch_data as btd  # noqa: E402
import benchlib  # noqa: E402
from benchlib import load  # noqa: E402

from torch.utils.data import IterableDataset  # noqa: E402

KINDS = ('workers', 'main', 'store', 'front', 'all', 'samples/s')


def _cpu(usage):
    return usage.ru_utime + usage.ru_stime


class Counted(IterableDataset):
    """inner, with each worker writing its CPU seconds (and, profiling, its profile) to a file
    of its own in `out` once its share is read."""

    def __init__(self, inner, out, profile=False):
        self.inner, self.out, self.profile = inner, out, profile

    def __iter__(self):
        # the host thread's CPU time: the store's answers are waited for, not worked on
        prof = cProfile.Profile(time.thread_time) if self.profile else None
        if prof:
            prof.enable()
        yield from self.inner
        if prof:
            prof.disable()
            prof.dump_stats(os.path.join(self.out, 'prof.%d' % os.getpid()))
        with open(os.path.join(self.out, 'cpu.%d' % os.getpid()), 'w') as f:
            json.dump([_cpu(resource.getrusage(resource.RUSAGE_SELF)),
                       _cpu(resource.getrusage(resource.RUSAGE_CHILDREN)), _threads_cpu()], f)


def _threads_cpu():
    """{thread name: CPU seconds} of this process's live threads (the host thread named "host")."""
    out = {}
    tick = os.sysconf('SC_CLK_TCK')
    for t in os.listdir('/proc/self/task'):
        try:
            with open('/proc/self/task/%s/stat' % t) as f:
                text = f.read()
        except OSError:
            continue
        name = 'host' if int(t) == os.getpid() else text[text.index('(') + 1:text.rindex(')')]
        fields = text.rsplit(')', 1)[1].split()
        out[name] = out.get(name, 0.0) + (int(fields[11]) + int(fields[12])) / tick
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument('--shards', type=int, default=8)
    ap.add_argument('--samples', type=int, default=500, help='samples per shard')
    ap.add_argument('--jpg-kib', type=int, default=24)
    ap.add_argument('--workers', type=int, default=2)
    ap.add_argument('--batch', type=int, default=64)
    ap.add_argument('--reps', type=int, default=3)
    ap.add_argument('--sides', default='headers,order,mix,blocks,wds,wds-shuffled')
    ap.add_argument('--profile', default='', help='a side to run once more under cProfile in its workers')
    ap.add_argument('--top', type=int, default=30, help='functions of the profile printed')
    args = ap.parse_args()
    benchlib.under_vhosts()
    import kiv_connector as kc
    from kiv_torch import ShardedIterableDataset, StoreInfo, TarShards, tar_layout
    from bench_tar import _wds

    with benchlib.store_and_front('bench-tar-cpu-', head_query=True) as (tmp, info, port, www):
        cred = benchlib.write_cred(tmp)
        config = benchlib.write_config(os.path.join(tmp, 'config-ds.json'), os.path.join(tmp, 'log'), audit=False)
        front = StoreInfo(benchlib.kiv_endpoint(port), cred_path=cred, config_path=config)
        shards = btd.Shards(args.shards, args.samples, args.jpg_kib)
        shards.build(www, tmp, kc.new_kiv_dataset(benchlib.kiv_endpoint(port), cred_path=cred, config_path=config))
        fds = front.open()
        for key in shards.keys:
            mark, counts = tar_layout.read_index(fds, BUCKET, key[:-4] + '.idx', key)
            layout = tar_layout.group_names(tar_layout.header_names(fds, BUCKET, key, counts, key), key)
            tar_layout.save_layout(fds, BUCKET, key[:-4] + '.idx', tar_layout.layout_doc(key, mark, layout))
        total = args.shards * args.samples
        largs = argparse.Namespace(batch=args.batch, workers=args.workers)
        urls = ['pipe:%s %s/%s/%s' % (benchlib.curl_cmd(), benchlib.url(port), BUCKET, k) for k in shards.keys]

        def ours(shuffle, saved):
            def make():
                src = TarShards(front, BUCKET, shards.keys, transform=btd.sample_summary, saved_layouts=saved)
                return ShardedIterableDataset(src, shuffle=shuffle, seed=1, batch_size=args.batch)
            return make

        def theirs(shuffle):
            return lambda: _wds(urls, shuffle).map(btd.sample_summary)

        sides = {'headers': ours(False, False), 'order': ours(False, True), 'mix': ours(True, True),
                 'blocks': ours('blocks', True), 'wds': theirs(False), 'wds-shuffled': theirs(True)}
        chosen = [s for s in args.sides.split(',') if s]
        for s in chosen + ([args.profile] if args.profile else []):
            if s not in sides:
                raise SystemExit('unknown side %r (of %s)' % (s, ', '.join(sides)))

        def run(side, profile=False):
            out = tempfile.mkdtemp(dir=tmp)
            c0 = _cpu(resource.getrusage(resource.RUSAGE_SELF))
            s0, f0 = benchlib.store_cpu(), benchlib.server_cpu()
            t = time.perf_counter()
            items = btd.flat(btd.loader(Counted(sides[side](), out, profile), largs))
            wall = time.perf_counter() - t
            c1 = _cpu(resource.getrusage(resource.RUSAGE_SELF))
            s1, f1 = benchlib.store_cpu(), benchlib.server_cpu()
            shards.check(items)
            reports = [json.load(open(os.path.join(out, n))) for n in os.listdir(out) if n.startswith('cpu.')]
            if len(reports) != args.workers:
                raise SystemExit('%d of %d workers reported' % (len(reports), args.workers))
            per = 1000.0 / total
            got = {'workers': per * sum(a + b for a, b, _ in reports), 'main': per * (c1 - c0),
                   'store': per * (s1 - s0), 'front': per * (f1 - f0)}
            got['all'] = sum(got.values())
            got['samples/s'] = total / wall
            got['threads'] = {}
            for _, _, threads in reports:
                for name, v in threads.items():
                    got['threads'][name] = got['threads'].get(name, 0.0) + per * v
            return got, out

        print('%d shards x %d samples, %d workers, batch %d; CPU ms per sample (= s per 1000 samples)' % (
            args.shards, args.samples, args.workers, args.batch), flush=True)
        figures = {s: {k: [] for k in KINDS} for s in chosen}
        for rep in range(args.reps):
            print('repetition %d of %d (load %s)' % (rep + 1, args.reps, load()), flush=True)
            k = rep % max(len(chosen), 1)
            for side in chosen[k:] + chosen[:k]:
                got, _ = run(side)
                for kind in KINDS:
                    figures[side][kind].append(got[kind])
                print('  %-14s ' % side + '  '.join('%s %.3f' % (kind, got[kind]) for kind in KINDS[:-1])
                      + '  %.0f samples/s' % got['samples/s'], flush=True)
                print('  %-14s workers by thread: ' % '' + ', '.join('%s %.3f' % kv for kv in sorted(
                    got['threads'].items(), key=lambda kv: -kv[1]) if kv[1] > 0), flush=True)
        print('CPU ms per sample, min / median / max over %d runs (load now %s)' % (args.reps, load()))
        print('%-14s ' % '' + ''.join('%22s' % k for k in KINDS))
        for side in chosen:
            print('%-14s ' % side + ''.join('%22s' % ('%.3f/%.3f/%.3f' % (
                min(v), statistics.median(v), max(v))) for v in (figures[side][k] for k in KINDS[:-1]))
                + '%22s' % ('%.0f/%.0f/%.0f' % (min(figures[side]['samples/s']), statistics.median(
                    figures[side]['samples/s']), max(figures[side]['samples/s']))))
        if args.profile:
            got, out = run(args.profile, profile=True)
            print('\nprofile of %s in the workers (CPU ms per sample: %s)' % (
                args.profile, ', '.join('%s %.3f' % (k, got[k]) for k in KINDS[:-1])))
            files = [os.path.join(out, n) for n in os.listdir(out) if n.startswith('prof.')]
            text = io.StringIO()
            stats = pstats.Stats(*files, stream=text)
            stats.sort_stats('tottime').print_stats(args.top)
            print(text.getvalue())


if __name__ == '__main__':
    main()

#!/usr/bin/env python3
"""Time to resume the streamed shuffle (shuffle=True over tar shards) at a position, with no
data read: what a restarted job pays before its first sample.

Work: a rank of --samples samples in --shards shards (a layout in memory: no store); the
defaults of the streamed shuffle (4 streams, 8 walks each, a buffer of 500 per stream),
batches of --batch, one DataLoader worker; a position --left samples before the epoch's end.

Per run, wall seconds of:
  draws    the streams' draws replayed over sample numbers to the position (the mixers alone);
  resume   a worker's whole set-up of the resumed pass up to its first sample number: the
           epoch's order, the rank's stretch, the streams' chunks and lanes, the replay.
Every run is printed, then min / median / max. There is no peer: webdataset has no position.

Usage: PYTHONPATH=<build>/src:python .venv/bin/python bench/bench_stream_replay.py [--samples 1000000]
       [--shards 1000] [--batch 64] [--left 1000] [--reps 5]
"""

import argparse
import statistics
import time

import numpy as np

from kiv_torch import ShardedIterableDataset, TarShards, _streams


class _Layout(TarShards):
    # shards of equal sample counts, as TarShards describes them, without a store
    def __init__(self, shards, per):
        self._bounds = (np.arange(shards, dtype=np.int64) * per, np.full(shards, per, dtype=np.int64))
        self._count = shards * per

    def __len__(self):
        return self._count

    def block_bounds(self):
        return self._bounds


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument('--samples', type=int, default=1_000_000)
    ap.add_argument('--shards', type=int, default=1000)
    ap.add_argument('--batch', type=int, default=64)
    ap.add_argument('--left', type=int, default=1000)
    ap.add_argument('--reps', type=int, default=5)
    args = ap.parse_args()
    source = _Layout(args.shards, args.samples // args.shards)
    n = len(source)
    at = (n - args.left) // args.batch * args.batch
    draws, resume = [], []
    for rep in range(args.reps):
        ds = ShardedIterableDataset(source, shuffle=True, seed=1, batch_size=args.batch)
        ds.load_state_dict({**ds.state_dict(samples_seen=0), 'samples_seen': at})
        # the mixers alone: the streams' lanes as a pass makes them, then their replays
        _, k, parts = ds._stream_plan(1, args.batch)
        used = _streams.consumed(at, args.batch, k, n)
        lanes = [_streams.lanes_of(parts[j], ds.shuffle_lanes) for j in range(k)]
        began = time.perf_counter()
        for j in range(k):
            _streams.replay(lanes[j], ds.shuffle_buffer, np.random.default_rng([1, 0, 3, 0, j]), int(used[j]))
        draws.append(time.perf_counter() - began)
        del parts, lanes
        began = time.perf_counter()
        first = next(ds._stream_ids(0, 1, args.batch, 0))
        resume.append(time.perf_counter() - began)
        print(f'run {rep + 1}: {at} samples replayed: draws {draws[-1]:.3f} s, resume to the first sample number '
              f'{resume[-1]:.3f} s (stream {first[0]}, sample {first[1]})', flush=True)
    for name, got in (('draws', draws), ('resume', resume)):
        print(f'{name}: min {min(got):.3f} s, median {statistics.median(got):.3f} s, max {max(got):.3f} s '
              f'({len(got)} runs, {at} samples)')


if __name__ == '__main__':
    main()

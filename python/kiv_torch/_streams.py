"""The streamed shuffle of tar shards: a rank's samples (its shards in a seeded order) cut into
chunks dealt to a fixed number of streams, each stream reading its chunks through a few walks
open at once into a buffer of samples, drawn from at random with a seeded generator.

Batch b of a rank comes from stream b mod K, and DataLoader worker w of W serves the streams
congruent to w mod W: for every W dividing K the loader yields the same order. A stream's
draws are made from its counts alone (its lanes' lengths, its buffer's size), never from a
sample's bytes, so a position is a count: the draws are replayed over sample ids, the buffered
samples read again by number, and each lane goes on from where it was."""

from __future__ import annotations

from collections.abc import Callable, Iterator, Sequence
from typing import Any

import numpy as np

# chunks of a stream hold at least this many samples, where the stream has them: a chunk is
# at least one walk (one request per shard it touches)
_CHUNK_MIN = 64


def batch_sizes(per: int, batch: int) -> np.ndarray:
    """The sizes of a rank's batches: per samples in batches of `batch`, the last one short."""
    n = -(-per // batch)
    sizes = np.full(n, batch, dtype=np.int64)
    if n:
        sizes[-1] = per - batch * (n - 1)
    return sizes


def stream_lengths(per: int, batch: int, streams: int) -> np.ndarray:
    """Samples of each stream: the sizes of the batches b with b mod streams == j."""
    sizes = batch_sizes(per, batch)
    out = np.zeros(streams, dtype=np.int64)
    np.add.at(out, np.arange(len(sizes)) % streams, sizes)
    return out


def consumed(before: int, batch: int, streams: int, per: int) -> np.ndarray:
    """Samples of each stream handed out with the rank's first `before` samples."""
    sizes = batch_sizes(min(before, per), batch)
    out = np.zeros(streams, dtype=np.int64)
    np.add.at(out, np.arange(len(sizes)) % streams, sizes)
    return out


def chunks(ids: np.ndarray, lengths: np.ndarray, parts: int) -> list[list[np.ndarray]]:
    """The rank's ids cut for the streams: `parts` rounds, in each round one chunk per stream
    in turn, stream j's chunks together `lengths[j]` long. A stream so draws from the whole of
    the rank's stretch, not from one part of it."""
    k = len(lengths)
    out: list[list[np.ndarray]] = [[] for _ in range(k)]
    at = 0
    for r in range(parts):
        for j in range(k):
            size = int(lengths[j] * (r + 1) // parts - lengths[j] * r // parts)
            if size:
                out[j].append(ids[at:at + size])
            at += size
    return out


def lanes_of(parts: list[np.ndarray], lanes: int) -> list[np.ndarray]:
    """A stream's chunks joined into `lanes` lanes read side by side, each a run of
    consecutive chunks (lanes far apart in the rank's stretch, each read in order)."""
    q = len(parts)
    if not q:
        return []
    n = min(lanes, q)
    return [np.concatenate(parts[q * i // n:q * (i + 1) // n]) for i in range(n)]


class Mixer:
    """One stream's draws, made at once: the lane of each pull (a uniform permutation of the
    lanes' labels, each lane's label as often as it has samples: the same as drawing a lane
    weighted by what it still holds, so the lanes end together), the buffer slot each sample
    goes out of while samples are left to pull (a pulled sample takes its place), and the
    order the last buffer drains in. The same draws over ids (a replay) and over samples (a
    pass) give the same order; a replay to a count is a few array operations, with no step
    per sample, and leaves the buffer's ids and each lane's position."""

    def __init__(self, lane_lengths: Sequence[int], size: int, rng: np.random.Generator) -> None:
        counts = np.asarray(lane_lengths, dtype=np.int64)
        self.total = total = int(counts.sum())
        self.size = min(max(1, size), total)
        self.steady = total - self.size
        self.lanes = rng.permutation(np.repeat(np.arange(len(counts), dtype=np.min_scalar_type(len(counts))),
                                               counts))
        # 3 bytes a sample with the lanes' labels, for buffers of up to 65536
        self.slots = rng.integers(0, self.size, self.steady, dtype=np.uint16 if self.size <= 1 << 16 else np.int64) \
            if self.size else np.zeros(0, dtype=np.uint16)
        self.drain = rng.permutation(self.size)
        # items handed out; samples pulled from each lane; the buffer by slot (None: handed
        # out while draining), empty until the first item is asked for
        self.at = 0
        self.taken = [0] * len(counts)
        self.buf: list[Any] = []

    def replay(self, lanes: Sequence[np.ndarray], count: int) -> None:
        """Moves a new mixer on by `count` items over ids (lanes[l]: lane l's ids)."""
        c = min(int(count), self.total)
        if c <= 0:
            return
        size, steady = self.size, self.steady
        moved = min(c, steady)
        pulled = size + moved
        labels = self.lanes[:pulled]
        taken = np.bincount(labels, minlength=len(lanes))
        # the pulls' ids: each lane's ids at the places its label comes
        ids = np.empty(pulled, dtype=np.int64)
        ids[np.argsort(labels, kind="stable")] = np.concatenate([x[:n] for x, n in zip(lanes, taken)])
        buf = ids[:size].copy()
        if moved:
            # each slot holds the sample pulled at its last draw, or its first one
            slots, back = np.unique(self.slots[:moved][::-1], return_index=True)
            buf[slots] = ids[size + moved - 1 - back]
        out: list[Any] = buf.tolist()
        for d in self.drain[:c - moved]:
            out[d] = None
        self.at, self.taken, self.buf = c, taken.tolist(), out

    def run(self, pull: Callable[[int], Any], count: int) -> Iterator[Any]:
        """Up to count items, pulling from the lanes with pull(lane) as the buffer needs."""
        buf, taken, lanes, size, steady = self.buf, self.taken, self.lanes, self.size, self.steady
        while count > 0 and self.at < self.total:
            if not self.at and not buf:
                for lane in lanes[:size].tolist():
                    buf.append(pull(lane))
                    taken[lane] += 1
            t = self.at
            if t < steady:
                s = int(self.slots[t])
                item = buf[s]
                lane = int(lanes[size + t])
                buf[s] = pull(lane)
                taken[lane] += 1
            else:
                s = int(self.drain[t - steady])
                item, buf[s] = buf[s], None
            self.at = t + 1
            count -= 1
            yield item


def replay(lanes: list[np.ndarray], size: int, rng: np.random.Generator, count: int) -> Mixer:
    """A stream's mixer after its first `count` draws, over ids."""
    mixer = Mixer([len(x) for x in lanes], size, rng)
    mixer.replay(lanes, count)
    return mixer

"""The streamed shuffle of tar shards: a rank's samples (its shards in a seeded order) cut into
chunks dealt to a fixed number of streams, each stream reading its chunks through a few walks
open at once into a buffer of samples, drawn from at random with a seeded generator.

Batch b of a rank comes from stream b mod K, and DataLoader worker w of W serves the streams
congruent to w mod W: for every W dividing K the loader yields the same order. Every draw
depends on counts only (which lane holds samples, how full the buffer is), never on a sample's
bytes, so a position is a count: the draws are replayed over sample ids, the buffered samples
read again by number, and each lane goes on from where it was."""

from __future__ import annotations

from collections.abc import Callable, Iterator, Sequence
from typing import Any

import numpy as np

# chunks of a stream hold at least this many samples, where the stream has them: a chunk is
# at least one walk (one request per shard it touches)
_CHUNK_MIN = 64
# uniform draws taken from the generator at a time
_DRAWS = 4096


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
    """One stream's draws: which lane a sample is taken from (at random, weighted by what each
    lane still holds, so the lanes end together) and which buffered sample goes out next (at
    random). The same draws over ids (a replay) and over samples (a pass) give the same order;
    a replay stopped at a count leaves the buffer's ids and each lane's position."""

    def __init__(self, lane_lengths: Sequence[int], size: int, rng: np.random.Generator) -> None:
        self.left = [int(n) for n in lane_lengths]
        self.taken = [0] * len(self.left)
        self.total = sum(self.left)
        self.size = max(1, size)
        self.buf: list[Any] = []
        self._rng = rng
        self._draws = np.empty(0)
        self._at = 0

    def _u(self) -> float:
        if self._at == len(self._draws):
            self._draws = self._rng.random(_DRAWS)
            self._at = 0
        u = float(self._draws[self._at])
        self._at += 1
        return u

    def run(self, pull: Callable[[int], Any], count: int) -> Iterator[Any]:
        """Up to count items, pulling from the lanes with pull(lane) as the buffer needs."""
        buf, left, taken, size = self.buf, self.left, self.taken, self.size
        while count > 0:
            while len(buf) < size and self.total:
                x = self._u() * self.total
                lane, last = 0, len(left) - 1
                while lane < last and x >= left[lane]:
                    x -= left[lane]
                    lane += 1
                if not left[lane]:  # rounding at the top end
                    lane = max(i for i, n in enumerate(left) if n)
                left[lane] -= 1
                self.total -= 1
                item = pull(lane)
                taken[lane] += 1
                buf.append(item)
            if not buf:
                return
            s = int(self._u() * len(buf))
            item = buf[s]
            last = buf.pop()
            if s < len(buf):
                buf[s] = last
            count -= 1
            yield item


def replay(lanes: list[np.ndarray], size: int, rng: np.random.Generator, count: int) -> tuple[Mixer, list[int]]:
    """A stream's mixer after its first `count` draws, over ids; and those ids in order."""
    mixer = Mixer([len(x) for x in lanes], size, rng)
    at = [0] * len(lanes)

    def pull(lane: int) -> int:
        i = int(lanes[lane][at[lane]])
        at[lane] += 1
        return i

    out = list(mixer.run(pull, count))
    return mixer, out

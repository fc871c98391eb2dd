"""Sharding and order: a source's samples as an iterable dataset split across ranks and
DataLoader workers, shuffled reproducibly, resumable mid-epoch."""

from __future__ import annotations

import ctypes
import itertools
import operator
import sys
from collections.abc import Iterable, Iterator, Mapping, Sequence
from types import FrameType
from typing import Any, Generic, Literal, Protocol, TypeVar, Union

import numpy as np

import torch
import torch.distributed as dist
from torch.utils.data import IterableDataset, get_worker_info
from torch.utils.data._utils.fetch import _IterableDatasetFetcher

from . import _streams
from .objects import ObjectMapDataset
from .pipeline import PipelineStages
from .tar_shards import TarShards, _Checks

__all__ = ["ShardedIterableDataset"]

T = TypeVar("T")
T_co = TypeVar("T_co", covariant=True)

# 4: shuffle=True over tar shards is the streamed shuffle; 5: its draws made per stream at once
_STATE_VERSION = 5
# fields of the block shared with DataLoader workers (see _Shared); _STREAMS, _BATCH: the
# streams and batch size the last streamed pass of a worker used; _LOADED_STREAMS,
# _LOADED_BATCH: those of a loaded position of the streamed shuffle (0: any)
(_EPOCH, _SEED, _LOADED, _NSEG, _START_EPOCH, _START_SEEN, _GEN, _WORKER_GEN, _STREAMS, _BATCH, _LOADED_STREAMS,
 _LOADED_BATCH, _FIELDS) = range(13)
# runs of the epoch's order a loaded position may leave (each resume adds at most one per rank)
_MAX_SEGMENTS = 4096
_U64 = 1 << 64
_END = object()
# samples of a tar shard that a mixing shuffle keeps adjacent: read with one request
_TAR_RUN = 4

Split = Literal["shard", "sample"]
Shuffle = Union[bool, Literal["stream", "mix", "blocks"]]
# the streamed shuffle's defaults: streams of a rank (the worker counts that keep its order are
# those dividing it), walks open per stream, samples buffered per stream
_STREAMS_DEFAULT = 4
_LANES_DEFAULT = 8
_BUFFER_DEFAULT = 500


class _Source(Protocol[T_co]):
    # what ShardedIterableDataset needs of its source
    def __len__(self) -> int: ...
    def blocks(self) -> list[tuple[int, int]]: ...
    # ids: a sequence of ints or an integer array
    def stream(self, ids: Any) -> Iterator[T_co]: ...


class _Shared:
    """The epoch and the position, in memory shared with the DataLoader's workers.

    Made before any worker starts: forked workers inherit the mapping, spawned ones receive
    it through the pickler DataLoader uses (torch shares the tensor's memory, not a copy).
    Persistent workers keep their dataset for the loader's life and read these fields anew
    at the start of every pass, so set_epoch() and load_state_dict() in the training
    process reach them. Written only between passes; a pass reads them once. A loaded
    position is the runs [start, end) of the epoch's order still to be taken.
    """

    def __init__(self) -> None:
        self.block = torch.zeros(_FIELDS, dtype=torch.int64)
        self.block.share_memory_()  # type: ignore[no-untyped-call]
        self.runs = torch.zeros(2 * _MAX_SEGMENTS, dtype=torch.int64)
        self.runs.share_memory_()  # type: ignore[no-untyped-call]

    def __getitem__(self, field: int) -> int:
        return int(self.block[field])

    def __setitem__(self, field: int, value: int) -> None:
        self.block[field] = int(value)

    def segments(self) -> np.ndarray:
        n = self[_NSEG]
        return self.runs[:2 * n].numpy().reshape(n, 2).copy()

    def set_segments(self, segs: np.ndarray) -> None:
        n = len(segs)
        if n > _MAX_SEGMENTS:
            raise ValueError(f"a position of {n} runs of the epoch's order; at most {_MAX_SEGMENTS} are kept")
        self.runs[:2 * n] = torch.from_numpy(np.ascontiguousarray(segs, dtype=np.int64).reshape(-1))
        self[_NSEG] = n


def _block_bounds(source: _Source[Any]) -> tuple[np.ndarray, np.ndarray]:
    """The starts and lengths of the source's blocks, as arrays (from the source's own arrays
    when it has them: blocks of one object would be a tuple per object, on every pass)."""
    bounds = getattr(source, "block_bounds", None)
    if bounds is not None:
        starts, lengths = bounds()
        return starts, lengths
    blocks = source.blocks()
    return (np.array([a for a, _ in blocks], dtype=np.int64), np.array([z - a for a, z in blocks], dtype=np.int64))


def _merged(segs: Iterable[tuple[int, int]]) -> np.ndarray:
    out: list[list[int]] = []
    for a, b in segs:
        if b <= a:
            continue
        if out and out[-1][1] == a:
            out[-1][1] = b
        else:
            out.append([a, b])
    return np.array(out, dtype=np.int64).reshape(-1, 2)


def _ranges(starts: np.ndarray, lengths: np.ndarray, dtype: Any = np.int64) -> np.ndarray:
    """The integers of [starts[i], starts[i] + lengths[i]) for each i, in turn, as dtype (which
    must hold the starts and the total length)."""
    lengths = lengths.astype(np.int64)
    total = int(lengths.sum())
    out = np.arange(total, dtype=dtype)
    out += np.repeat((starts.astype(np.int64) - (np.cumsum(lengths) - lengths)).astype(dtype), lengths)
    return out


def _mixed(starts: np.ndarray, lengths: np.ndarray, run: int, group: int, rand: np.ndarray,
           dtype: Any) -> np.ndarray | None:
    """The mixing shuffle's order of the blocks [starts[i], starts[i] + lengths[i]) (already in
    their shuffled order): in each group of `group` consecutive blocks, the runs of `run`
    adjacent samples sorted by their value in rand (one per run, in block order), each run's
    samples in order. Worked out per run, not per sample: every DataLoader worker makes it at
    the start of a pass, and arrays of a few values per sample stay in its heap after they are
    freed. None when two runs of a group draw the same value (the samples of such runs
    interleave: `_mixed_by_sample` says how)."""
    runs = -(-lengths // run)
    count = int(runs.sum())
    block = np.repeat(np.arange(len(runs), dtype=dtype), runs)
    within = np.arange(count, dtype=dtype)
    within -= np.repeat((np.cumsum(runs) - runs).astype(dtype), runs)
    within *= run
    first = starts.astype(dtype)[block]
    size = first + lengths.astype(dtype)[block]  # the block's end, then the run's size
    first += within
    del within
    size -= first
    np.minimum(size, run, out=size)
    block //= group
    by = np.lexsort((rand, block))
    if count > 1:
        r, g = rand[by], block[by]
        if np.any((r[1:] == r[:-1]) & (g[1:] == g[:-1])):
            return None
        del r, g
    del block
    first, size = first[by], size[by]
    del by
    return first if run == 1 else _ranges(first, size, dtype)


def _mixed_by_sample(starts: np.ndarray, lengths: np.ndarray, run: int, group: int, rand: np.ndarray,
                     dtype: Any) -> np.ndarray:
    # the same order sorted sample by sample: runs of equal value interleave by position
    ordered = _ranges(starts, lengths)
    block_of = np.repeat(np.arange(len(lengths), dtype=np.int64), lengths)
    pos = np.arange(len(ordered), dtype=np.int64) - np.repeat(np.cumsum(lengths) - lengths, lengths)
    runs = -(-lengths // run)
    run_of = np.repeat(np.cumsum(runs) - runs, lengths) + pos // run
    return ordered[np.lexsort((pos, rand[run_of], block_of // group))].astype(dtype)


def _taken(segs: np.ndarray, world: int, per: int, split: str, k: int) -> np.ndarray:
    """The runs left of segs once every one of world ranks has taken k of its per samples."""
    lengths = segs[:, 1] - segs[:, 0]
    m = int(lengths.sum())
    k = max(0, min(k, per))
    if split == "sample":
        gone = [(0, min(k * world, m))]
    else:
        gone = [(r * per, min(r * per + k, m)) for r in range(world) if r * per < m]
    # the complement of what was taken, in positions of the runs' concatenation, mapped back
    keep: list[tuple[int, int]] = []
    at = 0
    for a, b in gone:
        if a > at:
            keep.append((at, a))
        at = max(at, b)
    if at < m:
        keep.append((at, m))
    ends = np.cumsum(lengths)
    out: list[tuple[int, int]] = []
    for x, y in keep:
        i = int(np.searchsorted(ends, x, side="right"))
        while x < y:
            base = int(ends[i] - lengths[i])
            a = int(segs[i, 0]) + (x - base)
            step = min(y, int(ends[i])) - x
            out.append((a, a + step))
            x += step
            i += 1
    return _merged(out)


def _loader_batch_size(frame: FrameType | None) -> int | None:
    """The batch size of the DataLoader whose worker asks for the first sample, or None when
    the caller is not a DataLoader's fetcher. A worker is not told its loader's batch size;
    the fetcher asks for a batch by a list of that many indices."""
    if frame is None or frame.f_code.co_name != "fetch":
        return None
    fetcher = frame.f_locals.get("self")
    if not isinstance(fetcher, _IterableDatasetFetcher):
        return None
    if not fetcher.auto_collation:
        return 1  # batch_size=None: every sample is an item of its own
    index = frame.f_locals.get("possibly_batched_index")
    return len(index) if isinstance(index, Sequence) else None


class ShardedIterableDataset(PipelineStages, IterableDataset[T], Generic[T]):
    """An iterable dataset over an `ObjectMapDataset` or `TarShards`, split across ranks and
    DataLoader workers, shuffled reproducibly, resumable mid-epoch.

    source      the samples (`ObjectMapDataset` or `TarShards`; their transform applies).
                Its blocks are its tar shards, or runs of `block_size` objects.
    shuffle     False: the samples in order. True over tar shards (or "stream"): the
                streamed shuffle — the shards in a seeded order, this rank's stretch of
                them cut into chunks dealt to `shuffle_streams` streams (chunk i to stream
                i mod K, so each stream draws from all over the stretch); a stream reads its
                chunks through `shuffle_lanes` walks open at once into a buffer of
                `shuffle_buffer` samples and hands them out drawn at random (seeded).
                Batch b of the rank comes from stream b mod K; DataLoader worker w of W
                serves the streams congruent to w mod W, so the order is the same for every
                number of workers dividing K (under another number, K is raised to the
                next multiple of it for the pass). It needs the loader's batch size (given
                or learnt). True over objects (or "mix"): the
                blocks in a seeded order, and inside each group of `shuffle_shards`
                consecutive blocks of that order (default: all of them) the runs of
                `shuffle_run` adjacent samples in a seeded order, so a batch mixes samples
                from all over the group: a layout sorted by class comes out mixed. "blocks":
                the blocks in a seeded order, the samples inside each block shuffled in
                windows of `shuffle_window` samples (None: the whole block), which keeps a
                sorted layout sorted across blocks.
                "mix" and "blocks" orders are a pure function of (seed, epoch, position):
                the same seed gives the same order in any process, under any number of
                workers or ranks. The streamed order depends on the seed, the epoch, the
                rank and world size, the batch size and the streams.
    shuffle_buffer, shuffle_streams, shuffle_lanes
                the streamed shuffle's buffer (samples per stream, default 500), its
                streams per rank (default 4) and its walks open per stream (default 8). A
                worker holds the samples of the buffers of its K / W streams. `.shuffle(N)`,
                as webdataset users write it, sets the buffer (and turns the streamed
                shuffle on): see `shuffle`.
    shuffle_shards, shuffle_run
                see shuffle; `shuffle_run` defaults to 4 for tar shards (a run is read
                with one request) and 1 for objects.
    seed        the shuffle's seed.
    split       how the ranks share an epoch. "shard" (default for tar shards): rank r takes
                the r-th of `world` equal stretches of the epoch's order, so it reads whole
                shards (in order when not shuffled), sharing at most one with each
                neighbour; "sample" (default for objects): rank r takes every world-th sample
                from the r-th on.
    equal       "drop" (default) or "pad": every rank yields the same number of samples
                per epoch, by leaving out the last (fewer than world size) samples of the
                epoch's order or by repeating samples from its start.
    batch_size  the DataLoader's batch size. Workers take turns batch by batch, the way the
                DataLoader collects them, so the loader yields this rank's samples in the
                epoch's order whatever the number of workers (a worker reads a batch of
                adjacent samples with one request). None (default): each worker
                learns it from its loader; a number is checked against the loader's
                (ValueError when they differ: the resume position would be wrong).
    rank, world_size
                this process's rank and the number of ranks; by default those of the
                initialised default process group, else 0 and 1.

    Call `set_epoch(epoch)` before each epoch, as with DistributedSampler. The epoch and a
    loaded position reach the loader's workers also when they are persistent
    (`persistent_workers=True`): they live in memory shared with the workers.

    Memory: the epoch's order is one integer array (4 bytes a sample, 8 beyond 2**31
    samples) made at the start of each pass, of which a worker keeps its own share; no
    Python object per sample. The mixing shuffle holds no buffer of samples: a run is read
    when its batch is, so a worker holds the bytes of at most 256 samples waiting to be put
    in order, plus the prefetch buffers of its reads.

    Epoch order and split: the epoch's order S is cut to what is left of it (all of it, or
    what a loaded state says is left); rank r takes its stretch of the rest (split "shard")
    or every world-th sample of it (split "sample"); worker w of W takes that rank's
    batches w, w + W, ...

    Resume. The position is one number, `samples_seen`: the samples this rank has taken
    from its loader since the epoch began, counting those taken before any resume (a count
    restored from the checkpoint goes on from where it was; after `set_epoch()` of the next
    epoch it starts at 0 again). `state_dict(samples_seen=k)` records the epoch, the seed,
    k, and which runs of the epoch's order are left once every rank has taken its samples
    up to k ("remaining"; "consumed" counts the rest); `load_state_dict()` of it makes passes
    of that epoch yield exactly what is left, under any number of workers and ranks and either
    split, until `set_epoch()` moves on. The state's "samples_seen" is the count to go on
    from after loading it. Without samples_seen, `state_dict()` counts what this process's
    iterator yielded: inside a DataLoader worker (where torchdata's StatefulDataLoader
    calls it) the state is that worker's, and loads back into the same worker of a loader
    with the same number of workers; in a process that iterates the dataset itself it is
    the rank's; in a process whose loader's workers iterate it, it cannot know (ValueError).
    """

    def __init__(
        self,
        source: ObjectMapDataset[T] | TarShards[T],
        *,
        shuffle: Shuffle = False,
        seed: int = 0,
        shuffle_window: int | None = None,
        shuffle_shards: int | None = None,
        shuffle_run: int | None = None,
        shuffle_buffer: int = _BUFFER_DEFAULT,
        shuffle_streams: int = _STREAMS_DEFAULT,
        shuffle_lanes: int = _LANES_DEFAULT,
        split: Split | None = None,
        equal: Literal["drop", "pad"] = "drop",
        batch_size: int | None = None,
        rank: int | None = None,
        world_size: int | None = None,
    ) -> None:
        if equal not in ("drop", "pad"):
            raise ValueError("equal must be 'drop' or 'pad'")
        if shuffle not in (False, True, "stream", "mix", "blocks"):
            raise ValueError("shuffle must be False, True, 'stream', 'mix' or 'blocks'")
        tar = isinstance(source, TarShards)
        if shuffle == "stream" and not tar:
            raise ValueError("the streamed shuffle reads tar shards: shuffle objects with True or 'mix'")
        if shuffle_buffer < 0:
            raise ValueError("shuffle_buffer must not be negative")
        if split is None:
            split = "shard" if tar else "sample"
        if split not in ("shard", "sample"):
            raise ValueError("split must be 'shard' or 'sample'")
        if batch_size is not None and batch_size < 1:
            raise ValueError("batch_size must be positive")
        for name, v in (("shuffle_window", shuffle_window), ("shuffle_shards", shuffle_shards),
                        ("shuffle_run", shuffle_run), ("shuffle_streams", shuffle_streams),
                        ("shuffle_lanes", shuffle_lanes)):
            if v is not None and v < 1:
                raise ValueError(f"{name} must be positive")
        if (rank is None) != (world_size is None):
            raise ValueError("give both rank and world_size, or neither")
        if world_size is not None and rank is not None and not 0 <= rank < world_size:
            raise ValueError("rank must be in [0, world_size)")
        self.source: _Source[T] = source
        # the order followed: None (in order), "stream", "mix" or "blocks"
        self._mode = None if not shuffle else "stream" if shuffle is True and tar else \
            "mix" if shuffle is True else shuffle
        self.shuffle_buffer = int(shuffle_buffer)
        self.shuffle_streams = int(shuffle_streams)
        self.shuffle_lanes = int(shuffle_lanes)
        self.shuffle_window = shuffle_window
        self.shuffle_shards = shuffle_shards
        self.shuffle_run = shuffle_run if shuffle_run is not None else _TAR_RUN if tar else 1
        self.split: Split = split
        self.equal = equal
        self.batch_size = batch_size
        self._rank = rank
        self._world = world_size
        self._shared = _Shared()
        self._shared[_SEED] = int(seed)
        self._shared[_GEN] = 1  # a worker pass records the generation it began in: 0 is none
        # a worker's own state loaded into it: (num_workers, worker id, samples it had
        # yielded, and the (runs left, epoch, seed) it belongs to)
        self._worker_resume: tuple[int, int, int, tuple[tuple[int, int], ...], int, int] | None = None
        # this process's pass: the position change it started after (-1: none since), the
        # runs it started from and the count before them, and the samples it yielded
        self._pass_gen = -1
        self._pass_runs = np.zeros((0, 2), dtype=np.int64)
        self._pass_seen = 0
        self._yielded = 0
        self._batch = batch_size or 1

    # -- the shared position -------------------------------------------------
    @property
    def epoch(self) -> int:
        """The epoch whose order the next pass follows."""
        return self._shared[_EPOCH]

    @property
    def seed(self) -> int:
        """The shuffle's seed."""
        return self._shared[_SEED]

    def _changed(self) -> None:
        self._shared[_GEN] = self._shared[_GEN] + 1

    def _loaded(self) -> bool:
        sh = self._shared
        return bool(sh[_LOADED]) and sh[_START_EPOCH] == sh[_EPOCH]

    def _resume_runs(self) -> np.ndarray:
        """The runs of the epoch's order left to take: all of it unless a position is loaded."""
        if self._loaded():
            return self._shared.segments()
        n = len(self.source)
        return np.array([[0, n]] if n else [], dtype=np.int64).reshape(-1, 2)

    def _resume_seen(self) -> int:
        return self._shared[_START_SEEN] if self._loaded() else 0

    def _resume_worker(self) -> tuple[int, int, int] | None:
        r = self._worker_resume
        if r is None or (r[3], r[4], r[4], r[5]) != (_runs_key(self._resume_runs()), self._shared[_START_EPOCH],
                                                     self.epoch, self.seed) or not self._loaded():
            return None
        return r[0], r[1], r[2]

    # -- order ---------------------------------------------------------------
    def set_epoch(self, epoch: int) -> None:
        """Selects the epoch whose order the next pass follows; a loaded position is
        forgotten when the epoch changes."""
        sh = self._shared
        sh[_EPOCH] = int(epoch)
        if sh[_EPOCH] != sh[_START_EPOCH]:
            sh[_LOADED], sh[_START_SEEN] = 0, 0
        self._changed()

    def shuffle(self, size: int) -> ShardedIterableDataset[T]:
        """webdataset's `.shuffle(N)` for tar shards: the streamed shuffle with a buffer of `size`
        samples per stream (`shuffle_buffer`), turned on if the dataset was made unshuffled (its
        shards then come in a seeded order too). `shuffle(0)`: no buffer; an unshuffled dataset
        stays unshuffled, as webdataset's `.shuffle(0)` changes nothing. Sets this dataset's
        buffer and returns it, for chaining: its epoch, position and stages stay one. Called
        before the dataset is iterated or a position loaded (ValueError after: a position
        depends on the buffer, and loader workers keep the buffer they started with)."""
        n = operator.index(size)
        if n < 0:
            raise ValueError("shuffle() takes a buffer size of 0 or more samples")
        if not isinstance(self.source, TarShards):
            raise ValueError("shuffle(N) sets the buffer of the streamed shuffle, which reads tar shards: "
                             "shuffle objects with ShardedIterableDataset(..., shuffle=True)")
        if self._mode not in (None, "stream"):
            raise ValueError(f"shuffle(N) sets the buffer of the streamed shuffle, not of shuffle={self._mode!r}")
        sh = self._shared
        if self._pass_gen != -1 or sh[_WORKER_GEN] or sh[_LOADED]:
            raise ValueError("shuffle(N) must come before the dataset is iterated or a position is loaded: "
                             "a position depends on the buffer")
        self.shuffle_buffer = n
        if n and self._mode is None:
            self._mode = "stream"
        return self

    def rank_and_world(self) -> tuple[int, int]:
        """(rank, world size) this dataset splits for."""
        if self._rank is not None and self._world is not None:
            return self._rank, self._world
        if dist.is_available() and dist.is_initialized():
            return dist.get_rank(), dist.get_world_size()
        return 0, 1

    def __getstate__(self) -> dict[str, Any]:
        # spawned DataLoader workers have no process group: they split for the rank that
        # pickled them
        state = dict(self.__dict__)
        if state["_rank"] is None:
            state["_rank"], state["_world"] = self.rank_and_world()
        return state

    def _shuffle_key(self) -> tuple[Any, ...]:
        if self._mode == "stream":
            return ("stream", self.shuffle_buffer, self.shuffle_streams, self.shuffle_lanes)
        return (self._mode or False, self.shuffle_window, self.shuffle_shards, self.shuffle_run)

    def epoch_order(self, epoch: int | None = None) -> list[int]:
        """Every sample number once, in the order of `epoch` (default: the current one)."""
        return self._order(epoch).tolist()  # type: ignore[no-any-return]

    def _order(self, epoch: int | None = None) -> np.ndarray:
        # the epoch's order as an integer array: no Python object per sample
        e = self.epoch if epoch is None else int(epoch)
        starts, lengths = _block_bounds(self.source)
        n = len(self.source)
        dtype = np.int32 if n < (1 << 31) else np.int64
        if not self._mode or not len(starts):
            return _ranges(starts, lengths, dtype)
        mode = self._mode
        rng = np.random.default_rng([self.seed % _U64, e % _U64, {"blocks": 1, "mix": 2, "stream": 3}[mode]])
        perm = rng.permutation(len(starts))
        starts, lengths = starts[perm], lengths[perm]
        if mode == "stream":
            # the shards in their order; the streams mix them
            return _ranges(starts, lengths, dtype)
        if mode == "mix":
            run, group = self.shuffle_run, self.shuffle_shards or len(starts)
            rand = rng.random(int((-(-lengths // run)).sum()))
            out = _mixed(starts, lengths, run, group, rand, dtype)
            return out if out is not None else _mixed_by_sample(starts, lengths, run, group, rand, dtype)
        ordered = _ranges(starts, lengths)
        block_of = np.repeat(np.arange(len(starts), dtype=np.int64), lengths)
        pos = np.arange(len(ordered), dtype=np.int64) - np.repeat(np.cumsum(lengths) - lengths, lengths)
        window = self.shuffle_window or max(int(lengths.max()), 1)
        keys = (rng.random(len(ordered)), pos // window, block_of)
        return ordered[np.lexsort(keys)].astype(dtype)

    def _per_rank(self, remaining: int, world: int) -> int:
        return remaining // world if self.equal == "drop" else -(-remaining // world)

    def __len__(self) -> int:
        """Samples this rank yields in the next pass."""
        _, world = self.rank_and_world()
        runs = self._resume_runs()
        per = self._per_rank(int((runs[:, 1] - runs[:, 0]).sum()), world)
        if self._mode == "stream":
            # a streamed position is a count of the rank's samples
            return max(0, per - self._resume_seen())
        return per

    def rank_positions(self) -> list[int]:
        """Sample numbers this rank yields in the next pass, in order (the streamed shuffle's
        for the batch size given or last learnt, under a number of workers dividing
        `shuffle_streams`)."""
        if self._mode == "stream":
            return [i for _, i in self._stream_ids(0, 1, self._batch, 0)]
        return self._rank_positions().tolist()  # type: ignore[no-any-return]

    # -- the streamed shuffle ------------------------------------------------
    def _stream_plan(self, workers: int, batch: int) -> tuple[np.ndarray, int, list[list[np.ndarray]]]:
        """(the rank's samples before mixing, the streams, each stream's chunks) of a pass."""
        ranked = self._rank_positions()
        k = self.shuffle_streams
        if k % workers:
            k = workers * -(-k // workers)
        lengths = _streams.stream_lengths(len(ranked), batch, k)
        starts, _ = _block_bounds(self.source)
        shards = len(np.unique(np.searchsorted(starts, ranked, side="right"))) if len(ranked) else 0
        shortest = int(lengths[lengths > 0].min()) if len(ranked) else 0
        parts = max(self.shuffle_lanes, min(shards, shortest // _streams._CHUNK_MIN))
        return ranked, k, _streams.chunks(ranked, lengths, parts)

    def _stream_start(self, k: int, workers: int, batch: int) -> int:
        """The rank's samples handed out before this pass (a loaded position), checked against
        what the pass can resume exactly."""
        start = self._resume_seen()
        if not start:
            return 0
        sh = self._shared
        if sh[_LOADED_BATCH] and sh[_LOADED_BATCH] != batch:
            raise ValueError(f"the position was taken with batches of {sh[_LOADED_BATCH]}, this loader's are "
                             f"{batch}: the streamed shuffle resumes only with the same batch size")
        if sh[_LOADED_STREAMS] and sh[_LOADED_STREAMS] != k:
            raise ValueError(f"the position was taken with {sh[_LOADED_STREAMS]} streams, this pass has {k} "
                             f"({workers} workers): the streamed shuffle resumes exactly under a number of "
                             f"workers dividing {self.shuffle_streams}, or the number it was taken under")
        if start % batch and workers > 1:
            raise ValueError(f"the position ({start} samples) is inside a batch of {batch}: with {workers} workers "
                             "the streamed shuffle resumes at a batch's end")
        return start

    def _stream_ids(self, w: int, workers: int, batch: int, skip: int,
                    read: Any = None) -> Iterator[tuple[int, Any]]:
        """Worker w's (stream, id) in the order it hands them out, or (stream, sample) with
        read (the source): the draws replayed over ids up to the position, then read."""
        ranked, k, parts = self._stream_plan(workers, batch)
        per = len(ranked)
        del ranked  # the chunks are views of it; the lanes, copies
        start = self._stream_start(k, workers, batch)
        if read is not None:
            self._shared[_STREAMS], self._shared[_BATCH] = k, batch
        # the batches this worker serves, d + w, d + w + workers, ..., and what each takes: made
        # as they come (with batch_size=None a batch is a sample), but for the first few
        count = -(-per // batch)
        d, partial = divmod(min(start, per), batch)
        used = _streams.consumed(d * batch, batch, k, per)
        served = range(d + w, count, workers)

        def size(b: int) -> int:
            return batch if b < count - 1 else per - batch * (count - 1)
        # samples of the first batches taken already: inside the batch at the position, and a
        # worker's own position (a StatefulDataLoader's worker state): its first samples
        gone: dict[int, int] = {}
        if partial and served and served[0] == d:
            used[d % k] += partial
            gone[d] = partial
        for b in served:
            if not skip:
                break
            t = min(skip, size(b) - gone.get(b, 0))
            used[b % k] += t
            gone[b] = gone.get(b, 0) + t
            skip -= t
        mine = sorted({b % k for b in served[:k]})
        seed, epoch = self.seed % _U64, self.epoch % _U64
        rank, _ = self.rank_and_world()
        gens: dict[int, Iterator[Any]] = {}
        # the worker's lanes ask the store once per shard whether its archive is current
        checks = _Checks()
        for j in mine:
            lanes = _streams.lanes_of(parts[j], self.shuffle_lanes)
            rng = np.random.default_rng([seed, epoch, 3, rank, j])
            mixer = _streams.replay(lanes, self.shuffle_buffer, rng, int(used[j]))
            if read is None:
                at = list(mixer.taken)

                def pull(lane: int, lanes: list[np.ndarray] = lanes, at: list[int] = at) -> Any:
                    i = int(lanes[lane][at[lane]])
                    at[lane] += 1
                    return i
            else:
                pull = self._stream_reader(read, lanes, mixer, checks)
            gens[j] = mixer.run(pull, 1 << 62)
        del parts
        # what the streams were made with (the order, the chunks, the replays' arrays) is freed
        # below what they keep: given back to the system, or a forked worker keeps those pages
        _release_heap()
        for b in served:
            j = b % k
            t = size(b) - gone.get(b, 0)
            got = 0
            for item in itertools.islice(gens[j], t):
                got += 1
                yield j, item
            if got < t:
                raise RuntimeError(f"stream {j} ended {t - got} samples early in batch {b}")

    @staticmethod
    def _stream_reader(read: Any, lanes: list[np.ndarray], mixer: _streams.Mixer, checks: _Checks) -> Any:
        """pull(lane) reading the lanes from where the mixer left them (each through one
        pass of the source, opened when first pulled); the mixer's buffered ids read back."""
        held = [s for s, i in enumerate(mixer.buf) if i is not None]
        if held:
            ids = np.array([mixer.buf[s] for s in held], dtype=np.int64)
            for s, item in zip(held, read.stream(ids, keep_open=True, checks=checks)):
                mixer.buf[s] = item
        its: dict[int, Iterator[Any]] = {}
        taken = list(mixer.taken)

        def pull(lane: int) -> Any:
            it = its.get(lane)
            if it is None:
                it = its[lane] = read.stream(lanes[lane][taken[lane]:], keep_open=True, checks=checks)
            item = next(it, _END)
            if item is _END:
                raise RuntimeError("a lane of the streamed shuffle ended before its samples")
            return item
        return pull

    def _rank_positions(self) -> np.ndarray:
        rank, world = self.rank_and_world()
        order = self._order()
        runs = self._resume_runs()
        rest = order if len(runs) == 1 and runs[0, 0] == 0 and runs[0, 1] == len(order) else \
            order[_ranges(runs[:, 0], runs[:, 1] - runs[:, 0])]
        del order
        n = len(rest)
        per = self._per_rank(n, world)
        if n == 0 or per == 0:
            return rest[:0]
        # slices where no rank wraps around to the start (equal="pad" can): no array of
        # positions as large as the order
        if self.split == "sample" and rank + (per - 1) * world < n:
            return rest[rank::world][:per].copy() if world > 1 else rest[:per]
        if self.split != "sample" and (rank + 1) * per <= n:
            return rest[rank * per:(rank + 1) * per].copy() if per < n else rest
        steps = np.arange(per, dtype=np.int64)
        at = rank + steps * world if self.split == "sample" else rank * per + steps
        return rest[at % n]

    def __iter__(self) -> Iterator[T]:
        """This worker's share of this rank's samples of the epoch, in order."""
        info = get_worker_info()
        w, nw = (info.id, info.num_workers) if info is not None else (0, 1)
        b = self._batch
        if info is not None:
            # the generator runs from the first next(), called by the worker's fetcher
            loader = _loader_batch_size(sys._getframe(1))
            if loader is not None and self.batch_size is not None and loader != self.batch_size:
                raise ValueError(f"the dataset's batch_size is {self.batch_size} but its DataLoader's is {loader}: "
                                 "with other sizes the workers' turns, and so a resumed position, would be wrong")
            if loader is None and self.batch_size is None and nw > 1:
                raise ValueError("cannot learn the batch size of the loader whose workers iterate this dataset: "
                                 "give ShardedIterableDataset its batch_size")
            b = loader or self.batch_size or 1
            # the training process's state_dict() cannot count what workers yield
            self._shared[_WORKER_GEN] = self._shared[_GEN]
        if self._mode == "stream":
            yield from self._stream_pass(w, nw, b)
            return
        ranked = self._rank_positions()
        mine = ranked if nw == 1 else _turns(ranked, b, nw, w)
        del ranked
        # the order's arrays are freed; the share, made while they lived, sits above them in
        # the heap and would keep their pages
        _release_heap()
        skip = self._begin_pass(w, nw, b)
        for item in self.source.stream(mine[skip:]):
            self._yielded += 1
            yield item

    def _begin_pass(self, w: int, nw: int, b: int) -> int:
        # this worker's pass state, resumed where a loaded state says; the samples it skips
        skip = 0
        resume = self._resume_worker()
        if resume is not None:
            if resume[:2] != (nw, w):
                raise RuntimeError(f"a state of worker {resume[1]} of {resume[0]} cannot resume worker {w} of {nw}")
            skip = resume[2]
        self._batch = b
        self._pass_gen = self._shared[_GEN]
        self._pass_runs = self._resume_runs()
        self._pass_seen = self._resume_seen()
        self._yielded = skip
        return skip

    def _stream_pass(self, w: int, nw: int, b: int) -> Iterator[T]:
        skip = self._begin_pass(w, nw, b)
        for _, item in self._stream_ids(w, nw, b, skip, read=self.source):
            self._yielded += 1
            yield item

    # -- state ---------------------------------------------------------------
    def _common_state(self) -> dict[str, Any]:
        state = {"version": _STATE_VERSION, "epoch": self.epoch, "seed": self.seed, "shuffle": self._mode or False,
                 "window": self.shuffle_window, "shuffle_shards": self.shuffle_shards,
                 "shuffle_run": self.shuffle_run, "blocks": len(_block_bounds(self.source)[0]),
                 "samples": len(self.source)}
        if self._mode == "stream":
            rank, world = self.rank_and_world()
            state.update(buffer=self.shuffle_buffer, shuffle_streams=self.shuffle_streams, lanes=self.shuffle_lanes,
                         streams=self._shared[_STREAMS] or self._shared[_LOADED_STREAMS] or self.shuffle_streams,
                         world=world, split=self.split, equal=self.equal,
                         batch_size=self._shared[_BATCH] or self._shared[_LOADED_BATCH] or self._batch)
        return state

    def _stream_key(self, state: Mapping[str, Any]) -> tuple[Any, ...]:
        return ("stream", state.get("buffer"), state.get("shuffle_streams"), state.get("lanes"))

    def _after(self, runs: np.ndarray, k: int) -> dict[str, Any]:
        """The rank-level position once every rank took k samples from runs."""
        _, world = self.rank_and_world()
        left = int((runs[:, 1] - runs[:, 0]).sum())
        rest = _taken(runs, world, self._per_rank(left, world), self.split, k)
        return {"remaining": rest.tolist(), "consumed": len(self.source) - int((rest[:, 1] - rest[:, 0]).sum())}

    def state_dict(self, samples_seen: int | None = None) -> dict[str, Any]:
        """The position to resume from; see the class description."""
        state = self._common_state()
        info = get_worker_info()
        this_pass = self._pass_gen == self._shared[_GEN]
        if samples_seen is None and info is not None:
            resume = self._resume_worker()
            yielded = self._yielded if this_pass else resume[2] if resume is not None else 0
            state.update(remaining=self._resume_runs().tolist(), start_seen=self._resume_seen(), worker=info.id,
                         num_workers=info.num_workers, worker_yielded=yielded, batch_size=self._batch)
            return state
        seen = self._resume_seen()
        if samples_seen is None:
            if not this_pass and self._shared[_WORKER_GEN] == self._shared[_GEN]:
                raise ValueError("this dataset is iterated by DataLoader workers, whose samples this process does "
                                 "not see: give state_dict the samples_seen this rank took from the loader")
            k = seen + (self._yielded if this_pass else 0)
        else:
            k = int(samples_seen)
            if k < seen:
                raise ValueError(f"samples_seen={k}, but the loaded position was taken at samples_seen={seen}: "
                                 "samples_seen counts this rank's samples from the epoch's start, those before "
                                 "the resume included")
        if self._mode != "stream":
            state.update(self._after(self._resume_runs(), k - seen))
        state["samples_seen"] = k
        return state

    def _runs_of(self, state: Mapping[str, Any]) -> np.ndarray:
        """The runs left that a state names: "start" (a first position, all from it on) or
        "remaining" (runs of the epoch's order), checked."""
        n = len(self.source)
        start = state.get("start", state.get("consumed") if "remaining" not in state else None)
        if start is not None or "remaining" not in state:
            if not isinstance(start, int) or isinstance(start, bool) or not 0 <= start <= n:
                raise ValueError("the state's position is out of range")
            return _merged([(start, n)])
        raw = state.get("remaining")
        if not isinstance(raw, (list, tuple)) or len(raw) > _MAX_SEGMENTS:
            raise ValueError("the state's remaining runs are not a list of runs")
        at = 0
        runs = []
        for run in raw:
            if not isinstance(run, (list, tuple)) or len(run) != 2 or \
                    not all(isinstance(v, int) and not isinstance(v, bool) for v in run) or \
                    not at <= run[0] < run[1] <= n:
                raise ValueError("the state's remaining runs are out of range or out of order")
            at = run[1]
            runs.append((run[0], run[1]))
        merged = _merged(runs)
        consumed = state.get("consumed")
        if "consumed" in state and consumed != n - int((merged[:, 1] - merged[:, 0]).sum()):
            raise ValueError("the state's consumed count does not match its remaining runs")
        return merged

    def load_state_dict(self, state: Mapping[str, Any]) -> None:
        """Makes the next pass of the state's epoch resume where the state was taken."""
        version = state.get("version")
        if version not in (1, 2, 3, 4, _STATE_VERSION):
            raise ValueError(f"unknown dataset state version {version!r}")
        if (state.get("samples"), state.get("blocks")) != (len(self.source), len(_block_bounds(self.source)[0])):
            raise ValueError("the state was taken over another set of samples")
        theirs = (state.get("shuffle"), state.get("window"), state.get("shuffle_shards"), state.get("shuffle_run"))
        if version in (1, 2, 3):
            # an earlier version's shuffled order is not this one's
            if state.get("shuffle") or self._mode:
                raise ValueError("a state of an earlier version resumes only an unshuffled order")
        elif version == 4 and "stream" in (state.get("shuffle"), self._mode):
            raise ValueError("a position of the streamed shuffle taken by an earlier version (state version 4) "
                             "cannot resume: the streams' draws have changed since")
        elif (self._stream_key(state) if state.get("shuffle") == "stream" else theirs) != self._shuffle_key():
            raise ValueError("the state was taken under another shuffle setting")
        stream = self._mode == "stream"
        if stream:
            rank, world = self.rank_and_world()
            if (state.get("world"), state.get("split"), state.get("equal")) != (world, self.split, self.equal):
                raise ValueError(f"a position of the streamed shuffle taken at {state.get('world')} ranks "
                                 f"(split {state.get('split')!r}, equal {state.get('equal')!r}) resumes only there, "
                                 f"not at {world} (split {self.split!r}, equal {self.equal!r})")
            for name in ("streams", "batch_size"):
                if not isinstance(state.get(name), int) or state[name] < 1:
                    raise ValueError(f"the state's {name} must be a positive count")
        epoch, seed = state.get("epoch"), state.get("seed")
        if not isinstance(epoch, int) or not isinstance(seed, int):
            raise ValueError("the state's epoch and seed must be integers")
        _, world = self.rank_and_world()
        resume: tuple[int, int, int, tuple[tuple[int, int], ...], int, int] | None = None
        if "worker" in state:
            seen = state.get("start_seen", 0)
            fields = (state.get("num_workers"), state.get("worker"), state.get("worker_yielded"))
            if not all(isinstance(v, int) and v >= 0 for v in fields):
                raise ValueError("a worker's state needs num_workers, worker and worker_yielded")
            runs = self._runs_of({k: v for k, v in state.items() if k != "consumed"})
            resume = (fields[0], fields[1], fields[2], _runs_key(runs), epoch, seed)  # type: ignore[assignment]
        elif stream:
            # a streamed position is a count: the runs left are the whole order
            runs = _merged([(0, len(self.source))])
            seen = state.get("samples_seen")
        else:
            runs = self._runs_of(state)
            start = state.get("consumed")
            # a first-version state was taken as a count from the epoch's start on as many ranks
            seen = state.get("samples_seen") if version != 1 else \
                start // world if isinstance(start, int) else None
        if not isinstance(seen, int) or seen < 0:
            raise ValueError("the state's samples_seen must be a count")
        self._worker_resume = resume
        sh = self._shared
        sh.set_segments(runs)
        sh[_SEED], sh[_EPOCH], sh[_START_EPOCH], sh[_START_SEEN], sh[_LOADED] = seed, epoch, epoch, seen, 1
        sh[_LOADED_STREAMS], sh[_LOADED_BATCH] = (state["streams"], state["batch_size"]) if stream else (0, 0)
        self._changed()

    def state_from_loader(self, loader_state: Mapping[str, Any]) -> dict[str, Any]:
        """This rank's position in the state of a torchdata StatefulDataLoader over this
        dataset (its `state_dict()`), as a state of the dataset itself: loaded into the
        dataset of a fresh loader with any number of workers (without loading the loader's
        own state), it yields the rest of the epoch. The loader must hand out the batches in
        order (in_order, the default)."""
        single = loader_state.get("dataset_state")
        if isinstance(single, Mapping) and ("consumed" in single or "samples_seen" in single):
            # a loader without workers asked the dataset itself
            return dict(single)
        snap = loader_state.get("_snapshot")
        workers = snap.get("_worker_snapshots") if isinstance(snap, Mapping) else None
        if not isinstance(workers, Mapping) or not workers:
            raise ValueError("not the state of a StatefulDataLoader over this dataset")
        states = []
        for w in workers.values():
            ds_state = w.get("dataset_state") if isinstance(w, Mapping) else None
            if not isinstance(ds_state, Mapping) or not isinstance(ds_state.get("worker_yielded"), int):
                raise ValueError("a worker of the loader holds no state of this dataset")
            states.append(ds_state)
        same = ("version", "epoch", "seed", "shuffle", "window", "shuffle_shards", "shuffle_run", "blocks",
                "samples", "start", "remaining", "start_seen", "num_workers", "batch_size", "streams")
        first = states[0]
        if any(any(st.get(k) != first.get(k) for k in same) for st in states[1:]) or \
                {st.get("worker") for st in states} != set(range(len(states))) or \
                first.get("num_workers") != len(states):
            raise ValueError("the loader's workers hold states of different passes")
        runs = self._runs_of({k: v for k, v in first.items() if k != "consumed"})
        seen, batch = first.get("start_seen", 0), first.get("batch_size", self._batch)
        if not isinstance(seen, int) or seen < 0 or not isinstance(batch, int) or batch < 1:
            raise ValueError("the loader state's counts are not counts")
        _, world = self.rank_and_world()
        # batches the loader yielded after its last snapshot (snapshot_every_n_steps > 1)
        later = loader_state.get("_steps_since_snapshot", 0)
        if not isinstance(later, int) or later < 0:
            raise ValueError("the loader state's steps since its snapshot must be a count")
        taken = sum(st["worker_yielded"] for st in states) + later * batch
        out = {k: first[k] for k in same if k in first and
               k not in ("start", "remaining", "start_seen", "num_workers", "batch_size")}
        out["version"] = _STATE_VERSION
        if self._mode == "stream":
            out.update({k: first[k] for k in ("buffer", "shuffle_streams", "lanes", "streams", "world", "split",
                                              "equal", "batch_size") if k in first})
        else:
            out.update(self._after(runs, taken))
        out["samples_seen"] = seen + taken
        return out


def _heap_trimmer() -> Any:
    # the C library's malloc_trim, where it has one
    try:
        trim = ctypes.CDLL(None).malloc_trim
    except (OSError, AttributeError):
        return None
    trim.argtypes = [ctypes.c_size_t]
    trim.restype = ctypes.c_int
    return trim


_trim = _heap_trimmer()


def _release_heap() -> None:
    """Hands the heap's free pages back to the system. Large arrays freed below one still in
    use (a pass's order below the worker's share of it) otherwise stay in the heap, and in a
    forked worker each such page is its own."""
    if _trim is not None:
        _trim(0)


def _turns(ranked: np.ndarray, batch: int, workers: int, w: int) -> np.ndarray:
    """Batches w, w + workers, ... of ranked, joined."""
    whole = len(ranked) // batch * batch
    out = ranked[:whole].reshape(-1, batch)[w::workers].reshape(-1)
    if (whole // batch) % workers == w and whole < len(ranked):
        out = np.concatenate((out, ranked[whole:]))
    return out.copy() if out.base is not None else out


def _runs_key(runs: np.ndarray) -> tuple[tuple[int, int], ...]:
    return tuple((int(a), int(b)) for a, b in runs)

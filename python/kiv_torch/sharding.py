"""Sharding and order: a source's samples as an iterable dataset split across ranks and
DataLoader workers, shuffled reproducibly, resumable mid-epoch."""

from __future__ import annotations

import random
import sys
from collections.abc import Iterator, Mapping, Sequence
from types import FrameType
from typing import Any, Generic, Literal, Protocol, TypeVar

import torch
import torch.distributed as dist
from torch.utils.data import IterableDataset, get_worker_info
from torch.utils.data._utils.fetch import _IterableDatasetFetcher

from .objects import ObjectMapDataset
from .tar_shards import TarShards

__all__ = ["ShardedIterableDataset"]

T = TypeVar("T")
T_co = TypeVar("T_co", covariant=True)

_STATE_VERSION = 2
# fields of the block shared with DataLoader workers (see _Shared)
_EPOCH, _SEED, _START, _START_EPOCH, _START_SEEN, _GEN, _WORKER_GEN, _FIELDS = range(8)


class _Source(Protocol[T_co]):
    # what ShardedIterableDataset needs of its source
    def __len__(self) -> int: ...
    def blocks(self) -> list[tuple[int, int]]: ...
    def stream(self, ids: Sequence[int]) -> Iterator[T_co]: ...


class _Shared:
    """The epoch and the position, in memory shared with the DataLoader's workers.

    Made before any worker starts: forked workers inherit the mapping, spawned ones receive
    it through the pickler DataLoader uses (torch shares the tensor's memory, not a copy).
    Persistent workers keep their dataset for the loader's life and read these fields anew
    at the start of every pass, so set_epoch() and load_state_dict() in the training
    process reach them. Written only between passes; a pass reads them once.
    """

    def __init__(self) -> None:
        self.block = torch.zeros(_FIELDS, dtype=torch.int64)
        self.block.share_memory_()  # type: ignore[no-untyped-call]

    def __getitem__(self, field: int) -> int:
        return int(self.block[field])

    def __setitem__(self, field: int, value: int) -> None:
        self.block[field] = int(value)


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


class ShardedIterableDataset(IterableDataset[T], Generic[T]):
    """An iterable dataset over an `ObjectMapDataset` or `TarShards`, split across ranks and
    DataLoader workers, shuffled reproducibly, resumable mid-epoch.

    source      the samples (`ObjectMapDataset` or `TarShards`; their transform applies).
    shuffle     shuffle each epoch: the source's blocks (tar shards, or runs of
                `block_size` objects) are permuted, then the samples inside each block are
                shuffled in windows of `shuffle_window` samples (None: the whole block).
                The order is a pure function of (seed, epoch, position): the same seed
                gives the same order in any process, under any number of workers or ranks.
    seed        the shuffle's seed.
    equal       "drop" (default) or "pad": every rank yields the same number of samples
                per epoch, by leaving out the last (fewer than world size) samples of the
                epoch's order or by repeating samples from its start.
    batch_size  the DataLoader's batch size. Workers take turns batch by batch, the way the
                DataLoader collects them, so the loader yields this rank's samples in the
                epoch's order whatever the number of workers. None (default): each worker
                learns it from its loader; a number is checked against the loader's
                (ValueError when they differ: the resume position would be wrong).
    rank, world_size
                this process's rank and the number of ranks; by default those of the
                initialised default process group, else 0 and 1.

    Call `set_epoch(epoch)` before each epoch, as with DistributedSampler. The epoch and a
    loaded position reach the loader's workers also when they are persistent
    (`persistent_workers=True`): they live in memory shared with the workers.

    Epoch order and split: the epoch's order S is cut after the samples already consumed
    (0, or what a loaded state says); rank r takes S[r], S[r + world], ... of the rest;
    worker w of W takes that rank's batches w, w + W, ...

    Resume. The position is one number, `samples_seen`: the samples this rank has taken
    from its loader since the epoch began, counting those taken before any resume (a count
    restored from the checkpoint goes on from where it was; after `set_epoch()` of the next
    epoch it starts at 0 again). `state_dict(samples_seen=k)` records the epoch, the seed,
    k, and how many samples of the epoch's order all ranks have consumed (the samples before
    a loaded position, plus world size × the samples taken since it); `load_state_dict()` of
    it makes passes of that epoch yield exactly the rest, under any number of workers and
    ranks, until `set_epoch()` moves on. The state's "samples_seen" is the count to go on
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
        shuffle: bool = False,
        seed: int = 0,
        shuffle_window: int | None = None,
        equal: Literal["drop", "pad"] = "drop",
        batch_size: int | None = None,
        rank: int | None = None,
        world_size: int | None = None,
    ) -> None:
        if equal not in ("drop", "pad"):
            raise ValueError("equal must be 'drop' or 'pad'")
        if batch_size is not None and batch_size < 1:
            raise ValueError("batch_size must be positive")
        if shuffle_window is not None and shuffle_window < 1:
            raise ValueError("shuffle_window must be positive")
        if (rank is None) != (world_size is None):
            raise ValueError("give both rank and world_size, or neither")
        if world_size is not None and rank is not None and not 0 <= rank < world_size:
            raise ValueError("rank must be in [0, world_size)")
        self.source: _Source[T] = source
        self.shuffle = shuffle
        self.shuffle_window = shuffle_window
        self.equal = equal
        self.batch_size = batch_size
        self._rank = rank
        self._world = world_size
        self._shared = _Shared()
        self._shared[_SEED] = int(seed)
        self._shared[_GEN] = 1  # a worker pass records the generation it began in: 0 is none
        # a worker's own state loaded into it: (num_workers, worker id, samples it had
        # yielded, and the (start, epoch, seed) it belongs to)
        self._worker_resume: tuple[int, int, int, int, int, int] | None = None
        # this process's pass: the position change it started after (-1: none since), where
        # it started, and the samples it yielded
        self._pass_gen = -1
        self._pass_start = 0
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

    def _resume_start(self) -> int:
        sh = self._shared
        return sh[_START] if sh[_START_EPOCH] == sh[_EPOCH] else 0

    def _resume_seen(self) -> int:
        sh = self._shared
        return sh[_START_SEEN] if sh[_START_EPOCH] == sh[_EPOCH] else 0

    def _resume_worker(self) -> tuple[int, int, int] | None:
        r = self._worker_resume
        if r is None or (r[3], r[4], r[4], r[5]) != (self._shared[_START], self._shared[_START_EPOCH], self.epoch,
                                                     self.seed):
            return None
        return r[0], r[1], r[2]

    # -- order ---------------------------------------------------------------
    def set_epoch(self, epoch: int) -> None:
        """Selects the epoch whose order the next pass follows; a loaded position is
        forgotten when the epoch changes."""
        sh = self._shared
        sh[_EPOCH] = int(epoch)
        if sh[_EPOCH] != sh[_START_EPOCH]:
            sh[_START], sh[_START_SEEN] = 0, 0
        self._changed()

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

    def epoch_order(self, epoch: int | None = None) -> list[int]:
        """Every sample number once, in the order of `epoch` (default: the current one)."""
        e = self.epoch if epoch is None else int(epoch)
        seed = self.seed
        blocks = self.source.blocks()
        numbered = list(enumerate(blocks))
        if self.shuffle:
            random.Random(f"kiv-torch/{seed}/{e}/blocks").shuffle(numbered)
        out: list[int] = []
        for b, (a, z) in numbered:
            ids = list(range(a, z))
            if self.shuffle:
                w = self.shuffle_window or max(len(ids), 1)
                for off in range(0, len(ids), w):
                    part = ids[off:off + w]
                    random.Random(f"kiv-torch/{seed}/{e}/{b}/{off}").shuffle(part)
                    ids[off:off + w] = part
            out.extend(ids)
        return out

    def _per_rank(self, remaining: int, world: int) -> int:
        return remaining // world if self.equal == "drop" else -(-remaining // world)

    def __len__(self) -> int:
        """Samples this rank yields in the next pass."""
        _, world = self.rank_and_world()
        return self._per_rank(max(len(self.source) - self._resume_start(), 0), world)

    def rank_positions(self) -> list[int]:
        """Sample numbers this rank yields in the next pass, in order."""
        rank, world = self.rank_and_world()
        order = self.epoch_order()
        rest = order[min(self._resume_start(), len(order)):]
        n = len(rest)
        if n == 0:
            return []
        return [rest[(rank + i * world) % n] for i in range(self._per_rank(n, world))]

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
        ranked = self.rank_positions()
        mine = [ranked[j] for j in range(len(ranked)) if (j // b) % nw == w]
        skip = 0
        resume = self._resume_worker()
        if resume is not None:
            if resume[:2] != (nw, w):
                raise RuntimeError(f"a state of worker {resume[1]} of {resume[0]} cannot resume worker {w} of {nw}")
            skip = resume[2]
        self._batch = b
        self._pass_gen = self._shared[_GEN]
        self._pass_start = self._resume_start()
        self._pass_seen = self._resume_seen()
        self._yielded = skip
        for item in self.source.stream(mine[skip:]):
            self._yielded += 1
            yield item

    # -- state ---------------------------------------------------------------
    def state_dict(self, samples_seen: int | None = None) -> dict[str, Any]:
        """The position to resume from; see the class description."""
        state: dict[str, Any] = {"version": _STATE_VERSION, "epoch": self.epoch, "seed": self.seed,
                                 "shuffle": self.shuffle, "window": self.shuffle_window,
                                 "blocks": len(self.source.blocks()), "samples": len(self.source)}
        info = get_worker_info()
        _, world = self.rank_and_world()
        this_pass = self._pass_gen == self._shared[_GEN]
        if samples_seen is None and info is not None:
            resume = self._resume_worker()
            yielded = self._yielded if this_pass else resume[2] if resume is not None else 0
            state.update(start=self._resume_start(), start_seen=self._resume_seen(), worker=info.id,
                         num_workers=info.num_workers, worker_yielded=yielded, batch_size=self._batch)
            return state
        base, seen = self._resume_start(), self._resume_seen()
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
        state["consumed"] = min(base + (k - seen) * world, len(self.source))
        state["samples_seen"] = k
        return state

    def load_state_dict(self, state: Mapping[str, Any]) -> None:
        """Makes the next pass of the state's epoch resume where the state was taken."""
        version = state.get("version")
        if version not in (1, _STATE_VERSION):
            raise ValueError(f"unknown dataset state version {version!r}")
        if (state.get("samples"), state.get("blocks")) != (len(self.source), len(self.source.blocks())) or \
                (bool(state.get("shuffle")), state.get("window")) != (self.shuffle, self.shuffle_window):
            raise ValueError("the state was taken over another set of samples or another shuffle setting")
        epoch, seed = state.get("epoch"), state.get("seed")
        if not isinstance(epoch, int) or not isinstance(seed, int):
            raise ValueError("the state's epoch and seed must be integers")
        _, world = self.rank_and_world()
        resume: tuple[int, int, int, int, int, int] | None = None
        if "consumed" in state:
            start = state["consumed"]
            # a first-version state was taken as a count from the epoch's start on as many ranks
            seen = state.get("samples_seen") if version == _STATE_VERSION else \
                start // world if isinstance(start, int) else None
        else:
            start, seen = state.get("start"), state.get("start_seen", 0)
            fields = (state.get("num_workers"), state.get("worker"), state.get("worker_yielded"))
            if not all(isinstance(v, int) and v >= 0 for v in fields):
                raise ValueError("a worker's state needs num_workers, worker and worker_yielded")
            if isinstance(start, int):
                resume = (fields[0], fields[1], fields[2], start, epoch, seed)  # type: ignore[assignment]
        if not isinstance(start, int) or not 0 <= start <= len(self.source):
            raise ValueError("the state's position is out of range")
        if not isinstance(seen, int) or seen < 0:
            raise ValueError("the state's samples_seen must be a count")
        self._worker_resume = resume
        sh = self._shared
        sh[_SEED], sh[_EPOCH], sh[_START], sh[_START_EPOCH], sh[_START_SEEN] = seed, epoch, start, epoch, seen
        self._changed()

    def state_from_loader(self, loader_state: Mapping[str, Any]) -> dict[str, Any]:
        """This rank's position in the state of a torchdata StatefulDataLoader over this
        dataset (its `state_dict()`), as a state of the dataset itself: loaded into the
        dataset of a fresh loader with any number of workers (without loading the loader's
        own state), it yields the rest of the epoch. The loader must hand out the batches in
        order (in_order, the default)."""
        single = loader_state.get("dataset_state")
        if isinstance(single, Mapping) and "consumed" in single:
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
        same = ("version", "epoch", "seed", "shuffle", "window", "blocks", "samples", "start", "start_seen",
                "num_workers", "batch_size")
        first = states[0]
        if any(any(st.get(k) != first.get(k) for k in same) for st in states[1:]) or \
                {st.get("worker") for st in states} != set(range(len(states))) or \
                first.get("num_workers") != len(states):
            raise ValueError("the loader's workers hold states of different passes")
        start, seen, batch = first.get("start"), first.get("start_seen", 0), first.get("batch_size", self._batch)
        if not isinstance(start, int) or not 0 <= start <= len(self.source):
            raise ValueError("the state's position is out of range")
        if not isinstance(seen, int) or seen < 0 or not isinstance(batch, int) or batch < 1:
            raise ValueError("the loader state's counts are not counts")
        _, world = self.rank_and_world()
        # batches the loader yielded after its last snapshot (snapshot_every_n_steps > 1)
        later = loader_state.get("_steps_since_snapshot", 0)
        if not isinstance(later, int) or later < 0:
            raise ValueError("the loader state's steps since its snapshot must be a count")
        taken = sum(st["worker_yielded"] for st in states) + later * batch
        taken = min(taken, self._per_rank(len(self.source) - start, world))
        out = {k: first[k] for k in same if k not in ("start", "start_seen", "num_workers", "batch_size")}
        out["version"] = _STATE_VERSION
        out["consumed"] = min(start + taken * world, len(self.source))
        out["samples_seen"] = seen + taken
        return out

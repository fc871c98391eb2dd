"""Sharding and order: a source's samples as an iterable dataset split across ranks and
DataLoader workers, shuffled reproducibly, resumable mid-epoch."""

from __future__ import annotations

import random
from collections.abc import Iterator, Mapping, Sequence
from typing import Any, Generic, Literal, Protocol, TypeVar

import torch.distributed as dist
from torch.utils.data import IterableDataset, get_worker_info

from .objects import ObjectMapDataset
from .tar_shards import TarShards

__all__ = ["ShardedIterableDataset"]

T = TypeVar("T")
T_co = TypeVar("T_co", covariant=True)

_STATE_VERSION = 1


class _Source(Protocol[T_co]):
    # what ShardedIterableDataset needs of its source
    def __len__(self) -> int: ...
    def blocks(self) -> list[tuple[int, int]]: ...
    def stream(self, ids: Sequence[int]) -> Iterator[T_co]: ...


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
    batch_size  the DataLoader's batch size: workers take turns batch by batch, the way
                the DataLoader collects them, so the loader yields this rank's samples in
                the epoch's order whatever the number of workers.
    rank, world_size
                this process's rank and the number of ranks; by default those of the
                initialised default process group, else 0 and 1.

    Call `set_epoch(epoch)` before each epoch, as with DistributedSampler.

    Epoch order and split: the epoch's order S is cut after the samples already consumed
    (0, or what a loaded state says); rank r takes S[r], S[r + world], ... of the rest;
    worker w of W takes that rank's batches w, w + W, ...

    Resume: `state_dict(samples_seen=k)`, with k the number of samples this rank has taken
    from the loader in this epoch, records the epoch, the seed and the k × world samples
    all ranks have consumed; `load_state_dict()` of it makes passes of that epoch yield
    exactly the rest, under any number of workers and ranks, until `set_epoch()` moves on.
    Without samples_seen, `state_dict()` counts what this process's iterator yielded: inside
    a DataLoader worker (where torchdata's StatefulDataLoader calls it) the state is that
    worker's, and loads back into the same worker of a loader with the same number of
    workers; in a process that iterates the dataset itself it is the rank's.
    """

    def __init__(
        self,
        source: ObjectMapDataset[T] | TarShards[T],
        *,
        shuffle: bool = False,
        seed: int = 0,
        shuffle_window: int | None = None,
        equal: Literal["drop", "pad"] = "drop",
        batch_size: int = 1,
        rank: int | None = None,
        world_size: int | None = None,
    ) -> None:
        if equal not in ("drop", "pad"):
            raise ValueError("equal must be 'drop' or 'pad'")
        if batch_size < 1:
            raise ValueError("batch_size must be positive")
        if shuffle_window is not None and shuffle_window < 1:
            raise ValueError("shuffle_window must be positive")
        if (rank is None) != (world_size is None):
            raise ValueError("give both rank and world_size, or neither")
        if world_size is not None and rank is not None and not 0 <= rank < world_size:
            raise ValueError("rank must be in [0, world_size)")
        self.source: _Source[T] = source
        self.shuffle = shuffle
        self.seed = int(seed)
        self.shuffle_window = shuffle_window
        self.equal = equal
        self.batch_size = batch_size
        self._rank = rank
        self._world = world_size
        self.epoch = 0
        # samples of the epoch consumed before this pass (a loaded state), and for a
        # worker's own state, (num_workers, worker id, samples it had yielded)
        self._start = 0
        self._start_epoch = 0
        self._worker_resume: tuple[int, int, int] | None = None
        self._yielded = 0
        self._pass_start = 0
        self._pass_world = 1

    # -- order ---------------------------------------------------------------
    def set_epoch(self, epoch: int) -> None:
        """Selects the epoch whose order the next pass follows; a loaded position is
        forgotten when the epoch changes."""
        self.epoch = int(epoch)
        if self.epoch != self._start_epoch:
            self._start, self._worker_resume = 0, None
        self._reset_pass()

    def _reset_pass(self) -> None:
        # what state_dict() reports until the next pass yields: the position it will start at
        self._pass_start = self._resume_start()
        resume = self._worker_resume if self._start_epoch == self.epoch else None
        self._yielded = resume[2] if resume is not None else 0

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
        blocks = self.source.blocks()
        numbered = list(enumerate(blocks))
        if self.shuffle:
            random.Random(f"kiv-torch/{self.seed}/{e}/blocks").shuffle(numbered)
        out: list[int] = []
        for b, (a, z) in numbered:
            ids = list(range(a, z))
            if self.shuffle:
                w = self.shuffle_window or max(len(ids), 1)
                for off in range(0, len(ids), w):
                    part = ids[off:off + w]
                    random.Random(f"kiv-torch/{self.seed}/{e}/{b}/{off}").shuffle(part)
                    ids[off:off + w] = part
            out.extend(ids)
        return out

    def _resume_start(self) -> int:
        return self._start if self._start_epoch == self.epoch else 0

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
        ranked = self.rank_positions()
        info = get_worker_info()
        w, nw = (info.id, info.num_workers) if info is not None else (0, 1)
        b = self.batch_size
        mine = [ranked[j] for j in range(len(ranked)) if (j // b) % nw == w]
        skip = 0
        if self._worker_resume is not None and self._start_epoch == self.epoch:
            if self._worker_resume[:2] != (nw, w):
                raise RuntimeError(f"a state of worker {self._worker_resume[1]} of {self._worker_resume[0]} "
                                   f"cannot resume worker {w} of {nw}")
            skip = self._worker_resume[2]
        self._pass_start = self._resume_start()
        self._pass_world = self.rank_and_world()[1]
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
        if samples_seen is None and info is not None:
            state.update(start=self._pass_start, worker=info.id, num_workers=info.num_workers,
                         worker_yielded=self._yielded)
            return state
        k = self._yielded if samples_seen is None else int(samples_seen)
        if k < 0:
            raise ValueError("samples_seen must not be negative")
        start = self._pass_start if samples_seen is None else self._resume_start()
        state["consumed"] = min(start + k * world, len(self.source))
        return state

    def load_state_dict(self, state: Mapping[str, Any]) -> None:
        """Makes the next pass of the state's epoch resume where the state was taken."""
        if state.get("version") != _STATE_VERSION:
            raise ValueError(f"unknown dataset state version {state.get('version')!r}")
        if (state.get("samples"), state.get("blocks")) != (len(self.source), len(self.source.blocks())) or \
                (bool(state.get("shuffle")), state.get("window")) != (self.shuffle, self.shuffle_window):
            raise ValueError("the state was taken over another set of samples or another shuffle setting")
        epoch, seed = state.get("epoch"), state.get("seed")
        if not isinstance(epoch, int) or not isinstance(seed, int):
            raise ValueError("the state's epoch and seed must be integers")
        resume: tuple[int, int, int] | None = None
        if "consumed" in state:
            start = state["consumed"]
        else:
            start = state.get("start")
            fields = (state.get("num_workers"), state.get("worker"), state.get("worker_yielded"))
            if not all(isinstance(v, int) and v >= 0 for v in fields):
                raise ValueError("a worker's state needs num_workers, worker and worker_yielded")
            resume = (fields[0], fields[1], fields[2])  # type: ignore[assignment]
        if not isinstance(start, int) or not 0 <= start <= len(self.source):
            raise ValueError("the state's position is out of range")
        self._worker_resume = resume
        self.seed, self.epoch = seed, epoch
        self._start, self._start_epoch = start, epoch
        # a worker that takes a snapshot before it yields again must report the loaded position
        self._reset_pass()

    def state_from_loader(self, loader_state: Mapping[str, Any]) -> dict[str, Any]:
        """This rank's position in the state of a torchdata StatefulDataLoader over this
        dataset (its `state_dict()`), as a state of the dataset itself: loaded into the
        dataset of a fresh loader with any number of workers (without loading the loader's
        own state), it yields the rest of the epoch. The loader must hand out the batches in
        order (in_order, the default) with this dataset's batch_size."""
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
        same = ("version", "epoch", "seed", "shuffle", "window", "blocks", "samples", "start", "num_workers")
        first = states[0]
        if any(any(st.get(k) != first.get(k) for k in same) for st in states[1:]) or \
                {st.get("worker") for st in states} != set(range(len(states))) or \
                first.get("num_workers") != len(states):
            raise ValueError("the loader's workers hold states of different passes")
        start = first.get("start")
        if not isinstance(start, int) or not 0 <= start <= len(self.source):
            raise ValueError("the state's position is out of range")
        _, world = self.rank_and_world()
        # batches the loader yielded after its last snapshot (snapshot_every_n_steps > 1)
        later = loader_state.get("_steps_since_snapshot", 0)
        if not isinstance(later, int) or later < 0:
            raise ValueError("the loader state's steps since its snapshot must be a count")
        taken = sum(st["worker_yielded"] for st in states) + later * self.batch_size
        taken = min(taken, self._per_rank(len(self.source) - start, world))
        out = {k: first[k] for k in same if k not in ("start", "num_workers")}
        out["consumed"] = min(start + taken * world, len(self.source))
        return out

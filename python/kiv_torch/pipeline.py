"""Webdataset-style stages on a `ShardedIterableDataset`, as webdataset users chain them:

    data = ShardedIterableDataset(TarShards(store, "kiv://bucket/train-{000000..000127}.tar"), shuffle=True,
                                  seed=1).decode("pil", handler=warn_and_continue).to_tuple("jpg", "cls").batched(64)
    loader = DataLoader(data, batch_size=None, num_workers=4)

Each stage returns a new `Pipeline` (an iterable dataset) and runs where the samples are read,
in the DataLoader's workers, after the dataset's sharding and order:

    decode(*choices, handler=)      members decoded by extension (kiv_torch.decoders)
    to_tuple(*fields, handler=, missing_is_error=True)
                                    tuples of members ("jpg;png": the first present)
    map(f, handler=)                f(sample); a None result drops the sample
    map_dict(handler=, **{ext: f})  f applied to the member ext of each sample
    rename(handler=, keep=True, **{new: "old;other"})
                                    members renamed (keep=False: only the renamed ones stay)
    select(predicate)               only the samples for which predicate(sample) is true
    batched(n, collation_fn=, partial=True)
                                    lists of n samples through collation_fn (default: as
                                    webdataset collates: numbers into numpy arrays, tensors and
                                    arrays stacked, the rest as lists)
    shuffle(n)                      the streamed shuffle with a buffer of n samples per stream
                                    (the dataset's order, so before batched(); see
                                    ShardedIterableDataset.shuffle)
    with_epoch(n)                   every pass of a worker yields n items (of the last stage:
                                    batches after batched), repeating its share when it runs out

`handler` says what a failing stage does with a sample: `reraise_exception` (the default)
raises; `warn_and_continue` logs a warning (logger "kiv_torch") and drops it;
`ignore_and_continue` drops it; `warn_and_stop` and `ignore_and_stop` end the pass.
webdataset's handlers, of the same shape, work too.

Order and resume: with batched(n), each worker reads n adjacent samples of the epoch's order
per batch (times the loader's batch size, if it batches too), and the loader yields them in
the epoch's order. `set_epoch`, `state_dict` and `load_state_dict` are the dataset's:
`samples_seen` counts the samples the rank took from its source, so a resume is exact while
every sample reaches the loader (count `len(batch)` samples per batch); after select(), a
handler that drops samples or with_epoch() the loader's count is no such position.
"""

from __future__ import annotations

import logging
import math
import sys
from collections.abc import Callable, Iterable, Iterator, Mapping, Sequence
from itertools import islice
from typing import TYPE_CHECKING, Any

import numpy as np
from torch.utils.data import IterableDataset

from .decoders import Decoder, MissingMemberError, Tuple

if TYPE_CHECKING:
    from .sharding import ShardedIterableDataset

__all__ = ["Pipeline", "PipelineStages", "reraise_exception", "warn_and_continue", "ignore_and_continue",
           "warn_and_stop", "ignore_and_stop", "default_collation_fn"]

log = logging.getLogger("kiv_torch")

Handler = Callable[[BaseException], bool]


def reraise_exception(exn: BaseException) -> bool:
    """The default handler: the failure is raised."""
    raise exn


def ignore_and_continue(exn: BaseException) -> bool:
    """Drops the sample."""
    return True


def warn_and_continue(exn: BaseException) -> bool:
    """Logs a warning naming the failure and drops the sample."""
    log.warning("sample dropped: %s: %s", type(exn).__name__, exn)
    return True


def ignore_and_stop(exn: BaseException) -> bool:
    """Ends the pass."""
    return False


def warn_and_stop(exn: BaseException) -> bool:
    """Logs a warning naming the failure and ends the pass."""
    log.warning("pass ended: %s: %s", type(exn).__name__, exn)
    return False


def _combine(values: list[Any]) -> Any:
    first = values[0]
    if isinstance(first, (int, float)) and not isinstance(first, bool):
        return np.array(values)
    if type(first).__module__.startswith("torch") and type(first).__name__ == "Tensor":
        import torch

        return torch.stack(values)
    if isinstance(first, np.ndarray):
        return np.array(values)
    return list(values)


def default_collation_fn(samples: Sequence[Any]) -> Any:
    """A batch as webdataset collates one: per field (of tuples or dicts), numbers into a numpy
    array, tensors and arrays stacked (of one shape), anything else a list."""
    if isinstance(samples[0], Mapping):
        keys = set(samples[0])
        if any(set(s) != keys for s in samples[1:]):
            raise ValueError("the samples of a batch have different members")
        return {k: _combine([s[k] for s in samples]) for k in samples[0]}
    if isinstance(samples[0], (tuple, list)):
        width = len(samples[0])
        if any(len(s) != width for s in samples[1:]):
            raise ValueError("the samples of a batch have different lengths")
        return tuple(_combine([s[i] for s in samples]) for i in range(width))
    return _combine(list(samples))


# -- stages: picklable callables from an iterator of items to another --------------------
def _guarded(fn: Callable[[Any], Any], handler: Handler,
             items: Iterable[Any]) -> Iterator[tuple[Any, Any]]:
    # (sample, fn(sample)) for each sample; a failure goes to the handler, which skips it
    # (true) or ends the stream (false)
    for sample in items:
        try:
            out = fn(sample)
        except Exception as e:
            if handler(e):
                continue
            return
        yield sample, out


class _Map:
    def __init__(self, fn: Callable[[Any], Any], handler: Handler) -> None:
        self.fn, self.handler = fn, handler

    def __call__(self, items: Iterable[Any]) -> Iterator[Any]:
        for sample, out in _guarded(self.fn, self.handler, items):
            if out is None:
                continue
            if isinstance(sample, dict) and isinstance(out, dict) and out is not sample:
                out["__key__"] = sample.get("__key__")
            yield out


class _Each:
    # a sample transform under a handler: no sample dropped but by the handler, nothing added
    def __init__(self, fn: Callable[[Any], Any], handler: Handler) -> None:
        self.fn, self.handler = fn, handler

    def __call__(self, items: Iterable[Any]) -> Iterator[Any]:
        for _, out in _guarded(self.fn, self.handler, items):
            yield out


class _MapDict:
    def __init__(self, fns: Mapping[str, Callable[[Any], Any]]) -> None:
        for k, f in fns.items():
            if not callable(f):
                raise TypeError(f"map_dict: the function for {k!r} is not callable")
        self.fns = dict(fns)

    def __call__(self, sample: Any) -> Any:
        out = dict(sample)
        for k, f in self.fns.items():
            if k not in out:
                raise MissingMemberError(f"sample {sample.get('__key__')!r} in {sample.get('__url__')} has no {k} "
                                         f"(it has {sorted(x for x in sample if not x.startswith('__'))})")
            out[k] = f(out[k])
        return out


class _Rename:
    def __init__(self, keep: bool, names: Mapping[str, str]) -> None:
        self.keep = keep
        self.names = {new: old.split(";") if isinstance(old, str) else list(old) for new, old in names.items()}

    def _first(self, sample: Mapping[str, Any], olds: list[str]) -> Any:
        for o in olds:
            if o in sample:
                return sample[o]
        raise MissingMemberError(f"sample {sample.get('__key__')!r} in {sample.get('__url__')} has no "
                                 f"{' or '.join(olds)} (it has {sorted(x for x in sample if not x.startswith('__'))})")

    def __call__(self, sample: Any) -> Any:
        if not self.keep:
            return {new: self._first(sample, olds) for new, olds in self.names.items()}
        gone = {o for olds in self.names.values() for o in olds}
        out = {k: v for k, v in sample.items() if k not in gone}
        out.update({new: self._first(sample, olds) for new, olds in self.names.items()})
        return out


class _Select:
    def __init__(self, predicate: Callable[[Any], bool]) -> None:
        self.predicate = predicate

    def __call__(self, items: Iterable[Any]) -> Iterator[Any]:
        return (s for s in items if self.predicate(s))


class _Batched:
    def __init__(self, n: int, collation_fn: Callable[[list[Any]], Any] | None, partial: bool) -> None:
        if n < 1:
            raise ValueError("a batch holds at least one sample")
        self.n, self.collation_fn, self.partial = n, collation_fn, partial

    def __call__(self, items: Iterable[Any]) -> Iterator[Any]:
        batch: list[Any] = []
        for s in items:
            batch.append(s)
            if len(batch) == self.n:
                yield self.collation_fn(batch) if self.collation_fn is not None else batch
                batch = []
        if batch and self.partial:
            yield self.collation_fn(batch) if self.collation_fn is not None else batch


class PipelineStages:
    """The stage methods (see the module description); each returns a new `Pipeline`."""

    def _pipe(self, stage: Callable[[Iterable[Any]], Iterator[Any]] | None, **changes: Any) -> Pipeline:
        # on the dataset itself: the first stage
        return Pipeline(self, [stage] if stage is not None else [], changes.get("epoch_items"))  # type: ignore[arg-type]

    def decode(self, *choices: str | Mapping[str, Callable[[bytes], Any]],
               handler: Handler = reraise_exception) -> Pipeline:
        """Members decoded by extension, as `TarShards.decode` does (see `kiv_torch.decoders`)."""
        return self._pipe(_Each(Decoder(*choices), handler))

    def to_tuple(self, *fields: str, handler: Handler = reraise_exception, missing_is_error: bool = True,
                 none_is_error: bool | None = None) -> Pipeline:
        """Tuples of the named members; a missing one raises `MissingMemberError` (a ValueError
        and a KeyError naming the sample and its shard), or stands as None with
        missing_is_error=False."""
        return self._pipe(_Each(Tuple(*fields, missing_is_error=missing_is_error, none_is_error=none_is_error),
                               handler))

    def map(self, fn: Callable[[Any], Any], handler: Handler = reraise_exception) -> Pipeline:
        """fn(sample) for each sample; a None result drops the sample."""
        return self._pipe(_Map(fn, handler))

    def map_dict(self, handler: Handler = reraise_exception, **fns: Callable[[Any], Any]) -> Pipeline:
        """fns[ext](sample[ext]) for each named member."""
        if not fns:
            raise ValueError("map_dict: name at least one member")
        return self._pipe(_Each(_MapDict(fns), handler))

    def rename(self, handler: Handler = reraise_exception, keep: bool = True, **names: str) -> Pipeline:
        """Members renamed: new=old ("old;other": the first present); keep=False keeps only
        the renamed ones."""
        if not names:
            raise ValueError("rename: name at least one member")
        return self._pipe(_Each(_Rename(keep, names), handler))

    def select(self, predicate: Callable[[Any], bool]) -> Pipeline:
        """Only the samples for which predicate(sample) is true."""
        return self._pipe(_Select(predicate))

    def batched(self, n: int, collation_fn: Callable[[list[Any]], Any] | None = default_collation_fn,
                partial: bool = True) -> Pipeline:
        """Batches of n samples through collation_fn (None: lists); partial=False drops a
        last batch of fewer."""
        return self._pipe(_Batched(n, collation_fn, partial))

    def with_epoch(self, n: int) -> Pipeline:
        """Every pass of each worker (or of this process, without workers) yields n items,
        repeating its share of the epoch when it runs out."""
        if n < 1:
            raise ValueError("with_epoch takes a positive number of items")
        return self._pipe(None, epoch_items=n)


class Pipeline(PipelineStages, IterableDataset[Any]):
    """A `ShardedIterableDataset` with stages (see the module description). An iterable
    dataset: give it to a DataLoader (batch_size=None after batched())."""

    def __init__(self, dataset: ShardedIterableDataset[Any], stages: Sequence[Any] = (),
                 epoch_items: int | None = None) -> None:
        self.dataset = dataset
        self.stages = list(stages)
        self.epoch_items = epoch_items

    def _pipe(self, stage: Callable[[Iterable[Any]], Iterator[Any]] | None, **changes: Any) -> Pipeline:
        return Pipeline(self.dataset, self.stages + ([stage] if stage is not None else []),
                        changes.get("epoch_items", self.epoch_items))

    def shuffle(self, size: int) -> Pipeline:
        """The dataset's streamed shuffle with a buffer of `size` samples per stream
        (`ShardedIterableDataset.shuffle`): the samples' order is the dataset's, so a shuffle
        after batched() (which in webdataset shuffles whole batches) is refused."""
        if any(isinstance(s, _Batched) for s in self.stages):
            raise ValueError("shuffle() after batched(): the shuffle orders the dataset's samples, not batches; "
                             "put it before batched()")
        self.dataset.shuffle(size)
        return self

    def __getattr__(self, name: str) -> Any:
        # set_epoch, state_dict, load_state_dict, state_from_loader, rank_positions, ...
        if name in ("dataset", "stages", "epoch_items"):
            raise AttributeError(name)
        return getattr(self.dataset, name)

    def _samples_per_item(self) -> int:
        return math.prod(s.n for s in self.stages if isinstance(s, _Batched))

    def __len__(self) -> int:
        """Items a pass yields here (per worker with with_epoch); TypeError after select()."""
        if self.epoch_items is not None:
            return self.epoch_items
        if any(isinstance(s, _Select) for s in self.stages):
            raise TypeError("a pipeline with select() has no length known ahead")
        n = len(self.dataset)
        for s in self.stages:
            if isinstance(s, _Batched):
                n = -(-n // s.n) if s.partial else n // s.n
        return n

    def _pass(self) -> Iterator[Any]:
        items: Iterable[Any] = iter(self.dataset)
        for stage in self.stages:
            items = stage(items)
        return iter(items)

    def __iter__(self) -> Iterator[Any]:
        from torch.utils.data import get_worker_info

        from .sharding import _loader_batch_size

        if get_worker_info() is not None:
            # the loader asks this pipeline for its items; the dataset's workers take turns by
            # the samples one loader batch is made of, which the dataset cannot learn itself
            loader = _loader_batch_size(sys._getframe(1))
            turn = (loader or 1) * self._samples_per_item()
            given = self.dataset.batch_size
            if given is not None and given != turn:
                raise ValueError(f"the dataset's batch_size is {given} but a batch of its loader takes {turn} of "
                                 "its samples: with other sizes the workers' turns, and so a resumed position, "
                                 "would be wrong")
            if loader is not None or self._samples_per_item() > 1:
                self.dataset.batch_size = turn  # this worker's own copy of the dataset
        if self.epoch_items is None:
            yield from self._pass()
            return
        yield from islice(self._repeated(), self.epoch_items)

    def _repeated(self) -> Iterator[Any]:
        while True:
            got = False
            for item in self._pass():
                got = True
                yield item
            if not got:
                return  # an empty share would repeat for ever

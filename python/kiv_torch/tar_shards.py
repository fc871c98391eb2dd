"""Indexed tar shards as a map-style dataset: members grouped into samples as webdataset
groups them, read by number through each shard's index."""

from __future__ import annotations

import copy
import json
import os
import re
import logging
from array import array
from bisect import bisect_right
from collections.abc import Callable, Iterable, Iterator, Mapping, Sequence
from concurrent.futures import ThreadPoolExecutor
from itertools import accumulate
from typing import Any, Generic, TypeVar, overload

from torch.utils.data import Dataset

from ._store import StoreInfo
from .decoders import Decoder, Tuple, _Then
from .errors import StoreFileNotFoundError, _check_error, not_found, wrap
from .objects import _RUN, _listed_key
from .shard_io import missing_index, missing_shard, stored_size
from .uri import bucket_of, make_uri, split_uri

__all__ = ["TarShards", "Sample", "split_member_name", "layout_key"]

T = TypeVar("T")
U = TypeVar("U")

log = logging.getLogger("kiv_torch")

#: A tar sample: "__key__" (str), "__url__" (str, the shard) and one bytes value per extension.
Sample = dict[str, Any]
# a shard's samples in archive order, flat: their keys, their member counts, and their
# members' extensions and numbers (flat lists of strings and numbers: the collector has no
# containers to visit, and forked DataLoader workers copy no pages by touching them)
_Layout = tuple[list[str], list[int], list[str], list[int]]

_ERANGE = 34
# members a shard may claim in its index when the layout is not walked
_MAX_MEMBERS = 1 << 26
# members of one sequential range read (their bytes wait in memory to be put in order)
_DENSE_MAX = 512
_DENSE_MIN = 128
_LAYOUT_FORMAT = "kiv_torch tar layout"
_LAYOUT_VERSION = 1
# bytes a saved layout may take per member of its shard (names up to a few KiB), and beyond
_LAYOUT_PER_MEMBER = 8192
_LAYOUT_BASE = 1 << 16
# how a run of samples is read: member by member, by a read-ahead walk, by a walk on the
# host thread (short runs: a DataLoader worker's batch)
_NUMBERED, _WALK, _SHORT = 0, 1, 2
_RUN_MIN = 32
# shards whose layouts are walked at once
_LAYOUT_THREADS = 2
_layout_threads: dict[int, ThreadPoolExecutor] = {}


def _layout_pool() -> ThreadPoolExecutor:
    # kept for the process: a thread that waits on a walk becomes a runtime thread of the
    # connector, which lasts as long as the thread; a fork child makes its own
    pid = os.getpid()
    pool = _layout_threads.get(pid)
    if pool is None:
        _layout_threads.clear()
        pool = _layout_threads[pid] = ThreadPoolExecutor(_LAYOUT_THREADS, thread_name_prefix="kiv-layout")
    return pool



_NAME = re.compile(r"^((?:.*/|)[^./]+)[.]([^/]*)$")


def split_member_name(name: str) -> tuple[str, str] | None:
    """(key, extension) of a tar member name as webdataset groups them: the key is the path
    up to the first dot of the last component, the extension the rest, lower-cased;
    None for a name whose last component has no dot or starts with one."""
    m = _NAME.match(name)
    if m is None:
        return None
    return m.group(1), m.group(2).lower()


def layout_key(index_key: str) -> str:
    """The key of the layout `TarShards.save_layouts` writes for a shard with this index."""
    return (index_key[:-4] if index_key.endswith(".idx") else index_key) + ".layout"


def _check_layout(doc: dict[str, Any], count: int, where: str) -> _Layout:
    # a saved layout comes from the store: every member number in range and in archive
    # order, every key and extension one that a walk could have made. Flat lists of
    # strings and numbers: parsing them makes no containers for the collector to chase.
    def bad(why: str) -> ValueError:
        return ValueError(f"{where}: {why}")

    keys, sizes, exts, numbers = (doc.get(k) for k in ("keys", "sizes", "extensions", "members_of_samples"))
    if not (isinstance(keys, list) and isinstance(sizes, list) and isinstance(exts, list)
            and isinstance(numbers, list)):
        raise bad("no sample lists")
    if len(keys) != len(sizes) or len(exts) != len(numbers) or \
            not all(type(k) is int and k > 0 for k in sizes) or sum(sizes) != len(exts):
        raise bad("the sample lists do not agree")
    if not all(type(m) is int for m in numbers) or \
            any(not a < b for a, b in zip([-1] + numbers, numbers + [count])):
        raise bad(f"a member number is out of order or past the {count} members")
    at = 0
    for n, (key, size) in enumerate(zip(keys, sizes)):
        if not isinstance(key, str) or split_member_name(key + ".x") != (key, "x"):
            raise bad(f"sample {n}: {key!r} is not a key a walk could give a sample")
        mine = exts[at:at + size]
        if not all(isinstance(e, str) and "/" not in e and e == e.lower() for e in mine) or \
                len(set(mine)) != size:
            raise bad(f"sample {key!r}: {mine!r} are not extensions a walk could give it")
        at += size
    return keys, sizes, exts, numbers


def _shard_keys(bucket: str | Sequence[str | tuple[str, str]],
                shards: Sequence[str | tuple[str, str]] | None) -> tuple[str, list[tuple[str, str]]]:
    """(bucket, [(tar key, index key)]) of TarShards' arguments."""
    prefix = ""
    if isinstance(bucket, str):
        if shards is None:
            raise TypeError("give the shards: TarShards(store, bucket, shards) or TarShards(store, [tar URIs])")
        name, in_uri = bucket_of(bucket)
        prefix = in_uri or ""
        given: Sequence[str | tuple[str, str]] = shards
    else:
        if shards is not None:
            raise TypeError("the shards are given twice")
        given = bucket
        name = ""
    out: list[tuple[str, str]] = []
    for s in given:
        pair = (s, (s[:-4] if s.endswith(".tar") else s) + ".idx") if isinstance(s, str) else tuple(map(str, s))
        if len(pair) != 2:
            raise ValueError(f"a shard is a tar key or a (tar key, index key) pair, not {s!r}")
        keys = []
        for k in pair:
            if isinstance(bucket, str):
                keys.append(prefix + k)
                continue
            b, key = split_uri(k)
            if not key or (name and b != name):
                raise ValueError(f"{k!r}: the shards are kiv://bucket/key URIs, all in one bucket")
            name = b
            keys.append(key)
        out.append((keys[0], keys[1]))
    if not name:
        raise ValueError("no shards")
    return name, out


class TarShards(Dataset[T], Generic[T]):
    """Samples of indexed tar shards, by number (a map-style dataset).

    Each shard is a tar object and its index object in the store (as `gen_tar_archive`
    writes them, or `kiv_torch.index_shards` for an archive stored by other means). Members are grouped as webdataset does: consecutive members whose names
    share the part before the first dot of their last path component make one sample,
    {"__key__": that part, "__url__": "kiv://bucket/<tar key>", <extension>: bytes, ...};
    members whose last component has no dot are left out; an extension twice in a row
    within one sample is an error (ValueError).

    store      where the shards live.
    bucket     the bucket; or a "kiv://bucket/prefix/" URI, under which the shard keys
               lie; or, with no shards argument, the shards themselves as
               "kiv://bucket/key.tar" URIs (or pairs of tar and index URIs), all in one
               bucket.
    shards     tar keys, each with its index key "<tar key minus .tar>.idx", or
               (tar key, index key) pairs.
    transform  applied to each sample dict.

    members_per_sample
               for shards whose samples all have this many members: the layout is taken
               from the member count in each index (no walk); the members of each sample
               are checked to share one key as they are read (ValueError otherwise), and
               `sample_info` knows the keys and extensions only as "".

    allow_empty
               shards that hold no sample make an empty dataset instead of raising
               ValueError.

    saved_layouts
               read each shard's layout from the file `save_layouts` wrote beside its
               index ("<index key minus .idx>.layout") when there is one and it was made
               for the index the shard has now; otherwise (and with False) walk the shard.

    The layout (which members make which sample) is read once, here: from a saved layout
    file, or by walking each shard through its index (a sequential read of the
    whole shard). A saved layout's member names are checked as the members are read
    (RuntimeError when a member is not the one the layout names). Samples are then read by
    number: `dataset[i]` opens its members by number through the index, `__getitems__` and
    `ShardedIterableDataset` load runs of members ahead concurrently. Members larger than
    a prefetch buffer are read on their own. A store's failure raises the exceptions of
    `kiv_torch.errors` (FileNotFoundError for a missing shard or index, saying which of the
    two is missing, ...), naming the object; a shard that changed under its layout raises RuntimeError.
    """

    @overload
    def __init__(
        self: TarShards[Sample],
        store: StoreInfo,
        bucket: str | Sequence[str | tuple[str, str]],
        shards: Sequence[str | tuple[str, str]] | None = None,
        *,
        transform: None = None,
        members_per_sample: int | None = None,
        saved_layouts: bool = True,
        allow_empty: bool = False,
    ) -> None: ...

    @overload
    def __init__(
        self,
        store: StoreInfo,
        bucket: str | Sequence[str | tuple[str, str]],
        shards: Sequence[str | tuple[str, str]] | None = None,
        *,
        transform: Callable[[Sample], T],
        members_per_sample: int | None = None,
        saved_layouts: bool = True,
        allow_empty: bool = False,
    ) -> None: ...

    def __init__(
        self,
        store: StoreInfo,
        bucket: str | Sequence[str | tuple[str, str]],
        shards: Sequence[str | tuple[str, str]] | None = None,
        *,
        transform: Callable[[Sample], Any] | None = None,
        members_per_sample: int | None = None,
        saved_layouts: bool = True,
        allow_empty: bool = False,
    ) -> None:
        if members_per_sample is not None and members_per_sample < 1:
            raise ValueError("members_per_sample must be positive")
        self.members_per_sample = members_per_sample
        self.saved_layouts = saved_layouts
        self.store = store
        self.transform = transform
        self.bucket, self.shards = _shard_keys(bucket, shards)
        # per sample: its key, and where its members start in the member arrays (one more
        # entry: the end); per member: extension and number
        self._keys: list[str] = []
        self._starts = array("q", [0])
        self._exts: list[str] = []
        self._numbers = array("q")
        self._shard_starts: list[int] = []
        # per shard: (members, checksum of the index header) as the layout was made for
        self._index_marks: list[tuple[int, int]] = []
        read = self._fixed_layout if members_per_sample else self._layout
        if members_per_sample or len(self.shards) < 2 or _LAYOUT_THREADS < 2:
            layouts: Iterable[tuple[tuple[int, int], _Layout]] = (read(*s) for s in self.shards)
        else:
            # walks of several shards at once: each thread waits on its own walk with the
            # interpreter lock released
            layouts = list(_layout_pool().map(lambda s: read(*s), self.shards))
        for mark, (keys, sizes, exts, numbers) in layouts:
            self._index_marks.append(mark)
            self._shard_starts.append(len(self._keys))
            self._keys.extend(keys)
            base = self._starts[-1]
            self._starts.extend(base + c for c in accumulate(sizes))
            self._exts.extend(exts)
            self._numbers.extend(numbers)
        self._shard_starts.append(len(self._keys))
        if not self._keys and not allow_empty:
            raise ValueError(f"the shards hold no samples: {[f'kiv://{self.bucket}/{t}' for t, _ in self.shards]} "
                             "(allow_empty=True makes an empty dataset)")

    def _index_mark(self, tar_key: str, index_key: str, check: bool = True) -> tuple[int, int]:
        """(members, header checksum) of a shard's index; with check, that the archive has
        its last member (the connector checks the index and the archive against each
        other)."""
        where = f"kiv://{self.bucket}/{index_key}"
        ds = self.store.open()
        try:
            obj = ds.open_ro(self.bucket, index_key, 0, 2)
            _check_error(obj, where)
            head = obj.read(512)
        except RuntimeError as e:
            err = not_found("cannot read the tar index", where, e, self.store.resolved_endpoint(), self.bucket)
            if type(err) is StoreFileNotFoundError:
                # a mistyped shard misses its index too: say which of the two is not there
                err = self._missing(tar_key, where, e, index_there=False) or \
                    missing_index(make_uri(self.bucket, tar_key), where)
            raise err from e
        if len(head) != 512 or head[:8] != b"TarIdx\0\0":
            raise ValueError(f"{where} is not a tar index")
        n = int.from_bytes(head[28:36], "little") - 1
        if not 0 <= n <= _MAX_MEMBERS:
            raise ValueError(f"{where} claims {n} members")
        if n and check:
            try:
                last = ds.open_ro(self.bucket, tar_key, n - 1, 3, index_key)
            except RuntimeError as e:
                raise self._missing(tar_key, where, e) or \
                    wrap("cannot open tar shard", f"kiv://{self.bucket}/{tar_key}", e) from e
            _check_error(last, f"member {n - 1} of kiv://{self.bucket}/{tar_key}")
        return n, int.from_bytes(head[508:512], "little")

    def _missing(self, tar_key: str, index: str, failure: BaseException,
                 index_there: bool = True) -> OSError | None:
        """The error for a shard whose archive is not stored, when it is not; None when it is
        (asked only once something failed: a listing of the key)."""
        tar = make_uri(self.bucket, tar_key)
        try:
            there = stored_size(self.store.open(), self.bucket, tar_key) is not None
        except RuntimeError as e:
            return not_found("cannot list", tar, e, self.store.resolved_endpoint(), self.bucket)
        if there:
            return None
        err = missing_shard(tar, index, index_there)
        err.__cause__ = failure
        return err

    def _fixed_layout(self, tar_key: str, index_key: str) -> tuple[tuple[int, int], _Layout]:
        k = self.members_per_sample or 1
        mark = self._index_mark(tar_key, index_key)
        n = mark[0]
        if n % k:
            raise ValueError(f"kiv://{self.bucket}/{index_key}: {n} members do not make samples of {k}")
        return mark, ([""] * (n // k), [k] * (n // k), [""] * n, list(range(n)))

    def _layout(self, tar_key: str, index_key: str) -> tuple[tuple[int, int], _Layout]:
        # a walk opens the archive anyway; with a saved layout the first read does
        mark = self._index_mark(tar_key, index_key, check=False)
        if self.saved_layouts:
            saved = self._saved_layout(tar_key, index_key, mark)
            if saved is not None:
                return mark, saved
        return mark, self._walk(tar_key, index_key, mark[0])

    def _saved_layout(self, tar_key: str, index_key: str, mark: tuple[int, int]) -> _Layout | None:
        """The layout saved for the shard, or None when there is none or it was made for
        another index (a warning says so); ValueError for a file that is not a layout."""
        lkey = layout_key(index_key)
        where = f"kiv://{self.bucket}/{lkey}"
        limit = _LAYOUT_BASE + _LAYOUT_PER_MEMBER * mark[0]
        ds = self.store.open()
        # listed rather than opened: a shard without a saved layout is no error to log; a
        # zero-byte file there is a damaged layout, not none
        size = next((obj.size for obj in ds.list(self.bucket, lkey, keep_empty=True) if _listed_key(self.bucket, obj.key) == lkey),
                    None)
        if size is None:
            return None
        if size > limit:
            raise ValueError(f"{where}: {size} bytes is too large for the layout of {mark[0]} members")
        try:
            obj = ds.open_ro(self.bucket, lkey, 0, 0)
            _check_error(obj, where)
            raw = obj.read(limit + 1)
        except RuntimeError as e:
            raise wrap("cannot read the saved layout", where, e) from e
        if len(raw) > limit:
            raise ValueError(f"{where}: too large for the layout of {mark[0]} members")
        try:
            doc = json.loads(raw)
        except ValueError as e:
            raise ValueError(f"{where} is not a saved layout: {e}") from e
        if not isinstance(doc, dict) or doc.get("format") != _LAYOUT_FORMAT or doc.get("version") != _LAYOUT_VERSION:
            raise ValueError(f"{where} is not a saved layout of this version")
        if (doc.get("members"), doc.get("index_checksum")) != mark:
            log.warning("%s was saved for another index of the shard; walking the shard instead", where)
            return None
        return _check_layout(doc, mark[0], where)

    def _walk(self, tar_key: str, index_key: str, count: int) -> _Layout:
        if not count:
            return [], [], [], []
        ds = self.store.open()
        where = f"kiv://{self.bucket}/{tar_key}"
        names: list[str] = []
        try:
            # one range, on this thread: no prefetch buffer or hand-over per member (twice as
            # fast here as a read-ahead walk, for members that are only named)
            it = iter(ds.list_from_tar(self.bucket, tar_key, index_key, [0], [count], False, False))
        except RuntimeError as e:
            raise self._missing(tar_key, make_uri(self.bucket, index_key), e) or \
                wrap("cannot open tar shard", where, e) from e
        while True:
            expect = len(names)
            try:
                obj = next(it, None)
            except RuntimeError as e:
                raise wrap(f"cannot read member {expect} of", where, e) from e
            if obj is None:
                break
            _check_error(obj, f"member {expect} of {where}")
            if obj.label != str(expect):
                raise RuntimeError(f"{where}: member {obj.label!r} came where {expect} was expected")
            names.append(obj.key)
            del obj
        del it
        if len(names) != count:
            raise RuntimeError(f"{where}: the walk ended after {len(names)} of {count} members")
        keys: list[str] = []
        sizes: list[int] = []
        exts: list[str] = []
        numbers: list[int] = []
        start = 0  # where the current sample's members start in exts
        for m, name in enumerate(names):
            split = split_member_name(name)
            if split is None:
                continue
            key, ext = split
            if not keys or key != keys[-1]:
                if keys:
                    sizes.append(len(exts) - start)
                keys.append(key)
                start = len(exts)
            elif ext in exts[start:]:
                raise ValueError(f"{where}: sample {key!r} has the extension {ext!r} twice")
            exts.append(ext)
            numbers.append(m)
        if keys:
            sizes.append(len(exts) - start)
        return keys, sizes, exts, numbers

    def __len__(self) -> int:
        """The number of samples in all shards."""
        return len(self._keys)

    def shard_of(self, index: int) -> int:
        """The number of the shard holding sample `index`."""
        return bisect_right(self._shard_starts, self._index(index)) - 1

    def _index(self, index: int) -> int:
        n = len(self._keys)
        if not -n <= index < n:
            raise IndexError(f"sample {index} of {n}")
        return index + n if index < 0 else index

    def _entry(self, index: int) -> tuple[int, str, tuple[tuple[str, int], ...]]:
        # (shard, key, ((extension, member number), ...)) of sample index
        i = self._index(index)
        a, b = self._starts[i], self._starts[i + 1]
        return self.shard_of(i), self._keys[i], tuple(zip(self._exts[a:b], self._numbers[a:b]))

    def _first(self, i: int) -> int:
        return self._numbers[self._starts[i]]

    def _end(self, i: int) -> int:
        return self._numbers[self._starts[i + 1] - 1] + 1

    def _members(self, i: int) -> Iterator[tuple[str, int]]:
        # (extension, member number) of sample i, i in range
        exts, numbers = self._exts, self._numbers
        for j in range(self._starts[i], self._starts[i + 1]):
            yield exts[j], numbers[j]

    def sample_info(self, index: int) -> tuple[str, str, tuple[tuple[str, int], ...]]:
        """(tar key, sample key, ((extension, member number), ...)) of sample `index`."""
        n, key, members = self._entry(index)
        return self.shards[n][0], key, members

    def save_layouts(self) -> list[str]:
        """Writes each shard's layout beside its index, "<index key minus .idx>.layout"
        (JSON: the samples' keys, their member counts, the members' extensions and numbers,
        and the index it was made for), so that a `TarShards` made later reads it instead of walking the shard.
        Returns the keys written; a failed upload raises RuntimeError and leaves any file
        there before as it was. A layout taken from the member count has no names to save
        (ValueError)."""
        if self.members_per_sample:
            raise ValueError("a layout taken from the member count has no sample keys to save")
        ds = self.store.open()
        written = []
        for n, (tar_key, index_key) in enumerate(self.shards):
            members, checksum = self._index_marks[n]
            a, b = self._shard_starts[n], self._shard_starts[n + 1]
            ma, mb = self._starts[a], self._starts[b]
            doc = {"format": _LAYOUT_FORMAT, "version": _LAYOUT_VERSION, "tar": tar_key, "members": members,
                   "index_checksum": checksum, "keys": self._keys[a:b],
                   "sizes": [self._starts[i + 1] - self._starts[i] for i in range(a, b)],
                   "extensions": self._exts[ma:mb], "members_of_samples": list(self._numbers[ma:mb])}
            lkey = layout_key(index_key)
            try:
                with ds.open_wo(self.bucket, lkey) as w:
                    w.write(json.dumps(doc, separators=(",", ":")).encode())
            except RuntimeError as e:
                raise wrap("cannot save the layout", f"kiv://{self.bucket}/{lkey}", e) from e
            written.append(lkey)
        return written

    # -- webdataset-style stages: each returns a copy sharing this one's layout --------
    def _then(self, stage: Callable[[Any], Any]) -> TarShards[Any]:
        out: TarShards[Any] = copy.copy(self)
        out.transform = _Then(self.transform, stage)
        return out

    def decode(self, *choices: str | Mapping[str, Callable[[bytes], Any]]) -> TarShards[Sample]:
        """These samples with their members decoded by extension, as webdataset's
        `.decode()` does: "pil", "rgb8", "torchrgb", "npy", "json", "txt", "cls", or a dict
        of extension -> function (see `kiv_torch.decoders`). Decoding runs where samples
        are read: in the DataLoader's workers."""
        return self._then(Decoder(*choices))

    def to_tuple(self, *fields: str) -> TarShards[tuple[Any, ...]]:
        """These samples as tuples of the named members ("jpg;png": the first present)."""
        return self._then(Tuple(*fields))

    def map(self, fn: Callable[[T], U]) -> TarShards[U]:
        """These samples through fn."""
        return self._then(fn)

    def _finish(self, sample: Sample) -> T:
        out: T = self.transform(sample) if self.transform is not None else sample  # type: ignore[assignment]
        return out

    def __getitem__(self, index: int) -> T:
        """Sample `index`, its members opened by number through the shard's index."""
        n, key, members = self._entry(index)
        tar_key, index_key = self.shards[n]
        ds = self.store.open()
        sample: Sample = {"__key__": key, "__url__": f"kiv://{self.bucket}/{tar_key}"}
        for ext, m in members:
            where = f"member {m} of kiv://{self.bucket}/{tar_key}"
            try:
                obj = ds.open_ro(self.bucket, tar_key, m, 3, index_key)
                _check_error(obj, where)
                name, data = obj.key, obj.read()
            except RuntimeError as e:
                raise wrap("cannot read", where, e) from e
            self._place(sample, key, ext, name, data, f"kiv://{self.bucket}/{tar_key}", m)
        return self._finish(sample)

    def __getitems__(self, indices: Sequence[int]) -> list[T]:
        """A DataLoader batch of samples, loaded ahead as `stream` does, in this order."""
        return list(self.stream(indices))

    def blocks(self) -> list[tuple[int, int]]:
        """The shards, as runs of sample numbers."""
        s = self._shard_starts
        return [(s[i], s[i + 1]) for i in range(len(self.shards)) if s[i + 1] > s[i]]

    def stream(self, ids: Sequence[int]) -> Iterator[T]:
        """The samples numbered `ids`, in that order: long runs of adjacent samples through
        one sequential read of their members with read-ahead, short runs (from 32 members, a
        DataLoader worker's batch) through one sequential read on this thread, scattered
        samples of one shard through one iterator that reads each sample's members with one
        request, many samples at once."""
        for kind, shard, part in self._plan(ids):
            if kind:
                # a short run through the host thread's own walk: starting a read-ahead walk
                # costs more than it saves there
                yield from self._read_range(shard, part, kind == _WALK)
            else:
                yield from self._read_scattered(shard, part)

    def _plan(self, ids: Sequence[int]) -> list[tuple[int, int, list[int]]]:
        # segments of samples whose members follow each other in one shard
        segs: list[tuple[int, list[int], int]] = []  # shard, samples, next member
        starts, numbers, shard_starts = self._starts, self._numbers, self._shard_starts
        for i in map(self._index, ids):
            shard = bisect_right(shard_starts, i) - 1
            first, end = numbers[starts[i]], numbers[starts[i + 1] - 1] + 1
            if segs and segs[-1][0] == shard and segs[-1][2] == first and \
                    end - numbers[starts[segs[-1][1][0]]] <= _DENSE_MAX:
                segs[-1][1].append(i)
                segs[-1] = (shard, segs[-1][1], end)
            else:
                segs.append((shard, [i], end))
        plan: list[tuple[int, int, list[int]]] = []
        for shard, part, end in segs:
            # a walk serves its range alone: short ones would leave the reads waiting in turn
            span = end - self._first(part[0])
            kind = _WALK if span >= _DENSE_MIN else _SHORT if span >= _RUN_MIN else _NUMBERED
            if plan and kind == _NUMBERED and plan[-1][0] == _NUMBERED and plan[-1][1] == shard and \
                    len(plan[-1][2]) < _RUN:
                plan[-1][2].extend(part)
            else:
                plan.append((kind, shard, list(part)))
        return plan

    @staticmethod
    def _place(sample: Sample, key: str, ext: str, name: str, data: bytes, where: str, m: int) -> None:
        """Puts member m (named `name`) into sample, checked against its layout entry (key,
        ext), or, for a layout taken from the member count ("" and ""), against the sample's
        other members."""
        split = split_member_name(name)
        if key:
            if split != (key, ext):
                raise RuntimeError(f"{where}: member {m} is {name!r} now, not the {key}.{ext} of its layout")
        else:
            if split is None:
                raise ValueError(f"{where}: member {m} ({name!r}) has no extension to be part of a sample")
            key, ext = split
            if not sample["__key__"]:
                sample["__key__"] = key
            elif sample["__key__"] != key:
                raise ValueError(f"{where}: member {m} ({name!r}) is not of sample {sample['__key__']!r}")
            if ext in sample:
                raise ValueError(f"{where}: sample {key!r} has the extension {ext!r} twice")
        sample[ext] = data

    def _read_range(self, shard: int, ids: Sequence[int], prefetch: bool = True) -> Iterator[T]:
        """The samples from one walk over the range of their members, in the order of ids."""
        numbers = [m for i in ids for _, m in self._members(i)]
        lo, hi = min(numbers), max(numbers) + 1
        tar_key, index_key = self.shards[shard]
        where = f"kiv://{self.bucket}/{tar_key}"
        needed: dict[int, int] = {}
        for m in numbers:
            needed[m] = needed.get(m, 0) + 1
        # bytes only: a held object would hold a prefetch buffer the walk needs
        got: dict[int, bytes] = {}
        names: dict[int, str] = {}
        ds = self.store.open()
        it = iter(ds.list_from_tar(self.bucket, tar_key, index_key, [lo], [hi - lo], prefetch, prefetch))
        expect = lo
        for i in ids:
            key = self._keys[i]
            sample: Sample = {"__key__": key, "__url__": where}
            for ext, m in self._members(i):
                while m not in got:
                    try:
                        obj = next(it, None)
                    except RuntimeError as e:  # a walk on this thread raises what fails
                        raise wrap(f"cannot read member {expect} of", where, e) from e
                    if obj is None:
                        raise RuntimeError(f"{where}: the members ended before member {expect}")
                    n = expect
                    expect += 1
                    if obj.size == -_ERANGE:
                        # larger than a prefetch buffer: the walk goes on past it; read it on its
                        # own when it is wanted
                        if n not in needed:
                            continue
                        obj = ds.open_ro(self.bucket, tar_key, n, 3, index_key)
                    _check_error(obj, f"member {n} of {where}")
                    if obj.label != str(n):
                        raise RuntimeError(f"{where}: member {obj.label!r} came where {n} was expected")
                    if n in needed:
                        names[n] = obj.key
                        got[n] = obj.read()
                    del obj
                self._place(sample, key, ext, names[m], got[m], where, m)
                needed[m] -= 1
                if not needed[m]:
                    del got[m]
            yield self._finish(sample)

    def _read_scattered(self, shard: int, ids: Sequence[int]) -> Iterator[T]:
        """Samples of one shard in any order: each sample's members are one range of one
        prefetching iterator, so a sample costs one request; the ranges load in parallel and
        arrive in any order, and members wait as bytes until their turn."""
        tar_key, index_key = self.shards[shard]
        where = f"kiv://{self.bucket}/{tar_key}"
        uses: dict[int, int] = {}
        for i in ids:
            for _, m in self._members(i):
                uses[m] = uses.get(m, 0) + 1
        distinct = list(dict.fromkeys(ids))
        starts = [self._first(i) for i in distinct]
        sizes = [self._end(i) - self._first(i) for i in distinct]
        got: dict[int, tuple[str, bytes]] = {}
        ds = self.store.open()
        it = iter(ds.list_from_tar(self.bucket, tar_key, index_key, starts, sizes, True, True))
        # after a member too big for a prefetch buffer the rest is read member by member, in
        # order: its error object does not say which member it stands for
        order: list[int] | None = None
        for pos, i in enumerate(ids):
            key = self._keys[i]
            sample: Sample = {"__key__": key, "__url__": where}
            for ext, m in self._members(i):
                while m not in got:
                    obj = next(it, None)
                    if obj is None:
                        raise RuntimeError(f"{where}: the members ended before member {m}")
                    if order is not None:
                        n = order.pop()
                        if obj.size == -_ERANGE:
                            obj = ds.open_ro(self.bucket, tar_key, n, 3, index_key)
                        _check_error(obj, f"member {n} of {where}")
                        if obj.label != str(n):
                            raise RuntimeError(f"{where}: member {obj.label!r} came where {n} was expected")
                    elif obj.size == -_ERANGE:
                        wanted = [m2 for j in ids[pos:] for _, m2 in self._members(j)]
                        order = list(dict.fromkeys(m2 for m2 in wanted if m2 not in got))
                        del it, obj
                        it = iter(ds.list_from_tar(self.bucket, tar_key, index_key, order, [], True, True))
                        order.reverse()
                        continue
                    else:
                        n = int(obj.label) if obj.label.isdecimal() else -1
                        _check_error(obj, f"member {obj.label} of {where}")
                        if n not in uses:
                            continue  # not part of a sample, but inside a sample's range
                    got[n] = (obj.key, obj.read())
                    del obj
                name, data = got[m]
                uses[m] -= 1
                if not uses[m]:
                    del got[m], uses[m]
                self._place(sample, key, ext, name, data, where, m)
            yield self._finish(sample)

"""Indexed tar shards as a map-style dataset: members grouped into samples as webdataset
groups them, read by number through each shard's index."""

from __future__ import annotations

import contextlib
import copy
import logging
import os
import threading
import time
from array import array
from bisect import bisect_right
from collections import deque
from collections.abc import Callable, Iterable, Iterator, Mapping, Sequence
from concurrent.futures import Future, ThreadPoolExecutor
from itertools import accumulate
from typing import Any, Generic, TypeVar, overload

import numpy as np
from torch.utils.data import Dataset

from ._store import StoreInfo
from .decoders import Decoder, Tuple, _Then
from .pipeline import _MapDict, _Rename
from .errors import StoreFileNotFoundError, _check_error, not_found, wrap
from .objects import _listed_key
from .shard_io import _bar, missing_index, missing_shard, stored_size
from .tar_layout import (BLOCK, LAYOUT_BASE, MAX_MEMBERS, LAYOUT_PER_MEMBER, IndexMark, Layout, check_layout,
                         group_names, header_names, layout_doc, layout_key, read_index, save_layout,
                         split_member_name)
from .uri import bucket_of, check_scheme, expand_shards, make_uri, split_uri

__all__ = ["TarShards", "Sample", "split_member_name", "layout_key"]

T = TypeVar("T")
U = TypeVar("U")

log = logging.getLogger("kiv_torch")

#: A tar sample: "__key__" (str), "__url__" (str, the shard) and one bytes value per extension.
Sample = dict[str, Any]

_ERANGE = 34
# members of one sequential range read (their bytes wait in memory to be put in order)
_DENSE_MAX = 512
_DENSE_MIN = 128
# how a run of samples is read: member by member, by a read-ahead walk, by a walk on the
# host thread (short runs: a DataLoader worker's batch)
_NUMBERED, _WALK, _SHORT = 0, 1, 2
_RUN_MIN = 32
# ids planned at a time, and scattered samples read at once (their bytes wait to be put in order)
_PIECE = 4096
_SCATTER = 256
# members asked for by nobody that a scattered read takes in to join two runs into one request,
# at most, and their bytes (by the shard's mean member): a request costs the store and this
# process more than a few small members read and dropped
_GAP_MEMBERS = 4
_GAP_BYTES = 128 << 10
# shards whose layouts are learnt at once from their member headers (many requests in flight
# each), and whose saved layout files are looked for at once (three small requests each)
_LAYOUT_THREADS = 2
_LAYOUT_FILE_THREADS = 8
_layout_file_threads: dict[int, ThreadPoolExecutor] = {}
# shards beyond those being read (this step's and the next one's) whose archives are opened
# ahead, in the layout threads; each holds its index in memory meanwhile. One: an opening waits
# on the store for the archive and then its index, longer than a step's reads ahead cover
_OPEN_AHEAD = 1
_layout_threads: dict[int, ThreadPoolExecutor] = {}
# steps of a pass (walks, scattered reads) opened ahead of the one being handed out, on threads
# of their own (not the layout threads, which may be busy opening archives a walk waits for);
# each holds its read-ahead blocks and up to its share of prefetch buffers meanwhile
_STEPS_AHEAD = 2
_walk_threads: dict[int, ThreadPoolExecutor] = {}
# distinct extensions of one dataset (their codes are 16-bit)
_MAX_EXTENSIONS = 1 << 16
# archives a dataset keeps open (the connector's cache): one a pass checked may be closed for room
# beyond this, and opened again as stored then
_CACHED_ARCHIVES = 16


def _process_pool(pools: dict[int, ThreadPoolExecutor], threads: int, name: str) -> ThreadPoolExecutor:
    # kept for the process: a thread that waits on the store becomes a runtime thread of the
    # connector, which lasts as long as the thread; a fork child makes its own
    pid = os.getpid()
    pool = pools.get(pid)
    if pool is None:
        pools.clear()
        pool = pools[pid] = ThreadPoolExecutor(threads, thread_name_prefix=name)
    return pool


def _layout_pool() -> ThreadPoolExecutor:
    return _process_pool(_layout_threads, _LAYOUT_THREADS, "kiv-layout")


def _layout_file_pool() -> ThreadPoolExecutor:
    return _process_pool(_layout_file_threads, _LAYOUT_FILE_THREADS, "kiv-layout-file")


def _walk_pool() -> ThreadPoolExecutor:
    return _process_pool(_walk_threads, _STEPS_AHEAD, "kiv-walk")


class _Checks:
    """The shards whose archives a pass has asked the store about: its later reads of a shard
    skip that request. An archive replaced meanwhile then fails those reads (a cached archive's
    reads ask for the version it was opened as), rather than handing out another archive's
    members under this pass's layout. Used on the pass's own thread only."""

    def __init__(self) -> None:
        # shard -> set once the opening that checks it is done (not the opening itself: what it
        # opened would stay alive, and a live prefetching iterator takes its share of the pool)
        self._by_shard: dict[int, threading.Event] = {}

    def take(self, shard: int) -> tuple[bool, threading.Event]:
        """(whether the next opening of shard checks it; the event that opening sets when
        done, or, when it does not check, waits for first)."""
        done = self._by_shard.get(shard)
        if done is not None and len(self._by_shard) <= _CACHED_ARCHIVES:
            return False, done
        done = self._by_shard[shard] = threading.Event()
        return True, done

    def forget(self, shard: int) -> None:
        self._by_shard.pop(shard, None)

    def release(self) -> None:
        """At a pass's end: an opening whose check was cancelled leaves none waiting for it."""
        for done in self._by_shard.values():
            done.set()


def _opening(check: bool, done: threading.Event, fn: Callable[..., T], *args: Any) -> T:
    # an opening that skips the check starts once the one that checks is done
    if not check:
        done.wait()
        return fn(*args)
    try:
        return fn(*args)
    finally:
        done.set()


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
                raise ValueError(f"{k!r}: the shards are kiv:// or s3:// bucket/key URIs, all in one bucket")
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
    {"__key__": that part, "__url__": "kiv://bucket/<tar key>" (s3:// on an S3 store), <extension>: bytes, ...};
    members whose last component has no dot are left out; an extension twice in a row
    within one sample is an error (ValueError).

    store      where the shards live.
    bucket     the bucket; or a "kiv://bucket/prefix/" URI, under which the shard keys
               lie; or, with no shards argument, the shards themselves as
               "kiv://bucket/key.tar" URIs (or pairs of tar and index URIs), all in one
               bucket (s3:// URIs on a store with "endpointDialect": "s3"; a URI of the
               other scheme is a ValueError).
    shards     tar keys, each with its index key "<tar key minus .tar>.idx", or
               (tar key, index key) pairs.
    transform  applied to each sample dict.

    members_per_sample
               for shards whose samples all have this many members: the layout is taken
               from the member count in each index (no member header is read); the members
               of each sample are checked to share one key as they are read (ValueError
               otherwise), and `sample_info` knows the keys and extensions only as "".

    allow_empty
               shards that hold no sample make an empty dataset instead of raising
               ValueError.

    saved_layouts
               take each shard's layout from the file beside its index ("<index key minus
               .idx>.layout", written by `kiv_torch.index_shards` as it indexes a shard, or
               by `save_layouts`) when there is one and it was made for the index the shard
               has now; otherwise (and with False) read the member headers.

    progress   a bar on standard error (when it is a terminal and tqdm is installed) while
               the layouts are learnt; the logger "kiv_torch" says at INFO how far it got.

    The layout (which members make which sample) is learnt once, here, without reading
    the members' data: from a layout file (one small request per shard), or from the member
    headers, whose places the index gives (the first 157 bytes of each, and the long names
    and pax records in front of some, with many ranged requests in flight; headers close
    together come with one request while the bytes read stay under 0.5% of the archive):
    under 1% of the bytes of shards whose members average 16 KiB or more (83 KiB with a pax
    header in front of every member, as webdataset's ShardWriter and GNU tar's posix format
    write them). A header that does not fit the span its index gives raises ValueError
    naming the shard. A layout file comes from the store: it is checked (bounds, counts, version)
    before it is used, one made for another index of the shard is passed over with a
    warning, and its member names are checked as the members are read (RuntimeError when a
    member is not the one the layout names). The layout is held in flat buffers (no Python
    object per sample or member): a sample's key becomes a str when the sample is read.
    Samples are then read by number: `dataset[i]` opens its members by number through the
    index, `__getitems__` and `ShardedIterableDataset` load runs of members ahead
    concurrently. Members larger than a prefetch buffer are read on their own. A store's
    failure raises the exceptions of `kiv_torch.errors` (FileNotFoundError for a missing
    shard or index, saying which of the two is missing, ...), naming the object; a shard
    that changed under its layout raises RuntimeError.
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
        progress: bool = False,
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
        progress: bool = False,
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
        progress: bool = False,
    ) -> None:
        if members_per_sample is not None and members_per_sample < 1:
            raise ValueError("members_per_sample must be positive")
        self.members_per_sample = members_per_sample
        self.saved_layouts = saved_layouts
        self.store = store
        self.transform = transform
        bucket, shards = expand_shards(bucket, shards)
        self.bucket, self.shards = _shard_keys(bucket, shards)
        self.scheme = check_scheme(bucket if isinstance(bucket, str) else next(iter(bucket), ""), store)
        for k in () if isinstance(bucket, str) else bucket:
            for uri in (k,) if isinstance(k, str) else k:
                check_scheme(uri, store)
        # flat buffers, no Python object per sample or member (forked DataLoader workers
        # share their pages: reading them writes no reference counts). Per sample: its key (UTF-8
        # in one buffer, at offsets) and where its members start in the member arrays (one more
        # entry: the end); per member: its extension's code and its number in the shard.
        keys = bytearray()
        self._key_offsets = array("q", [0])
        self._starts = array("q", [0])
        self._ext_codes = array("H")
        self._numbers = array("q")
        self._ext_table: list[str] = []
        codes: dict[str, int] = {}
        self._shard_starts = array("q")
        # per shard: (members, checksum of the index header) as the layout was made for
        self._index_marks: list[IndexMark] = []
        # per shard: members a scattered read may take in between two runs (see _GAP_BYTES)
        self._gaps = array("q")
        read = self._fixed_layout if members_per_sample else self._layout
        bar = _bar(progress, total=len(self.shards), desc="tar layouts", unit="shard")
        began = time.monotonic()
        try:
            if members_per_sample or len(self.shards) < 2 or _LAYOUT_THREADS < 2:
                layouts: Iterable[tuple[IndexMark, Layout, int]] = (read(*s) for s in self.shards)
            elif saved_layouts:
                layouts = self._saved_layouts_first()
            else:
                # several shards at once: each thread waits on its own requests with the
                # interpreter lock released
                layouts = _layout_pool().map(lambda s: read(*s), self.shards)
            for done, (mark, (names, sizes, exts, numbers), gap) in enumerate(layouts, 1):
                self._index_marks.append(mark)
                self._gaps.append(gap)
                self._shard_starts.append(len(self._starts) - 1)
                for key in names:
                    keys += key.encode("utf-8", "surrogateescape")
                    self._key_offsets.append(len(keys))
                base = self._starts[-1]
                self._starts.extend(base + c for c in accumulate(sizes))
                for ext in exts:
                    code = codes.get(ext)
                    if code is None:
                        if len(codes) == _MAX_EXTENSIONS:
                            raise ValueError(f"the shards use more than {_MAX_EXTENSIONS} extensions")
                        code = codes[ext] = len(codes)
                        self._ext_table.append(ext)
                    self._ext_codes.append(code)
                self._numbers.extend(numbers)
                del names, sizes, exts, numbers
                bar.update(1)
                if done % 64 == 0 or done == len(self.shards):
                    log.info("tar layouts of %d of %d shards learnt in %.1f s", done, len(self.shards),
                             time.monotonic() - began)
        finally:
            bar.close()
        self._shard_starts.append(len(self._starts) - 1)
        self._keys = bytes(keys)
        self._count = len(self._starts) - 1
        if not self._count and not allow_empty:
            raise ValueError(f"the shards hold no samples: {[self._uri(t) for t, _ in self.shards]} "
                             "(allow_empty=True makes an empty dataset)")

    def _uri(self, key: str) -> str:
        return make_uri(self.bucket, key, self.scheme)

    def _index_failure(self, tar_key: str, where: str, e: RuntimeError) -> BaseException:
        err = not_found("cannot read the tar index", where, e, self.store.resolved_endpoint(), self.bucket)
        if type(err) is StoreFileNotFoundError:
            # a mistyped shard misses its index too: say which of the two is not there
            err = self._missing(tar_key, where, e, index_there=False) or \
                missing_index(self._uri(tar_key), where)
        return err

    def _index_mark(self, tar_key: str, index_key: str, check: bool = True) -> IndexMark:
        """(members, header checksum) of a shard's index; with check, that the archive has
        its last member (the connector checks the index and the archive against each
        other)."""
        where = self._uri(index_key)
        ds = self.store.open()
        try:
            obj = ds.open_ro(self.bucket, index_key, 0, 2)
            _check_error(obj, where)
            head = obj.read(512)
        except RuntimeError as e:
            raise self._index_failure(tar_key, where, e) from e
        if len(head) != 512 or head[:8] != b"TarIdx\0\0":
            raise ValueError(f"{where} is not a tar index")
        n = int.from_bytes(head[28:36], "little") - 1
        if not 0 <= n <= MAX_MEMBERS:
            raise ValueError(f"{where} claims {n} members")
        if n and check:
            try:
                last = ds.open_ro(self.bucket, tar_key, n - 1, 3, index_key)
            except RuntimeError as e:
                raise self._missing(tar_key, where, e) or \
                    wrap("cannot open tar shard", self._uri(tar_key), e) from e
            _check_error(last, f"member {n - 1} of {self._uri(tar_key)}")
        return n, int.from_bytes(head[508:512], "little")

    def _missing(self, tar_key: str, index: str, failure: BaseException,
                 index_there: bool = True) -> OSError | None:
        """The error for a shard whose archive is not stored, when it is not; None when it is
        (asked only once something failed: a listing of the key)."""
        tar = self._uri(tar_key)
        try:
            there = stored_size(self.store.open(), self.bucket, tar_key) is not None
        except RuntimeError as e:
            return not_found("cannot list", tar, e, self.store.resolved_endpoint(), self.bucket)
        if there:
            return None
        err = missing_shard(tar, index, index_there)
        err.__cause__ = failure
        return err

    def _fixed_layout(self, tar_key: str, index_key: str) -> tuple[IndexMark, Layout, int]:
        k = self.members_per_sample or 1
        mark = self._index_mark(tar_key, index_key)
        n = mark[0]
        if n % k:
            raise ValueError(f"{self._uri(index_key)}: {n} members do not make samples of {k}")
        # the members' sizes are not read: runs are joined only where they touch
        return mark, ([""] * (n // k), [k] * (n // k), [""] * n, list(range(n))), 0

    def _listed_sizes(self, keys: Sequence[str]) -> dict[str, int] | None:
        """The sizes of those of keys that are stored, from one listing of their common prefix
        (the files of a shard share its stem); None when the listing fails (each is then asked
        for on its own, whose failure says best what is wrong)."""
        prefix = os.path.commonprefix(list(keys))
        last = max(keys)
        sizes: dict[str, int] = {}
        try:
            for obj in self.store.open().list(self.bucket, prefix, keep_empty=True):
                key = _listed_key(self.bucket, obj.key)
                if key > last:
                    break  # listed in order: the rest is of other objects
                if key in keys:
                    sizes[key] = obj.size
        except RuntimeError:
            return None
        return sizes

    def _saved_layouts_first(self) -> Iterator[tuple[IndexMark, Layout, int]]:
        """The shards' layouts in order: the saved ones looked for many shards at once, the
        member headers of shards without one read on the layout threads."""
        found = _layout_file_pool().map(lambda s: self._layout(*s, headers=False), self.shards)
        queue: deque[Any] = deque()
        for shard, got in zip(self.shards, found):
            queue.append(got if got is not None else _layout_pool().submit(self._layout, *shard, False))
            while queue and not (isinstance(queue[0], Future) and not queue[0].done()):
                head = queue.popleft()
                yield head.result() if isinstance(head, Future) else head
        while queue:
            head = queue.popleft()
            yield head.result() if isinstance(head, Future) else head

    def _layout(self, tar_key: str, index_key: str, saved: bool | None = None,
                headers: bool = True) -> Any:
        """(mark, layout, gap) of a shard, from its saved layout file (unless saved is false;
        default: saved_layouts) or from its member headers; None when it has no saved layout
        and headers is false."""
        if saved is None:
            saved = self.saved_layouts
        where = self._uri(index_key)
        ds = self.store.open()
        # with a saved layout: the index, the layout and the archive are looked up at once
        listed = self._listed_sizes([index_key, layout_key(index_key), tar_key]) if saved else None
        try:
            mark, counts = read_index(ds, self.bucket, index_key, where, (listed or {}).get(index_key))
        except RuntimeError as e:
            raise self._index_failure(tar_key, where, e) from e
        tar = self._uri(tar_key)
        gap = min(_GAP_MEMBERS, _GAP_BYTES * mark[0] // max(BLOCK * sum(counts), 1))
        if saved:
            layout = self._saved_layout(index_key, mark, listed)
            if layout is not None:
                # nothing else here reads the archive: its size says it is there and holds
                # what its index describes
                size = (listed or {}).get(tar_key)
                if size is None:
                    try:
                        obj = ds.open_ro(self.bucket, tar_key, 0, 0)
                        _check_error(obj, tar)
                        size = obj.seek(0, 2)
                        _check_error(obj, tar)
                    except RuntimeError as e:
                        raise self._missing(tar_key, where, e) or wrap("cannot open tar shard", tar, e) from e
                if size < 512 * sum(counts):
                    raise ValueError(f"{where} describes {512 * sum(counts)} bytes of {tar}, which holds {size}: "
                                     "the index was made for another archive")
                return mark, layout, gap
        if not headers:
            return None
        began = time.monotonic()
        try:
            names = header_names(ds, self.bucket, tar_key, counts, tar, stored=(listed or {}).get(tar_key))
        except RuntimeError as e:
            raise self._missing(tar_key, self._uri(index_key), e) or e
        log.info("layout of %s learnt from %d member headers in %.1f s", tar, len(names), time.monotonic() - began)
        return mark, group_names(names, tar), gap

    def _saved_layout(self, index_key: str, mark: IndexMark, listed: dict[str, int] | None = None) -> Layout | None:
        """The layout saved for the shard, or None when there is none or it was made for
        another index (a warning says so); ValueError for a file that is not a layout.
        listed: sizes of the shard's files from a listing, when there was one."""
        lkey = layout_key(index_key)
        where = self._uri(lkey)
        limit = LAYOUT_BASE + LAYOUT_PER_MEMBER * mark[0]
        ds = self.store.open()
        # listed rather than opened: a shard without a saved layout is no error to log; a
        # zero-byte file there is a damaged layout, not none
        if listed is not None:
            size = listed.get(lkey)
        else:
            size = next((obj.size for obj in ds.list(self.bucket, lkey, keep_empty=True)
                         if _listed_key(self.bucket, obj.key) == lkey), None)
        if size is None:
            return None
        if size > limit:
            raise ValueError(f"{where}: {size} bytes is too large for the layout of {mark[0]} members")
        try:
            obj = ds.open_ro(self.bucket, lkey, size, 0)
            _check_error(obj, where)
            raw = obj.read(limit + 1)
        except RuntimeError as e:
            raise wrap("cannot read the saved layout", where, e) from e
        if len(raw) > limit:
            raise ValueError(f"{where}: too large for the layout of {mark[0]} members")
        return check_layout(raw, mark, where)

    def __len__(self) -> int:
        """The number of samples in all shards."""
        return self._count

    def shard_of(self, index: int) -> int:
        """The number of the shard holding sample `index`."""
        return bisect_right(self._shard_starts, self._index(index)) - 1

    def _index(self, index: int) -> int:
        n = self._count
        if not -n <= index < n:
            raise IndexError(f"sample {index} of {n}")
        return index + n if index < 0 else index

    def _entry(self, index: int) -> tuple[int, str, tuple[tuple[str, int], ...]]:
        # (shard, key, ((extension, member number), ...)) of sample index
        i = self._index(index)
        a, b = self._starts[i], self._starts[i + 1]
        table = self._ext_table
        return self.shard_of(i), self._key(i), tuple((table[c], m) for c, m in zip(self._ext_codes[a:b],
                                                                                    self._numbers[a:b]))

    def _key(self, i: int) -> str:
        # made when a sample is handed out: the dataset holds no str per sample
        return self._keys[self._key_offsets[i]:self._key_offsets[i + 1]].decode("utf-8", "surrogateescape")

    def _first(self, i: int) -> int:
        return self._numbers[self._starts[i]]

    def _end(self, i: int) -> int:
        return self._numbers[self._starts[i + 1] - 1] + 1

    def sample_info(self, index: int) -> tuple[str, str, tuple[tuple[str, int], ...]]:
        """(tar key, sample key, ((extension, member number), ...)) of sample `index`."""
        n, key, members = self._entry(index)
        return self.shards[n][0], key, members

    def save_layouts(self) -> list[str]:
        """Writes each shard's layout beside its index, "<index key minus .idx>.layout"
        (JSON: the samples' keys, their member counts, the members' extensions and numbers,
        and the index it was made for), as `kiv_torch.index_shards` does when it indexes a
        shard, so that a `TarShards` made later reads it instead of the member headers.
        Returns the keys written; a failed upload raises RuntimeError and leaves any file
        there before as it was. A layout taken from the member count has no names to save
        (ValueError)."""
        if self.members_per_sample:
            raise ValueError("a layout taken from the member count has no sample keys to save")
        ds = self.store.open()
        written = []
        for n, (tar_key, index_key) in enumerate(self.shards):
            a, b = self._shard_starts[n], self._shard_starts[n + 1]
            ma, mb = self._starts[a], self._starts[b]
            table = self._ext_table
            layout = ([self._key(i) for i in range(a, b)], [self._starts[i + 1] - self._starts[i] for i in range(a, b)],
                      [table[c] for c in self._ext_codes[ma:mb]], list(self._numbers[ma:mb]))
            written.append(save_layout(ds, self.bucket, index_key, layout_doc(tar_key, self._index_marks[n], layout)))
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

    def to_tuple(self, *fields: str, missing_is_error: bool = True) -> TarShards[tuple[Any, ...]]:
        """These samples as tuples of the named members ("jpg;png": the first present); a
        missing one raises `kiv_torch.decoders.MissingMemberError`, or with
        missing_is_error=False stands as None."""
        return self._then(Tuple(*fields, missing_is_error=missing_is_error))

    def map(self, fn: Callable[[T], U]) -> TarShards[U]:
        """These samples through fn."""
        return self._then(fn)

    def map_dict(self, **fns: Callable[[Any], Any]) -> TarShards[Sample]:
        """fns[ext](sample[ext]) for each named member, as webdataset's `.map_dict()`; a
        sample without one raises `MissingMemberError`. There is no handler= here: a map-style
        dataset must give sample i for index i, and a sampler has planned its batches and its
        position by index, so a failing sample cannot be dropped; `ShardedIterableDataset`'s
        stages take one."""
        if not fns:
            raise ValueError("map_dict: name at least one member")
        return self._then(_MapDict(fns))

    def rename(self, keep: bool = True, **names: str) -> TarShards[Sample]:
        """Members renamed, as webdataset's `.rename()`: new=old ("old;other": the first
        present); keep=False keeps only the renamed ones. A sample without one raises
        `MissingMemberError` (no handler=: see `map_dict`)."""
        if not names:
            raise ValueError("rename: name at least one member")
        return self._then(_Rename(keep, names))

    def _finish(self, sample: Sample) -> T:
        out: T = self.transform(sample) if self.transform is not None else sample  # type: ignore[assignment]
        return out

    def __getitem__(self, index: int) -> T:
        """Sample `index`, its members opened by number through the shard's index."""
        n, key, members = self._entry(index)
        tar_key, index_key = self.shards[n]
        ds = self.store.open()
        sample: Sample = {"__key__": key, "__url__": self._uri(tar_key)}
        for ext, m in members:
            where = f"member {m} of {self._uri(tar_key)}"
            try:
                obj = ds.open_ro(self.bucket, tar_key, m, 3, index_key)
                _check_error(obj, where)
                name, data = obj.key, obj.read()
            except RuntimeError as e:
                raise wrap("cannot read", where, e) from e
            self._place(sample, key, ext, name, data, self._uri(tar_key), m)
        return self._finish(sample)

    def __getitems__(self, indices: Sequence[int]) -> list[T]:
        """A DataLoader batch of samples, loaded ahead as `stream` does, in this order."""
        # the next batch may read the same shards: their archives stay open
        return list(self.stream(indices, keep_open=True))

    def blocks(self) -> list[tuple[int, int]]:
        """The shards, as runs of sample numbers."""
        s = self._shard_starts
        return [(s[i], s[i + 1]) for i in range(len(self.shards)) if s[i + 1] > s[i]]

    def stream(self, ids: Sequence[int], keep_open: bool = False, checks: _Checks | None = None) -> Iterator[T]:
        """The samples numbered `ids` (a sequence of ints or an integer array), in that order:
        long runs of adjacent samples through one sequential read of their members with
        read-ahead, short runs (from 32 members, a DataLoader worker's batch) through one
        sequential read on this thread, scattered samples through one iterator per shard that
        reads each run of adjacent samples with one request, the runs of up to 256 samples at
        once. The ids are planned a piece at a time: what is held grows with the piece, not
        with the ids. The next two walks (or the next scattered read) are opened and start
        loading while a step's samples are handed out, and the archives of the next shard and
        the one after it are opened ahead, all on other threads;
        a shard's archive (and the memory of its index) is closed once its last sample among
        the ids is handed out (reading in order; the shards a mixed order reads together to its
        end stay open). With keep_open (more ids of these shards follow in another call)
        neither is done. checks: the shards already asked about by other streams of the same
        pass, on this thread (each shard's archive is asked about once)."""
        order, last = ([], {}) if keep_open else self._uses(ids)
        rank = {shard: k for k, shard in enumerate(order)}
        ds = self.store.open()
        if checks is None:
            checks = _Checks()
        opening = 1  # shards of order whose archives are being opened (the first: by this thread)
        pending: dict[int, Future[None]] = {}
        done = 0  # ids handed out
        for at in range(0, len(ids), _PIECE):
            piece = ids[at:at + _PIECE]
            # steps: (kind, shard, part) of a run read by a walk, or (_NUMBERED, -1, parts)
            # of scattered samples read at once
            steps: list[tuple[int, int, Any]] = []
            held = 0
            for kind, shard, part in self._plan(piece.tolist() if hasattr(piece, "tolist") else list(piece)):
                if kind:
                    steps.append((kind, shard, part))
                elif steps and not steps[-1][0] and held + len(part) <= _SCATTER:
                    steps[-1][2].append((shard, part))
                    held += len(part)
                else:
                    steps.append((_NUMBERED, -1, [(shard, part)]))
                    held = len(part)
            # the openings of this step and the next ones, made ahead on other threads: the next
            # steps' reads are in flight while this one's samples are handed out. The first
            # opening of a shard in the pass asks the store whether its archive is still the one
            # held (a request's wait before the walk's own reads start); the later ones do not
            ahead: deque[Future[Any]] = deque()
            try:
                for j, (kind, shard, part) in enumerate(steps):
                    if order:
                        # the archives of the shards read next open meanwhile, side by side
                        near = [shard] if kind else [sh for sh, _ in part]
                        if j + 1 < len(steps):
                            near += [steps[j + 1][1]] if steps[j + 1][0] else [sh for sh, _ in steps[j + 1][2]]
                        reach = max(rank[sh] for sh in near) + _OPEN_AHEAD
                        for sh in order[opening:reach + 1]:
                            pending[sh] = _layout_pool().submit(self._open_archive, ds, sh)
                        opening = max(opening, reach + 1)
                    for k in range(j + len(ahead), min(j + 1 + _STEPS_AHEAD, len(steps))):
                        if k > j + 1 and not steps[k][0]:
                            break  # scattered reads open their shards one ahead already
                        ahead.append(self._submit_step(*steps[k], checks))
                    opened = ahead.popleft().result()
                    if kind:
                        # a short run through the host thread's own walk: starting a read-ahead
                        # walk costs more than it saves there
                        yield from self._read_range(shard, part, kind == _WALK, opened)
                        done += len(part)
                        used = [shard]
                    else:
                        yield from self._read_scattered(part, opened, checks)
                        done += sum(len(p) for _, p in part)
                        used = list(dict.fromkeys(s for s, _ in part))
                    del opened
                    for s in used:
                        if last.get(s, done) < done:
                            # an opening ahead that has not yet run would open it again
                            f = pending.pop(s, None)
                            if f is not None and not f.cancel():
                                f.result()
                            tar_key, index_key = self.shards[s]
                            ds.close_tar_archive(self.bucket, tar_key, index_key)
                            checks.forget(s)
                            del last[s]
            finally:
                # walks opened ahead of a pass that ended early load nothing more
                for f in ahead:
                    f.cancel()
                checks.release()
                for f in ahead:
                    if not f.cancelled():
                        with contextlib.suppress(Exception):
                            f.result()
                ahead.clear()

    def _open_step(self, kind: int, shard: int, part: Any, check: bool = True) -> Any:
        """What `stream` reads a step through: a walk (reading ahead unless short) or the
        scattered samples' iterators; check: whether its (first) shard's archive is checked."""
        return self._open_range(shard, part, kind == _WALK, check) if kind else self._open_scattered(part, check)

    def _submit_step(self, kind: int, shard: int, part: Any, checks: _Checks) -> Future[Any]:
        # the shard whose archive the opening reads: a walk's, or the first of scattered samples
        first = shard if kind else part[0][0]
        check, done = checks.take(first)
        return _walk_pool().submit(_opening, check, done, self._open_step, kind, shard, part, check)

    def _uses(self, ids: Sequence[int]) -> tuple[list[int], dict[int, int]]:
        """(the shards of ids in the order of their first samples, {shard: position in ids of
        its last sample} of the shards to close there), found a piece at a time."""
        bounds = np.frombuffer(self._shard_starts, dtype=np.int64)
        first = np.full(len(self.shards), len(ids), dtype=np.int64)
        last = np.full(len(self.shards), -1, dtype=np.int64)
        for at in range(0, len(ids), _PIECE):
            piece = np.asarray(ids[at:at + _PIECE], dtype=np.int64)
            piece = np.where(piece < 0, piece + self._count, piece)
            shards = np.searchsorted(bounds, piece, side="right") - 1
            found, back = np.unique(shards[::-1], return_index=True)
            last[found] = at + len(piece) - 1 - back
            found, ahead = np.unique(shards, return_index=True)
            first[found] = np.minimum(first[found], at + ahead)
        used = np.flatnonzero(last >= 0)
        # shards still read together when the last new one begins (a mixed order's) stay open:
        # closing them at the end would free nothing the reads needed, and the next pass would
        # open each again
        newest = int(first[used].max()) if len(used) else 0
        together = int(np.count_nonzero(last[used] >= newest))
        return (used[np.argsort(first[used], kind="stable")].tolist(),
                {int(s): int(last[s]) for s in used if last[s] < newest or together < 2})

    def _open_archive(self, ds: Any, shard: int) -> None:
        # opens the shard's archive into the dataset's cache, ahead of its first read; that read
        # reports whatever fails here
        tar_key, index_key = self.shards[shard]
        try:
            # one held already needs nothing: the pass's first walk of it asks whether it is current
            ds.list_from_tar(self.bucket, tar_key, index_key, [0], [1], False, False, check_stored=False)
        except RuntimeError:
            pass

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
                    len(plan[-1][2]) < _SCATTER:
                plan[-1][2].extend(part)
            else:
                plan.append((kind, shard, list(part)))
        return plan

    @staticmethod
    def _place(sample: Sample, key: str, ext: str, name: str, data: bytes, where: str, m: int) -> None:
        """Puts member m (named `name`) into sample, checked against its layout entry (key,
        ext), or, for a layout taken from the member count ("" and ""), against the sample's
        other members."""
        if key and name == key + "." + ext:
            # the usual case, the name being the one its layout gives: no parse
            sample[ext] = data
            return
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

    def _open_range(self, shard: int, ids: Sequence[int], prefetch: bool = True, check: bool = True) -> Any:
        """A walk over the range of the members of ids (reading ahead with prefetch)."""
        lo = min(self._first(i) for i in ids)
        hi = max(self._end(i) for i in ids)
        tar_key, index_key = self.shards[shard]
        return iter(self.store.open().list_from_tar(self.bucket, tar_key, index_key, [lo], [hi - lo], prefetch,
                                                    prefetch, check_stored=check))

    def _read_range(self, shard: int, ids: Sequence[int], prefetch: bool = True, it: Any = None) -> Iterator[T]:
        """The samples ids (adjacent samples of one shard, in archive order: a segment of
        `_plan`) from one walk over the range of their members, through `_open_range`'s walk
        (opened here unless given)."""
        if not ids:
            return
        first = ids[0]
        if any(i != first + k for k, i in enumerate(ids)):
            raise ValueError("a walk reads adjacent samples in archive order")
        tar_key, index_key = self.shards[shard]
        where = self._uri(tar_key)
        ds = self.store.open()
        if it is None:
            it = self._open_range(shard, ids, prefetch)
        starts, numbers, codes, table = self._starts, self._numbers, self._ext_codes, self._ext_table
        expect = numbers[starts[first]]
        for i in ids:
            key = self._key(i)
            sample: Sample = {"__key__": key, "__url__": where}
            for j in range(starts[i], starts[i + 1]):
                m = numbers[j]
                # members between a sample's own (of no sample) are passed over, checked
                while True:
                    try:
                        obj = next(it, None)
                    except RuntimeError as e:  # a walk on this thread raises what fails
                        raise wrap(f"cannot read member {expect} of", where, e) from e
                    if obj is None:
                        raise RuntimeError(f"{where}: the members ended before member {expect}")
                    n = expect
                    expect += 1
                    if obj.size < 0:
                        if obj.size == -_ERANGE:
                            # larger than a prefetch buffer: the walk goes on past it; read it
                            # on its own when it is wanted
                            if n != m:
                                continue
                            obj = ds.open_ro(self.bucket, tar_key, n, 3, index_key)
                        _check_error(obj, f"member {n} of {where}")
                    if obj.label != str(n):
                        raise RuntimeError(f"{where}: member {obj.label!r} came where {n} was expected")
                    if n == m:
                        break
                # bytes only: a held object would hold a prefetch buffer the walk needs
                name, data = obj.key, obj.read()
                del obj
                self._place(sample, key, table[codes[j]], name, data, where, m)
            yield self._finish(sample)

    def _open_scattered(self, parts: Sequence[tuple[int, Sequence[int]]], check: bool = True) -> dict[int, Any]:
        """For each shard of parts, the ranges of its samples' members (starts, sizes): every
        run of adjacent samples one range, so a run costs one request. The first shard's
        prefetching iterator is opened here, so that it loads while earlier samples are
        handed out; `_read_scattered` opens each of the others while the one before it is read."""
        its: dict[int, Any] = {}
        for shard in dict.fromkeys(s for s, _ in parts):
            mine = sorted({i for s, ids in parts if s == shard for i in ids}, key=self._first)
            gap = self._gaps[shard]
            starts: list[int] = []
            sizes: list[int] = []
            for i in mine:
                first, end = self._first(i), self._end(i)
                if starts and first - (starts[-1] + sizes[-1]) <= gap:
                    sizes[-1] = end - starts[-1]
                else:
                    starts.append(first)
                    sizes.append(end - first)
            its[shard] = (starts, sizes)
        first = next(iter(its), None)
        if first is not None:
            its[first] = self._open_runs(first, *its[first], check)
        return its

    def _open_runs(self, shard: int, starts: list[int], sizes: list[int], check: bool = True) -> Any:
        tar_key, index_key = self.shards[shard]
        # put in order by _read_scattered: no shuffle stage in between
        return iter(self.store.open().list_from_tar(self.bucket, tar_key, index_key, starts, sizes, True, True,
                                                    check_stored=check, shuffle=False))

    def _read_scattered(self, parts: Sequence[tuple[int, Sequence[int]]],
                        its: dict[int, Any] | None = None, checks: _Checks | None = None) -> Iterator[T]:
        """Samples of one or more shards in any order, through `_open_scattered`'s iterators
        (made here unless given): one shard's iterator is read at a time, its ranges loaded in
        parallel and in any order, while the next shard's loads; members wait as bytes until
        their turn. After a member
        too big for a prefetch buffer, the rest of its shard is read member by member (its
        error object does not say which member it stands for)."""
        ds = self.store.open()
        if checks is None:
            checks = _Checks()
        if its is None:
            its = self._open_scattered(parts)
            if its:
                checks.take(next(iter(its)))[1].set()
        starts, numbers, codes, table = self._starts, self._numbers, self._ext_codes, self._ext_table
        # members by (shard << 32 | number), numbers being below 2**26; a sample asked for twice
        # takes its members twice
        uses: dict[int, int] = {}
        for shard, ids in parts:
            base = shard << 32
            for i in ids:
                for j in range(starts[i], starts[i + 1]):
                    k = base | numbers[j]
                    uses[k] = uses.get(k, 0) + 1
        got: dict[int, tuple[str, bytes]] = {}
        direct: set[int] = set()
        for shard, ids in parts:
            tar_key, index_key = self.shards[shard]
            where = self._uri(tar_key)
            base = shard << 32
            for i in ids:
                key = self._key(i)
                sample: Sample = {"__key__": key, "__url__": where}
                for j in range(starts[i], starts[i + 1]):
                    m = numbers[j]
                    k = base | m
                    if k not in got and shard in its:
                        # the shard's whole share at once: an iterator left half read while
                        # another shard's is waited on holds up the loads of both
                        it = its.pop(shard)
                        if isinstance(it, tuple):
                            check, done = checks.take(shard)
                            it = _opening(check, done, self._open_runs, shard, *it, check)
                        elif isinstance(it, Future):
                            it = it.result()
                        # the next shard's opens while this one is read, off this thread (an
                        # opening waits on the store); only the next: the prefetching
                        # iterators of a dataset split its buffers evenly, so with every
                        # shard's loading at once the one read here got a member or two at a time
                        after = next(iter(its), None)
                        if after is not None and isinstance(its[after], tuple):
                            check, done = checks.take(after)
                            its[after] = _walk_pool().submit(_opening, check, done, self._open_runs, after,
                                                             *its[after], check)
                        while (obj := next(it, None)) is not None:
                            if obj.size < 0:
                                if obj.size == -_ERANGE:
                                    direct.add(shard)
                                    break
                                n = int(obj.label) if obj.label.isdecimal() else obj.label
                                _check_error(obj, f"member {n} of {where}")
                            label = obj.label
                            if label.isdecimal() and (n := base | int(label)) in uses:
                                got[n] = (obj.key, obj.read())
                            # else inside a run's range, of no sample asked for
                            del obj
                        del it, obj
                    if k not in got:
                        if shard not in direct:
                            raise RuntimeError(f"{where}: the members ended before member {m}")
                        obj = ds.open_ro(self.bucket, tar_key, m, 3, index_key)
                        _check_error(obj, f"member {m} of {where}")
                        if obj.label != str(m):
                            raise RuntimeError(f"{where}: member {obj.label!r} came where {m} was expected")
                        got[k] = (obj.key, obj.read())
                        del obj
                    name, data = got[k]
                    left = uses[k] - 1
                    if left:
                        uses[k] = left
                    else:
                        del got[k], uses[k]
                    self._place(sample, key, table[codes[j]], name, data, where, m)
                yield self._finish(sample)

"""Stored objects as a map-style dataset: one sample per object of a prefix's listing or of a
list of keys."""

from __future__ import annotations

import operator
from array import array
from collections.abc import Callable, Iterable, Iterator, Sequence
from typing import Any, Generic, TypeVar, overload

import numpy as np
from torch.utils.data import Dataset

import kiv_connector

from ._store import StoreInfo
from .errors import StoreFileNotFoundError, _check_error, not_found, store_error
from .uri import bucket_of, check_scheme, make_uri

__all__ = ["ObjectMapDataset", "Keys"]

T = TypeVar("T")

# members fetched through one native iterator at a time: bounds the descriptors made up front
_RUN = 4096


def _listed_key(bucket: str, listed: str) -> str:
    # a listing names objects "/bucket/key"
    head = f"/{bucket}/"
    return listed[len(head):] if listed.startswith(head) else listed.lstrip("/")


def _pair(key: str, data: bytes) -> tuple[str, bytes]:
    return key, data


# keys are stored as UTF-8; surrogatepass keeps every str, a lone surrogate of a key that was
# not UTF-8 in the store included, and gives it back unchanged
_CODEC = ("utf-8", "surrogatepass")


class Keys(Sequence[str]):
    """Object keys held in one bytes buffer with an array of their end offsets.

    A forked DataLoader worker shares its parent's memory until it writes to it, and reading a
    Python object writes its reference count: a list of a million `str` keys is copied into
    every worker, page by page, as the worker reads them. Here there is no object per key to
    touch; a key becomes a `str` only when it is asked for. Compares equal to any sequence of
    the same strings; pickles as the buffer and the array.
    """

    __slots__ = ("_blob", "_ends")

    def __init__(self, blob: bytes = b"", ends: array[int] | None = None) -> None:
        ends = array("q") if ends is None else ends
        if ends.typecode != "q" or (ends and (ends[-1] != len(blob) or ends[0] < 0)):
            raise ValueError("the key offsets do not match the buffer")
        self._blob = blob
        self._ends = ends

    @classmethod
    def of(cls, keys: Iterable[str]) -> Keys:
        """The keys of an iterable of `str`."""
        blob = bytearray()
        ends = array("q")
        for k in keys:
            if not isinstance(k, str):
                raise TypeError(f"an object key must be a str, not {type(k).__name__}")
            blob += k.encode(*_CODEC)
            ends.append(len(blob))
        return cls(bytes(blob), ends)

    def __len__(self) -> int:
        return len(self._ends)

    @overload
    def __getitem__(self, index: int) -> str: ...

    @overload
    def __getitem__(self, index: slice) -> list[str]: ...

    def __getitem__(self, index: int | slice) -> str | list[str]:
        if isinstance(index, slice):
            return [self[i] for i in range(*index.indices(len(self._ends)))]
        i = operator.index(index)
        ends = self._ends
        if i < 0:
            i += len(ends)
        if not 0 <= i < len(ends):
            raise IndexError("key index out of range")
        return self._blob[ends[i - 1] if i else 0:ends[i]].decode(*_CODEC)

    def __iter__(self) -> Iterator[str]:
        blob, start = self._blob, 0
        for end in self._ends:
            yield blob[start:end].decode(*_CODEC)
            start = end

    def __eq__(self, other: object) -> bool:
        if isinstance(other, Keys):
            return self._blob == other._blob and self._ends == other._ends
        if not isinstance(other, Sequence) or isinstance(other, (str, bytes)) or len(other) != len(self):
            return False
        return all(a == b for a, b in zip(self, other))

    __hash__ = None  # type: ignore[assignment]

    def __repr__(self) -> str:
        head = ", ".join(repr(k) for k in self[:3])
        return f"Keys([{head}{', ...' if len(self) > 3 else ''}], {len(self)} keys)"

    def __reduce__(self) -> tuple[type[Keys], tuple[bytes, array[int]]]:
        return Keys, (self._blob, self._ends)


class ObjectMapDataset(Dataset[T], Generic[T]):
    """A map-style dataset with one sample per stored object.

    store      where the objects live (`StoreInfo`).
    bucket     the bucket, or a "kiv://bucket/prefix" URI (which stands for bucket and
               prefix; "kiv://bucket" with keys); s3:// URIs on a store with "endpointDialect":
               "s3" (a URI of the other scheme is a ValueError).
    prefix     list this prefix once, here (the listing is shared by DataLoader workers:
               inherited by "fork" ones, pickled to "spawn" ones); every object stored
               under it is a sample, a zero-byte one too (its data b""); keys ending in
               "/" (directory placeholders) are not listed; or
    keys       an explicit list of object keys (no listing).
    allow_empty
               a prefix that lists no object makes an empty dataset instead of raising
               FileNotFoundError (a mistyped prefix is the common cause).
    transform  called as transform(key, data) for each sample; without it a sample is the
               tuple (key, data).
    block_size consecutive objects that `ShardedIterableDataset` keeps together as one
               block of its shuffle.

    `dataset.keys` (a `Keys`: a sequence of `str`) and `dataset.sizes` (an `array` of the
    listed sizes, 0 where unknown) hold no Python object per entry, so forked DataLoader
    workers share them without copying as they read them.

    `dataset[i]` reads one object. `dataset.__getitems__(indices)`, which DataLoader calls
    with a whole batch, reads the batch through one prefetching iterator: the objects load
    concurrently and come back in the order asked for. A configuration that sets
    "prefetchConcurrency" bounds the loads at a time; without it a batch of up to 64 loads at
    once (listed objects small enough for that many to fit in "prefetchMB" load into buffers
    of their own size, larger ones into the prefetch pool's buffers as far as it allows).
    Every read returns the object's bytes as they are when it is read (an object rewritten
    after the listing included). Failures raise the exceptions of `kiv_torch.errors`
    (FileNotFoundError, PermissionError, ConnectionError, ...), naming the object.
    """

    @overload
    def __init__(
        self: ObjectMapDataset[tuple[str, bytes]],
        store: StoreInfo,
        bucket: str,
        *,
        prefix: str | None = None,
        keys: Sequence[str] | None = None,
        transform: None = None,
        block_size: int = 1024,
        allow_empty: bool = False,
    ) -> None: ...

    @overload
    def __init__(
        self,
        store: StoreInfo,
        bucket: str,
        *,
        prefix: str | None = None,
        keys: Sequence[str] | None = None,
        transform: Callable[[str, bytes], T],
        block_size: int = 1024,
        allow_empty: bool = False,
    ) -> None: ...

    def __init__(
        self,
        store: StoreInfo,
        bucket: str,
        *,
        prefix: str | None = None,
        keys: Sequence[str] | None = None,
        transform: Callable[[str, bytes], Any] | None = None,
        block_size: int = 1024,
        allow_empty: bool = False,
    ) -> None:
        scheme = check_scheme(bucket, store)
        bucket, in_uri = bucket_of(bucket)
        if in_uri is not None and (in_uri or (prefix is None and keys is None)):
            if prefix is not None or keys is not None:
                raise ValueError("the URI names the prefix: give no prefix or keys beside it")
            prefix = in_uri
        if (prefix is None) == (keys is None):
            raise ValueError("give exactly one of prefix and keys")
        if block_size < 1:
            raise ValueError("block_size must be positive")
        self.store = store
        self.bucket = bucket
        self.scheme = scheme
        self.transform: Callable[[str, bytes], Any] = transform or _pair
        self.block_size = block_size
        # per object a key in one buffer and a size in one array, no Python object per entry
        # (see Keys); size 0: unknown, the read learns it
        self.keys: Keys
        self.sizes: array[int]
        if keys is not None:
            self.keys = Keys.of(str(k) for k in keys)
            self.sizes = array("q", bytes(8 * len(self.keys)))
        else:
            assert prefix is not None
            blob, ends, sizes = bytearray(), array("q"), array("q")
            where = make_uri(bucket, prefix, scheme)
            ds = store.open()
            try:
                # every stored object is a sample, a zero-byte one included (its data b"")
                for obj in ds.list(bucket, prefix, keep_empty=True):
                    blob += _listed_key(bucket, obj.key).encode(*_CODEC)
                    ends.append(len(blob))
                    sizes.append(max(obj.size, 0))
            except RuntimeError as e:
                raise not_found("cannot list", where, e, store.resolved_endpoint(), bucket) from e
            self.keys, self.sizes = Keys(bytes(blob), ends), sizes
            del blob
            if not self.keys and not allow_empty:
                raise StoreFileNotFoundError(2, "no objects under the prefix (allow_empty=True makes an empty dataset)",
                                        where)

    def __len__(self) -> int:
        """The number of objects."""
        return len(self.keys)

    def __getitem__(self, index: int) -> T:
        """Object `index`, read alone, through the transform."""
        key = self.keys[index]
        data: T = self.transform(key, self._read(key))
        return data

    def _read(self, key: str) -> bytes:
        ds = self.store.open()
        where = f"{self.scheme}{self.bucket}/{key}"
        try:
            # the object as it is now, whatever size the listing saw: the in-memory read learns
            # the size from its first request
            obj = ds.open_ro(self.bucket, key, 0, 2)
            _check_error(obj, where)
            raw: bytes = obj.read()
        except RuntimeError as e:
            raise not_found("cannot read", where, e, self.store.resolved_endpoint(), self.bucket) from e
        return raw

    def __getitems__(self, indices: Sequence[int]) -> list[T]:
        """A DataLoader batch: the objects load concurrently and come back in this order."""
        return list(self.stream(indices))

    def blocks(self) -> list[tuple[int, int]]:
        """Runs of consecutive sample numbers that a shuffle keeps together."""
        n = len(self.keys)
        return [(a, min(a + self.block_size, n)) for a in range(0, n, self.block_size)]

    def block_bounds(self) -> tuple[np.ndarray, np.ndarray]:
        """The starts and lengths of `blocks()`, as arrays: no tuple per block."""
        n = len(self.keys)
        starts = np.arange(0, n, self.block_size, dtype=np.int64)
        return starts, np.minimum(starts + self.block_size, n) - starts

    def stream(self, ids: Sequence[int]) -> Iterator[T]:
        """The samples numbered `ids`, in that order, loaded ahead concurrently."""
        ds = self.store.open()
        for start in range(0, len(ids), _RUN):
            run = ids[start:start + _RUN]
            keys = [self.keys[i] for i in run]
            descs = [kiv_connector.new_data_object(f"kiv://{self.bucket}/{key}", self.sizes[i], str(i))
                     for i, key in zip(run, keys)]
            it = iter(ds.list_from_uris(descs, True, True, concurrency=self.store.batch_loads(len(run))))
            del descs
            for i, key in zip(run, keys):
                obj = next(it, None)
                if obj is None:
                    raise RuntimeError(f"the listing ended before {self.scheme}{self.bucket}/{key}")
                if obj.size < 0:
                    # read it again alone: an object rewritten shorter since the listing fails
                    # a read of the listed size; a missing one raises, naming it
                    del obj
                    yield self.transform(key, self._read(key))
                    continue
                if obj.label != str(i):
                    raise RuntimeError(f"object {obj.key!r} came out of order (label {obj.label!r}, expected {i})")
                try:
                    data = obj.read()
                except RuntimeError as e:
                    raise store_error("cannot read", f"{self.scheme}{self.bucket}/{key}", e) from e
                del obj
                yield self.transform(key, data)

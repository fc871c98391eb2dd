"""Whole-object checkpoints in the object store: `save` streams `torch.save` into a writable
object whose bytes upload in the background while the pickler still runs; `load` reads them
back with parallel ranged reads straight into the tensors' own storage (no intermediate copy of
the file).

    from kiv_torch import StoreInfo, checkpoint
    store = StoreInfo("http://kiv-local.kivstore.test:9000", cred_path="creds.json")
    checkpoint.save(model.state_dict(), "kiv://bucket/run1/step-1000.pt", store=store)
    model.load_state_dict(checkpoint.load("kiv://bucket/run1/step-1000.pt", store=store))
"""

from __future__ import annotations

import concurrent.futures
import copy
import io
import os
import threading
from typing import IO, TYPE_CHECKING, Any, Union, cast

import kiv_connector

from .errors import store_error
from .uri import check_scheme, scheme_of

if TYPE_CHECKING:
    import torch

    from ._store import StoreInfo

__all__ = ["Store", "parse_uri", "open_store", "save", "save_async", "load", "CheckpointInfo", "list_checkpoints",
           "delete_checkpoint", "keep_last"]

Store = Union["StoreInfo", kiv_connector.DataSet]
"""Where objects live: a `StoreInfo` (opened per call, so it may cross process boundaries) or
an open `kiv_connector.DataSet` (used as it is)."""

def parse_uri(uri: str) -> tuple[str, str]:
    """Splits "kiv://bucket/key" (or "s3://bucket/key") into (bucket, key).

    Raises ValueError for anything else: another scheme, no key, an empty bucket or key, a NUL
    character. (The native layer would take "kiv://name" as bucket and key both "name"; a
    checkpoint name that leaves out the key is a mistake, so it is refused here.)
    """
    if not isinstance(uri, str):
        raise TypeError(f"a checkpoint URI is a str, not {type(uri).__name__}")
    scheme = scheme_of(uri)
    if scheme is None:
        raise ValueError(f"not a kiv:// or s3:// URI: {uri!r}")
    bucket, sep, key = uri[len(scheme):].partition("/")
    if not sep or not bucket or not key or "\x00" in uri:
        raise ValueError(f"a checkpoint URI is {scheme}bucket/key: {uri!r}")
    return bucket, key


def _parse_for(uri: str, store: Store) -> tuple[str, str]:
    # parse_uri, and a scheme the store does not speak refused
    bucket, key = parse_uri(uri)
    check_scheme(uri, store)
    return bucket, key


def open_store(store: Store, id: int = 0, total: int = 1) -> kiv_connector.DataSet:
    """The dataset behind `store`: a `DataSet` as it is, a `StoreInfo` opened as worker id of
    total (the id names this process's log files)."""
    if isinstance(store, kiv_connector.DataSet):
        return store
    opener = getattr(store, "open", None)
    if opener is None:
        raise TypeError(f"store is a StoreInfo or a kiv_connector.DataSet, not {type(store).__name__}")
    dataset: kiv_connector.DataSet = opener(id, total)
    return dataset


def save(obj: object, uri: str, *, store: Store, pickle_protocol: int | None = None) -> int:
    """Writes `obj` with `torch.save` to the object at `uri` ("kiv://bucket/key"); returns the
    number of bytes stored.

    The bytes go into the writer's upload ring and leave as a multipart upload while the
    serialisation goes on; the call returns once the upload completed. The object appears whole
    or not at all: when serialisation or any part fails, the upload is abandoned, a previous
    object under the key stays as it was, and the error (RuntimeError naming the URI, or the
    serialiser's own) is raised.
    """
    import torch

    bucket, key = _parse_for(uri, store)
    dataset = open_store(store)
    kwargs: dict[str, Any] = {}
    if pickle_protocol is not None:
        kwargs["pickle_protocol"] = pickle_protocol
    writer = None
    try:
        # leaving the with block by an exception abandons the upload instead of completing it
        with dataset.open_wo(bucket, key) as writer:
            torch.save(obj, cast(IO[bytes], writer), **kwargs)
            size = writer.tell()
    except RuntimeError as e:
        # a failed write or upload turns the writer into a failed object with the store's
        # reason; torch's own text ("unexpected pos") would hide it
        if writer is not None and writer.size < 0:
            raise store_error("", uri, writer.label, -writer.size, head=f"saving {uri} failed") from e
        raise RuntimeError(f"saving {uri} failed: {e}") from e
    return size


def _snapshot(obj: object) -> object:
    import torch

    def clone(t: torch.Tensor) -> torch.Tensor:
        return t.detach().clone()

    memo: dict[int, object] = {}
    # tensors first, by identity, so that views of one tensor stay one tensor in the copy and
    # tensors that require grad (which deepcopy refuses when non-leaf) are copied detached
    stack: list[object] = [obj]
    seen: set[int] = set()
    while stack:
        x = stack.pop()
        if id(x) in seen:
            continue
        seen.add(id(x))
        if isinstance(x, torch.Tensor):
            memo[id(x)] = clone(x)
        elif isinstance(x, dict):
            stack.extend(x.values())
        elif isinstance(x, (list, tuple, set, frozenset)):
            stack.extend(x)
    return copy.deepcopy(obj, memo)


_pool_lock = threading.Lock()
_pool: concurrent.futures.ThreadPoolExecutor | None = None


def _forget_pool() -> None:
    # the pool's thread does not exist in a forked child
    global _pool
    _pool = None


os.register_at_fork(after_in_child=_forget_pool)


def _background() -> concurrent.futures.ThreadPoolExecutor:
    global _pool
    with _pool_lock:
        if _pool is None:
            # one thread: background saves complete in the order they were asked for
            _pool = concurrent.futures.ThreadPoolExecutor(1, thread_name_prefix="kiv-ckpt-save")
        return _pool


def save_async(obj: object, uri: str, *, store: Store, snapshot: bool = True,
               pickle_protocol: int | None = None) -> concurrent.futures.Future[int]:
    """Starts `save(obj, uri, store=store)` on a background thread and returns its future
    (result: bytes stored; exception: what `save` raised).

    With `snapshot` (the default) the tensors are copied on the calling thread before the call
    returns, so training may go on changing them; without it the caller must leave `obj`
    untouched until the future is done. Saves started from one process complete in order, and
    the interpreter waits for those still running before it exits.
    The training thread keeps running while the upload waits on the network when the store
    releases the interpreter lock in blocking calls (a `StoreInfo` turns that on).
    """
    _parse_for(uri, store)  # a bad URI fails here, not in the future
    data = _snapshot(obj) if snapshot else obj
    return _background().submit(save, data, uri, store=store, pickle_protocol=pickle_protocol)


def _reason(obj: kiv_connector.DataObject) -> str:
    return f"{obj.label} ({os.strerror(obj.err())})"


# A read at least this large (a record, into its tensor's storage) goes out as ranged reads of
# _PIECE bytes, up to _READERS of them at once.
_PARALLEL_MIN = 16 << 20
_PIECE = 8 << 20
_READERS = 8


class _StoredFile(io.RawIOBase):
    """A stored object as a binary file for `torch.load`, which reads each tensor's record with
    one `readinto` of its storage: such a large read is cut into pieces read side by side, each
    by a streamed object of its own, straight into that storage. Nothing else holds the bytes."""

    def __init__(self, dataset: kiv_connector.DataSet, bucket: str, key: str, first: kiv_connector.DataObject,
                 size: int) -> None:
        super().__init__()
        self._dataset, self._bucket, self._key, self._size = dataset, bucket, key, size
        self._objects = [first]  # [0] serves the small reads; the others one reader each
        self._pos = 0
        # torch's reader swallows what readinto raises and fails later on its own (an
        # AttributeError for `read`): the first read failure is kept for `load` to raise
        self.error: BaseException | None = None

    def readable(self) -> bool:
        return True

    def seekable(self) -> bool:
        return True

    def tell(self) -> int:
        return self._pos

    def seek(self, offset: int, whence: int = 0) -> int:
        base = {0: 0, 1: self._pos, 2: self._size}[whence]
        if base + offset < 0:
            raise ValueError(f"negative position {base + offset}")
        self._pos = base + offset
        return self._pos

    def readinto(self, buffer: Any) -> int:
        try:
            return self._readinto(buffer)
        except Exception as e:
            if self.error is None:
                self.error = e
            raise

    def _readinto(self, buffer: Any) -> int:
        view = memoryview(buffer).cast("B")
        n = max(0, min(view.nbytes, self._size - self._pos))
        if n < _PARALLEL_MIN:
            got = self._read(self._objects[0], self._pos, view[:n])
        else:
            pieces = [(self._pos + at, view[at:at + _PIECE]) for at in range(0, n, _PIECE)]
            readers = min(_READERS, len(pieces))
            while len(self._objects) < readers + 1:
                self._objects.append(self._dataset.open_ro(self._bucket, self._key, self._size, 0))
            with concurrent.futures.ThreadPoolExecutor(readers) as pool:
                shares = [pool.submit(self._read_all, self._objects[1 + r], pieces[r::readers])
                          for r in range(readers)]
                got = sum(f.result() for f in shares)
        self._pos += got
        return got

    @staticmethod
    def _read(obj: kiv_connector.DataObject, pos: int, view: memoryview) -> int:
        obj.seek(pos)
        got = 0
        while got < view.nbytes:
            k = obj.readinto(view[got:])
            if k <= 0:
                break
            got += k
        return got

    def _read_all(self, obj: kiv_connector.DataObject, pieces: list[tuple[int, memoryview]]) -> int:
        got = 0
        for pos, view in pieces:
            k = self._read(obj, pos, view)
            if k != view.nbytes:
                raise RuntimeError(f"short read at {pos}: {k} of {view.nbytes} bytes")
            got += k
        return got

    def close(self) -> None:
        objects, self._objects = self._objects, []
        for obj in objects:
            try:
                obj.close()
            except RuntimeError:
                pass  # the bytes were read or the failure is already on its way
        super().close()


def load(uri: str, *, store: Store, map_location: Any = None, weights_only: bool = True,
         mapped: bool = True) -> Any:
    """Reads back what `save` (or `torch.save`) wrote at `uri` with `torch.load`.

    `mapped` (default) reads each tensor's record straight into its storage, as ranged reads of
    8 MiB side by side (the small reads of the archive's structure go one by one): the file is
    never held in memory besides the tensors. `mapped=False` streams it with one ranged read
    after the other as `torch.load` asks. `weights_only` is `torch.load`'s: True (default)
    refuses pickled code, which a stored object from anyone else may carry. A missing,
    unreadable or corrupt object raises RuntimeError naming `uri`; a read that fails raises its
    own error (a `StoreError` of its errno's kind, with the store's code), whatever torch's
    reader made of it.
    """
    import torch

    bucket, key = _parse_for(uri, store)
    dataset = open_store(store)
    try:
        obj = dataset.open_ro(bucket, key, 0, 0)
    except RuntimeError as e:
        raise RuntimeError(f"loading {uri} failed: {e}") from e
    size = obj.seek(0, 2)
    obj.seek(0)
    if obj.size < 0:
        failure = store_error("", uri, _reason(obj), obj.err(), head=f"loading {uri} failed")
        obj.close()
        raise failure
    stored = _StoredFile(dataset, bucket, key, obj, size) if mapped else None
    source: IO[bytes] = cast(IO[bytes], stored if stored is not None else obj)
    try:
        return torch.load(source, map_location=map_location, weights_only=weights_only)
    except Exception as e:
        if stored is not None and stored.error is not None:
            # whatever torch made of it, a read failed first: its reason and the store's code
            raise store_error("", uri, stored.error, head=f"loading {uri} failed") from stored.error
        raise _load_failure(uri, obj, e) from e
    finally:
        try:
            source.close()
        except RuntimeError:
            pass  # the bytes were read or the failure is already on its way


def _load_failure(uri: str, obj: kiv_connector.DataObject, e: Exception) -> Exception:
    if not isinstance(e, RuntimeError):
        # what a corrupt object makes the unpickler or the archive reader raise
        return RuntimeError(f"loading {uri} failed: {type(e).__name__}: {e}")
    # a failed read turns the object into an error object carrying the store's reason
    if obj.size < 0:
        return store_error("", uri, _reason(obj), obj.err(), head=f"loading {uri} failed")
    return RuntimeError(f"loading {uri} failed: {e}")


# listing, deleting and keeping the last N checkpoints
from .housekeeping import CheckpointInfo, delete_checkpoint, keep_last, list_checkpoints  # noqa: E402

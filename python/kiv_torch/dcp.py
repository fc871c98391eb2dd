"""`torch.distributed.checkpoint` storage in the object store.

A checkpoint is a prefix: "kiv://bucket/run1/step-1000" holds one or more shard objects per rank
("__<rank>_<save>_<n>.distcp", raw tensor bytes back to back) and the metadata object
".metadata". Every rank streams its shards into writable objects whose parts upload in the
background, side by side with the other ranks; the metadata object is written last, by the
coordinator, and only when every rank's uploads completed: a save that fails anywhere raises on
every rank and leaves no new metadata object, so nothing half-written is taken for a checkpoint.
Shard names carry a token of their save (its start time and a random part), so an older
checkpoint under the same prefix stays whole until the new metadata object replaces its own;
then the coordinator deletes the shards of older saves there (`prune=False` keeps them; see
`kiv_torch.housekeeping`, whose `prune`, `list_checkpoints`, `delete_checkpoint` and
`keep_last` are here too).

Loading reads each slice straight into its destination tensor where it can (else into a buffer it
is copied from), from a mapped object (a background prefetch fetches the whole shard with
parallel ranged reads meanwhile) or, when a rank needs only a small part of a shard, with ranged
reads of just that part. Any read that fails, the prefetch's included, fails the load.

    import torch.distributed.checkpoint as dcp
    from kiv_torch import StoreInfo
    from kiv_torch.dcp import KivStorageReader, KivStorageWriter
    store = StoreInfo("http://kiv-local.kivstore.test:9000", cred_path="creds.json")
    dcp.save(model.state_dict(), storage_writer=KivStorageWriter("kiv://ckpt/run1/step-1000", store))
    state = model.state_dict()
    dcp.load(state, storage_reader=KivStorageReader("kiv://ckpt/run1/step-1000", store))
"""

from __future__ import annotations

import dataclasses
import io
import math
import os
import pickle
import re
import uuid
from collections.abc import Iterable
from typing import Any, cast

import torch
import torch.distributed as dist
from torch.distributed.checkpoint import metadata as _md
from torch.distributed.checkpoint.metadata import Metadata, MetadataIndex, StorageMeta
from torch.distributed.checkpoint.planner import (
    LoadItemType,
    LoadPlan,
    LoadPlanner,
    ReadItem,
    SavePlan,
    SavePlanner,
    WriteItem,
    WriteItemType,
)
from torch.distributed.checkpoint.storage import StorageReader, StorageWriter, WriteResult
from torch.futures import Future

import kiv_connector

from .checkpoint import Store, open_store, parse_uri
from .uri import check_scheme
from .housekeeping import prune_after_save, save_token

__all__ = ["KivStorageWriter", "KivStorageReader", "METADATA_NAME", "CheckpointInfo", "list_checkpoints",
           "delete_checkpoint", "keep_last", "prune"]

METADATA_NAME = ".metadata"
"""Name of the metadata object inside a checkpoint prefix."""

# the version string torch's own file-system writer stamps into the metadata it writes
_LAYOUT_VERSION = "1.0.0"
_SHARD = re.compile(r"^__\d{1,9}_[0-9a-f]{1,32}_\d{1,9}\.distcp$")
# a metadata object larger than this is not a checkpoint's (it holds a few hundred bytes per tensor)
_METADATA_LIMIT = 1 << 30


@dataclasses.dataclass(frozen=True)
class _SavePrefix:
    prefix: str


@dataclasses.dataclass(frozen=True)
class _ShardSlice:
    """Where one saved item lies: an object of the checkpoint and a byte range in it.

    kind "raw": the tensor's bytes in row-major order, with its dtype name and shape; "bytes":
    the planner's serialised bytes; "torch": a tensor without a flat byte view, as torch.save
    wrote it. Pickled into the metadata object by this qualified name: do not rename.
    """

    name: str
    offset: int
    length: int
    kind: str
    dtype: str | None = None
    shape: tuple[int, ...] | None = None


def _prefix_of(uri: str, store: Store | None = None) -> tuple[str, str, str]:
    """(normalised uri, bucket, key prefix ending in "/") of a checkpoint URI; with a store,
    a scheme it does not speak is refused."""
    uri = uri.rstrip("/")
    bucket, key = parse_uri(uri)
    if store is not None:
        check_scheme(uri, store)
    return uri, bucket, key + "/"


def _world() -> tuple[int, int]:
    if dist.is_available() and dist.is_initialized():
        return dist.get_rank(), dist.get_world_size()
    return 0, 1


def _item_bytes(item: WriteItem) -> int:
    if item.tensor_data is None:
        return 0
    itemsize = torch.empty((), dtype=item.tensor_data.properties.dtype).element_size()
    return math.prod(item.tensor_data.size) * itemsize


def _split(bins: int, items: list[WriteItem]) -> list[list[WriteItem]]:
    """Items into `bins` shard objects of about equal bytes (largest first into the smallest)."""
    out: list[list[WriteItem]] = [[] for _ in range(bins)]
    sizes = [0] * bins
    byte_items = [i for i in items if i.type == WriteItemType.BYTE_IO]
    for n, item in enumerate(byte_items):
        out[n % bins].append(item)
    for item in sorted((i for i in items if i.type != WriteItemType.BYTE_IO), key=_item_bytes, reverse=True):
        k = min(range(bins), key=sizes.__getitem__)
        out[k].append(item)
        sizes[k] += _item_bytes(item)
    return [b for b in out if b]


def _put(writer: kiv_connector.DataObject, data: Any) -> int:
    view = memoryview(data).cast("B")
    n = writer.write(view)
    if n != view.nbytes:
        raise RuntimeError(f"writer took {n} of {view.nbytes} bytes")
    return n


def _without_dataset(state: dict[str, Any]) -> dict[str, Any]:
    # a process-based async save pickles the writer: a dataset opened here does not cross
    # into another process, which opens its own from the store description
    state = dict(state)
    state["_dataset"] = None
    return state


def _write_item(writer: kiv_connector.DataObject, data: Any, item: WriteItem, name: str,
                offset: int) -> _ShardSlice:
    if item.type == WriteItemType.BYTE_IO:
        if not isinstance(data, io.BytesIO):
            raise TypeError(f"{item.index.fqn}: the planner gave {type(data).__name__} for a bytes item")
        return _ShardSlice(name, offset, _put(writer, data.getbuffer()), "bytes")
    if not isinstance(data, torch.Tensor):
        raise TypeError(f"{item.index.fqn}: the planner gave {type(data).__name__} for a tensor item")
    t = data.detach()
    if t.device.type != "cpu":
        t = t.cpu()
    t = t.resolve_conj().resolve_neg().contiguous()
    try:
        raw = t.reshape(-1).view(torch.uint8)
    except RuntimeError:
        raw = None
    if raw is None or t.layout != torch.strided:
        buf = io.BytesIO()
        torch.save(t, buf)
        return _ShardSlice(name, offset, _put(writer, buf.getbuffer()), "torch")
    n = _put(writer, raw.numpy()) if raw.numel() else 0
    return _ShardSlice(name, offset, n, "raw", str(t.dtype).removeprefix("torch."), tuple(t.shape))


class KivStorageWriter(StorageWriter):
    """Saves a `torch.distributed.checkpoint` checkpoint under a "kiv://bucket/prefix" URI.

    Pass it as `storage_writer` to `torch.distributed.checkpoint.save` on every rank (each rank
    makes its own). `store` is a `StoreInfo` (opened once per save in each rank, as worker id
    rank of world size) or an open `kiv_connector.DataSet`. `files_per_rank` shard objects are
    written per rank, their uploads running side by side (more than 1 helps when a rank's data
    is larger than the writer's upload ring). With `prune` (default) the coordinator deletes
    the shard objects of older saves under the prefix once this save's metadata is stored.
    """

    def __init__(self, uri: str, store: Store, *, files_per_rank: int = 1, prune: bool = True) -> None:
        super().__init__()
        if files_per_rank < 1:
            raise ValueError("files_per_rank is at least 1")
        self.uri, self._bucket, self._prefix = _prefix_of(uri, store)
        self.store = store
        self.files_per_rank = files_per_rank
        self.prune = prune
        self.save_id = str(uuid.uuid4())
        self.rank: int | None = None
        self.is_coordinator = False
        self.use_collectives = True
        self._dataset: kiv_connector.DataSet | None = None

    @property
    def checkpoint_id(self) -> str:
        """The checkpoint's URI."""
        return self.uri

    def __getstate__(self) -> dict[str, Any]:
        return _without_dataset(self.__dict__)

    def reset(self, checkpoint_id: str | os.PathLike[str] | None = None) -> None:
        """Starts a new save, under `checkpoint_id` when one is given."""
        if checkpoint_id:
            self.uri, self._bucket, self._prefix = _prefix_of(str(checkpoint_id), self.store)
        self.save_id = str(uuid.uuid4())

    def set_up_storage_writer(self, is_coordinator: bool, *args: Any, **kwargs: Any) -> None:
        """Notes this rank's role (called by the save on every rank)."""
        self.is_coordinator = is_coordinator
        self.rank = kwargs.get("rank")
        self.use_collectives = kwargs.get("use_collectives", True)

    def _ds(self) -> kiv_connector.DataSet:
        if self._dataset is None:
            rank, world = _world()
            self._dataset = open_store(self.store, self.rank if self.rank is not None else rank, world)
        return self._dataset

    def prepare_local_plan(self, plan: SavePlan) -> SavePlan:
        """Without collectives each rank names its own shards; otherwise the plan is kept."""
        if self.rank is not None and not self.use_collectives:
            plan = dataclasses.replace(plan, storage_data=_SavePrefix(f"__{self.rank}_{save_token()}_"))
        return plan

    def prepare_global_plan(self, plans: list[SavePlan]) -> list[SavePlan]:
        """Gives every rank's plan its shard name prefix, with one token for this save."""
        token = save_token()
        return [dataclasses.replace(p, storage_data=_SavePrefix(f"__{i}_{token}_")) if p.storage_data is None else p
                for i, p in enumerate(plans)]

    def write_data(self, plan: SavePlan, planner: SavePlanner) -> Future[list[WriteResult]]:
        """Writes this rank's items into its shard objects; returns when their uploads are
        complete. A failed upload raises (and abandons this rank's other uploads)."""
        prefix = cast(_SavePrefix, plan.storage_data).prefix
        ds = self._ds()
        results: list[WriteResult] = []
        pending: list[kiv_connector.DataObject] = []
        try:
            for n, items in enumerate(_split(self.files_per_rank, plan.items)):
                name = f"{prefix}{n}.distcp"
                writer = ds.open_wo(self._bucket, self._prefix + name)
                pending.append(writer)
                offset = 0
                for item in items:
                    where = _write_item(writer, planner.resolve_data(item), item, name, offset)
                    results.append(WriteResult(index=item.index, size_in_bytes=where.length, storage_data=where))
                    offset += where.length
            # the shards' parts went up side by side while later shards were written
            while pending:
                pending.pop(0).close()
        except BaseException as e:
            for writer in pending:
                try:
                    writer.__exit__(type(e), e, e.__traceback__)  # abandons the upload
                except RuntimeError:
                    pass
            if isinstance(e, RuntimeError):
                raise RuntimeError(f"rank {self.rank}: writing {self.uri} failed: {e}") from e
            raise
        fut: Future[list[WriteResult]] = Future()
        fut.set_result(results)
        return fut

    def finish(self, metadata: Metadata, results: list[list[WriteResult]]) -> None:
        """Writes the metadata object: called on the coordinator once every rank's shards are
        stored, so its completed upload is what makes the checkpoint exist."""
        metadata.version = _LAYOUT_VERSION
        metadata.storage_data = {r.index: r.storage_data for rank_results in results for r in rank_results}
        metadata.storage_meta = self.storage_meta()
        name = METADATA_NAME if self.use_collectives or self.rank is None else f"__{self.rank}{METADATA_NAME}"
        data = pickle.dumps(metadata, protocol=pickle.HIGHEST_PROTOCOL)
        try:
            with self._ds().open_wo(self._bucket, self._prefix + name) as writer:
                _put(writer, data)
        except RuntimeError as e:
            raise RuntimeError(f"writing the metadata of {self.uri} failed: {e}") from e
        if getattr(self, "prune", True):
            prune_after_save(self.uri, self._ds())

    def storage_meta(self) -> StorageMeta | None:
        """The checkpoint URI and this save's id."""
        return StorageMeta(checkpoint_id=self.uri, save_id=self.save_id)

    @classmethod
    def validate_checkpoint_id(cls, checkpoint_id: str | os.PathLike[str]) -> bool:
        """True for a "kiv://bucket/prefix" or "s3://bucket/prefix" URI."""
        try:
            _prefix_of(str(checkpoint_id))
        except ValueError:
            return False
        return isinstance(checkpoint_id, str)


# -- reading ---------------------------------------------------------------------------------

# Everything a metadata object may name; anything else in a stored pickle is refused, since
# unpickling runs whatever callables the bytes name.
_METADATA_CLASSES = {
    ("torch.distributed.checkpoint.metadata", n): getattr(_md, n)
    for n in ("Metadata", "TensorStorageMetadata", "BytesStorageMetadata", "ChunkStorageMetadata",
              "TensorProperties", "MetadataIndex", "StorageMeta", "_MEM_FORMAT_ENCODING")
}
_METADATA_CLASSES[(__name__, "_ShardSlice")] = _ShardSlice
_METADATA_CLASSES[("torch", "Size")] = torch.Size
# layouts pickle as a call of this look-up by name
_METADATA_CLASSES[("torch.serialization", "_get_layout")] = torch.serialization._get_layout
_METADATA_CLASSES[("collections", "OrderedDict")] = __import__("collections").OrderedDict


class _MetadataUnpickler(pickle.Unpickler):
    def find_class(self, module: str, name: str) -> Any:
        found = _METADATA_CLASSES.get((module, name))
        if found is not None:
            return found
        if module == "torch":
            value = getattr(torch, name, None)
            if isinstance(value, (torch.dtype, torch.layout, torch.memory_format)):
                return value
        raise pickle.UnpicklingError(f"a checkpoint's metadata may not name {module}.{name}")


def _dtype(name: object) -> torch.dtype:
    value = getattr(torch, name, None) if isinstance(name, str) else None
    if not isinstance(value, torch.dtype):
        raise ValueError(f"unknown dtype {name!r}")
    return value


def _checked(index: object, where: object) -> _ShardSlice:
    """A stored slice description, or ValueError: the metadata object is outside input."""
    if not isinstance(where, _ShardSlice) or not isinstance(index, MetadataIndex):
        raise ValueError(f"not a slice of this storage: {where!r}")
    ok = (isinstance(where.name, str) and _SHARD.match(where.name) is not None
          and type(where.offset) is int and type(where.length) is int and where.offset >= 0 and where.length >= 0
          and where.kind in ("raw", "bytes", "torch"))
    if ok and where.kind == "raw":
        shape = where.shape
        ok = (isinstance(shape, tuple) and len(shape) <= 64
              and all(type(d) is int and d >= 0 for d in shape)
              and math.prod(shape) * _dtype(where.dtype).itemsize == where.length)
    if not ok:
        raise ValueError(f"{index.fqn}: bad slice description {where!r}")
    return where


def _narrow(t: torch.Tensor, offsets: Iterable[int], lengths: Iterable[int]) -> torch.Tensor:
    for dim, (off, n) in enumerate(zip(offsets, lengths)):
        if off < 0 or n < 0 or off + n > t.size(dim):
            raise ValueError(f"read of [{off}, {off + n}) outside dimension {dim} of size {t.size(dim)}")
        if n != t.size(dim):
            t = t.narrow(dim, off, n)
    return t


def _from_bytes(data: Any, where: _ShardSlice) -> torch.Tensor:
    if where.kind == "torch":
        t = torch.load(io.BytesIO(bytes(data)), map_location="cpu", weights_only=True)
        if not isinstance(t, torch.Tensor):
            raise ValueError(f"{where.name}@{where.offset}: not a tensor")
        return t
    dtype, shape = _dtype(where.dtype), cast(tuple[int, ...], where.shape)
    if where.length == 0:
        return torch.empty(shape, dtype=dtype)
    return torch.frombuffer(data, dtype=dtype).reshape(shape)


class KivStorageReader(StorageReader):
    """Loads a checkpoint that `KivStorageWriter` saved under a "kiv://bucket/prefix" URI.

    Pass it as `storage_reader` to `torch.distributed.checkpoint.load` (every rank makes its
    own; any number of ranks, or `no_dist=True` in one process). `mapped`: True reads every
    shard through a mapped object (whole object fetched in parallel), False with ranged reads
    of just the bytes needed; either way into the destination tensors where they are
    contiguous. None (default) decides per shard: mapped when this rank needs at least half of it.
    The metadata object is unpickled with only checkpoint metadata types allowed, and every
    slice it describes is checked against the shard objects before use.
    """

    def __init__(self, uri: str, store: Store, *, mapped: bool | None = None) -> None:
        super().__init__()
        self.uri, self._bucket, self._prefix = _prefix_of(uri, store)
        self.store = store
        self.mapped = mapped
        self.load_id = str(uuid.uuid4())
        self.storage_data: dict[MetadataIndex, _ShardSlice] = {}
        self._shard_sizes: dict[str, int] = {}
        self.rank: int | None = None
        self._dataset: kiv_connector.DataSet | None = None

    @property
    def checkpoint_id(self) -> str:
        """The checkpoint's URI."""
        return self.uri

    def __getstate__(self) -> dict[str, Any]:
        return _without_dataset(self.__dict__)

    def reset(self, checkpoint_id: str | os.PathLike[str] | None = None) -> None:
        """Starts a new load, from `checkpoint_id` when one is given."""
        self.storage_data = {}
        self._shard_sizes = {}
        if checkpoint_id:
            self.uri, self._bucket, self._prefix = _prefix_of(str(checkpoint_id), self.store)
        self.load_id = str(uuid.uuid4())

    def _ds(self) -> kiv_connector.DataSet:
        if self._dataset is None:
            rank, world = _world()
            self._dataset = open_store(self.store, self.rank if self.rank is not None else rank, world)
        return self._dataset

    def read_metadata(self, *args: Any, **kwargs: Any) -> Metadata:
        """Reads and checks the metadata object (a rank's own when `rank` is given)."""
        rank = kwargs.get("rank")
        name = METADATA_NAME if rank is None else f"__{rank}{METADATA_NAME}"
        obj = self._ds().open_ro(self._bucket, self._prefix + name, 0, 0)
        try:
            size = obj.seek(0, 2)
            if obj.size < 0:
                raise FileNotFoundError(f"no checkpoint at {self.uri}: {obj.label} ({os.strerror(obj.err())})")
            if size > _METADATA_LIMIT:
                raise ValueError(f"{self.uri}: a metadata object of {size} bytes is not a checkpoint's")
            obj.seek(0)
            data = obj.read()
        finally:
            try:
                obj.close()
            except RuntimeError:
                pass
        try:
            metadata = _MetadataUnpickler(io.BytesIO(data)).load()
        except Exception as e:  # a hostile pickle fails in many ways; all of them mean "not a checkpoint"
            raise ValueError(f"{self.uri}: unreadable metadata object: {e}") from e
        if not isinstance(metadata, Metadata) or not isinstance(metadata.storage_data, dict):
            raise ValueError(f"{self.uri}: the metadata object holds no checkpoint metadata")
        if getattr(metadata, "storage_meta", None) is None:
            metadata.storage_meta = StorageMeta()
        cast(StorageMeta, metadata.storage_meta).load_id = self.load_id
        return metadata

    def set_up_storage_reader(self, metadata: Metadata, is_coordinator: bool, *args: Any, **kwargs: Any) -> None:
        """Takes the slice table of the metadata, checking every entry."""
        self.rank = kwargs.get("rank")
        if not isinstance(metadata.storage_data, dict):
            raise ValueError(f"{self.uri}: the metadata has no slice table")
        self.storage_data = {i: _checked(i, w) for i, w in metadata.storage_data.items()}
        self._shard_sizes = {}
        for w in self.storage_data.values():
            self._shard_sizes[w.name] = max(self._shard_sizes.get(w.name, 0), w.offset + w.length)

    def prepare_local_plan(self, plan: LoadPlan) -> LoadPlan:
        """The plan as it is."""
        return plan

    def prepare_global_plan(self, plans: list[LoadPlan]) -> list[LoadPlan]:
        """The plans as they are."""
        return plans

    def read_data(self, plan: LoadPlan, planner: LoadPlanner) -> Future[None]:
        """Reads this rank's items, one shard object after the other."""
        per_shard: dict[str, list[ReadItem]] = {}
        for req in plan.items:
            where = self.storage_data.get(req.storage_index)
            if where is None:
                raise ValueError(f"{self.uri}: nothing stored for {req.storage_index}")
            per_shard.setdefault(where.name, []).append(req)
        for name, reqs in per_shard.items():
            needed = sum(self.storage_data[i].length for i in {r.storage_index for r in reqs})
            mapped = self.mapped if self.mapped is not None else 2 * needed >= self._shard_sizes[name]
            try:
                self._read_shard(name, reqs, planner, mapped)
            except RuntimeError as e:
                raise RuntimeError(f"reading {self.uri}/{name} failed: {e}") from e
        fut: Future[None] = Future()
        fut.set_result(None)
        return fut

    def _deliver(self, req: ReadItem, where: _ShardSlice, data: Any, planner: LoadPlanner) -> None:
        if req.type == LoadItemType.BYTE_IO:
            planner.load_bytes(req, io.BytesIO(bytes(data)))
            return
        if where.kind == "bytes":
            raise ValueError(f"{req.storage_index.fqn}: a tensor was asked for, bytes are stored")
        src = _narrow(_from_bytes(data, where), req.storage_offsets, req.lengths)
        target = planner.resolve_tensor(req).detach()
        if target.size() != src.size():
            raise ValueError(f"{req.storage_index.fqn}: stored {tuple(src.size())}, asked {tuple(target.size())}")
        target.copy_(src)
        planner.commit_tensor(req, target)

    def _read_shard(self, name: str, reqs: list[ReadItem], planner: LoadPlanner, mapped: bool) -> None:
        obj = self._ds().open_ro(self._bucket, self._prefix + name, 0, 1 if mapped else 0)
        try:
            if mapped:
                obj.read(0)  # maps it: its size is known from here on
                size = obj.size
            else:
                size = obj.seek(0, 2)
            if obj.size < 0:
                raise RuntimeError(f"{obj.label} ({os.strerror(obj.err())})")
            for req in sorted(reqs, key=lambda r: self.storage_data[r.storage_index].offset):
                where = self.storage_data[req.storage_index]
                if where.offset + where.length > size:
                    raise ValueError(f"{name}: [{where.offset}, {where.offset + where.length}) lies past "
                                     f"its end ({size} bytes)")
                target = None if req.type == LoadItemType.BYTE_IO else planner.resolve_tensor(req).detach()
                whole = (where.kind == "raw" and target is not None and where.length > 0
                         and target.is_contiguous() and target.device.type == "cpu"
                         and target.dtype == _dtype(where.dtype) and tuple(target.shape) == where.shape
                         and list(req.storage_offsets) == [0] * len(target.shape))
                if whole:
                    # the chunk is the destination: read straight into its storage
                    _read_exactly(obj, where, cast(torch.Tensor, target).reshape(-1).view(torch.uint8).numpy())
                    planner.commit_tensor(req, cast(torch.Tensor, target))
                    continue
                buf = bytearray(where.length)
                _read_exactly(obj, where, buf)
                self._deliver(req, where, buf, planner)
            # a mapped object's prefetch also fills what this rank did not ask
            # for: a failure there is the shard's failure all the same
            if obj.err():
                raise RuntimeError(f"{obj.error_msg()} ({os.strerror(obj.err())})")
        finally:
            try:
                obj.close()
            except RuntimeError:
                pass

    @classmethod
    def validate_checkpoint_id(cls, checkpoint_id: str | os.PathLike[str]) -> bool:
        """True for a "kiv://bucket/prefix" or "s3://bucket/prefix" URI."""
        return KivStorageWriter.validate_checkpoint_id(checkpoint_id)


def _read_exactly(obj: kiv_connector.DataObject, where: _ShardSlice, buf: Any) -> None:
    view = memoryview(buf).cast("B")
    obj.seek(where.offset)
    got = 0
    while got < where.length:
        n = obj.readinto(view[got:])
        if n <= 0:
            raise RuntimeError(f"{where.name}: short read at {where.offset + got}")
        got += n



from .housekeeping import CheckpointInfo, delete_checkpoint, keep_last, list_checkpoints, prune  # noqa: E402

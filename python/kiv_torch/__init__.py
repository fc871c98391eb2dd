"""PyTorch datasets and checkpoints over kiv_connector.

The extension `kiv_connector` does the work (listings, prefetching iterators, mapped reads,
background uploads); this package gives it the shapes PyTorch users expect. `torch` is an
optional dependency: importing the package does not import it; the dataset classes import it
on first access. docs/user-guide.md walks through all of it.

    StoreInfo          where the data lives: endpoint, credentials (arguments, provider,
                       file or KIV_* environment), configuration (picklable; opens one
                       DataSet per process)                                   (_store)
    ObjectMapDataset   map-style dataset of objects, batches fetched concurrently (objects)
    TarShards          webdataset-style samples of indexed tar shards, by number, with
                       .decode()/.to_tuple()/.map() stages                 (tar_shards, decoders)
    upload_shard, index_shards
                       a local tar archive into the store; indexes of stored archives
                       (GNU tar, tarfile, webdataset's ShardWriter) for TarShards (shard_io)
    ShardedIterableDataset
                       iterable dataset over objects or tar samples, sharded by rank and
                       worker, reproducibly shuffled, resumable mid-epoch     (sharding)
    checkpoint         save/save_async/load of whole objects ("kiv://bucket/key"; no torch import
                       until called)
    KivStorageWriter, KivStorageReader
                       torch.distributed.checkpoint storage under a "kiv://bucket/prefix" (dcp)
    housekeeping       list_checkpoints, delete_checkpoint, keep_last (also in checkpoint and
                       dcp), prune of a DCP checkpoint's older shards
    pipeline           webdataset-style stages on ShardedIterableDataset: decode, to_tuple, map,
                       map_dict, rename, select, batched, with_epoch, handlers for bad samples
    lightning          KivCheckpointIO, a Lightning CheckpointIO saving in the background
    cli                the command line: python -m kiv_torch (ls, du, cp, rm, pack, index, ckpt)
    errors             the exceptions raised (FileNotFoundError, PermissionError,
                       ConnectionError, ... naming the object)
    uri                kiv://bucket/key URIs
"""

from typing import TYPE_CHECKING, Any

from ._store import StoreInfo

if TYPE_CHECKING:
    from .dcp import KivStorageReader as KivStorageReader
    from .dcp import KivStorageWriter as KivStorageWriter
    from .objects import ObjectMapDataset as ObjectMapDataset
    from .shard_io import index_shards as index_shards
    from .shard_io import upload_shard as upload_shard
    from .sharding import ShardedIterableDataset as ShardedIterableDataset
    from .tar_shards import TarShards as TarShards

# name -> module: the classes derive from torch's, so torch is imported only when one is asked for
# (the shard functions need no torch, but keep the import of the package light)
_LAZY = {"ObjectMapDataset": "objects", "TarShards": "tar_shards", "ShardedIterableDataset": "sharding",
         "KivStorageReader": "dcp", "KivStorageWriter": "dcp", "upload_shard": "shard_io", "index_shards": "shard_io"}

__all__: list[str] = ["StoreInfo", *_LAZY]


def __getattr__(name: str) -> Any:
    module = _LAZY.get(name)
    if module is None:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    import importlib

    return getattr(importlib.import_module(f".{module}", __name__), name)

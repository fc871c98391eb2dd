"""PyTorch datasets and checkpoints over kiv_connector.

The extension `kiv_connector` does the work (listings, prefetching iterators, mapped reads,
background uploads); this package gives it the shapes PyTorch users expect. `torch` is an
optional dependency: importing the package does not import it; the dataset classes import it
on first access.

    StoreInfo          where the data lives (picklable; opens one DataSet per process)
    ObjectMapDataset   map-style dataset of objects, batches fetched concurrently
    TarShards          webdataset-style samples of indexed tar shards, by number
    ShardedIterableDataset
                       iterable dataset over objects or tar samples, sharded by rank and
                       worker, reproducibly shuffled, resumable mid-epoch
    checkpoint         save/save_async/load of whole objects ("kiv://bucket/key"; no torch import
                       until called)
    KivStorageWriter, KivStorageReader
                       torch.distributed.checkpoint storage under a "kiv://bucket/prefix"
"""

from typing import TYPE_CHECKING, Any

from ._store import StoreInfo

if TYPE_CHECKING:
    from .dcp import KivStorageReader as KivStorageReader
    from .dcp import KivStorageWriter as KivStorageWriter
    from .objects import ObjectMapDataset as ObjectMapDataset
    from .sharding import ShardedIterableDataset as ShardedIterableDataset
    from .tar_shards import TarShards as TarShards

# name -> module: the classes derive from torch's, so torch is imported only when one is asked for
_LAZY = {"ObjectMapDataset": "objects", "TarShards": "tar_shards", "ShardedIterableDataset": "sharding",
         "KivStorageReader": "dcp", "KivStorageWriter": "dcp"}

__all__: list[str] = ["StoreInfo", *_LAZY]


def __getattr__(name: str) -> Any:
    module = _LAZY.get(name)
    if module is None:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    import importlib

    return getattr(importlib.import_module(f".{module}", __name__), name)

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
    from .datasets import ObjectMapDataset as ObjectMapDataset
    from .datasets import ShardedIterableDataset as ShardedIterableDataset
    from .datasets import TarShards as TarShards
    from .dcp import KivStorageReader as KivStorageReader
    from .dcp import KivStorageWriter as KivStorageWriter

_DATASET_NAMES = ("ObjectMapDataset", "ShardedIterableDataset", "TarShards")
_DCP_NAMES = ("KivStorageReader", "KivStorageWriter")

__all__: list[str] = ["StoreInfo", *_DATASET_NAMES, *_DCP_NAMES]


def __getattr__(name: str) -> Any:
    # the dataset classes derive from torch's: import it only when one is asked for
    if name in _DATASET_NAMES:
        from . import datasets

        return getattr(datasets, name)
    if name in _DCP_NAMES:
        from . import dcp

        return getattr(dcp, name)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")

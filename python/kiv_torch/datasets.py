"""PyTorch datasets over a kiv_connector store (the names of `objects`, `tar_shards` and
`sharding`, importable from here as before).

`ObjectMapDataset`  one sample per stored object (a prefix's listing or a list of keys);
                    `__getitems__` fetches a DataLoader batch concurrently inside the worker.
`TarShards`         samples of indexed tar shards grouped webdataset-style ("x.jpg" and
                    "x.cls" make one dict), read by number through the shard's index.
`ShardedIterableDataset`
                    either of them as an iterable dataset: split across ranks and DataLoader
                    workers, equal counts per rank, a shuffle that depends only on (seed,
                    epoch, position), and state that resumes mid-epoch under another number of
                    workers or ranks.
"""

from .objects import ObjectMapDataset
from .sharding import ShardedIterableDataset
from .tar_shards import Sample, TarShards, layout_key, split_member_name

__all__ = ["ObjectMapDataset", "TarShards", "ShardedIterableDataset", "Sample", "split_member_name", "layout_key"]

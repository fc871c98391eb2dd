"""Typical use of the kiv_torch package, checked by mypy --strict against its inline
annotations and kiv_connector's stubs (test_typing.py). Never run: it only has to type-check."""

import pickle
from typing import Any

import torch
from torch.utils.data import DataLoader

import kiv_connector as kc
from kiv_torch import ObjectMapDataset, ShardedIterableDataset, StoreInfo, TarShards, index_shards, upload_shard
from kiv_torch.datasets import Sample, layout_key, split_member_name


def label_of(sample: Sample) -> int:
    return int(sample["cls"])


def decode(key: str, data: bytes) -> torch.Tensor:
    return torch.frombuffer(bytearray(data), dtype=torch.uint8)


def datasets() -> None:
    store_info = StoreInfo("http://store.example:80", cred_path="/c.json", config={"datasetConfig": {"prefetchMB": 64}})
    ds: kc.DataSet = store_info.open()
    ds = store_info.open(id=1, total=4)
    back: StoreInfo = pickle.loads(pickle.dumps(store_info))
    cfg: dict[str, Any] = back.merged_config()

    pairs = ObjectMapDataset(store_info, "bucket", prefix="train/")
    key, data = pairs[0]
    batch: list[tuple[str, bytes]] = pairs.__getitems__([0, 1, 2])
    tensors = ObjectMapDataset(store_info, "bucket", keys=["a", "b"], transform=decode)
    t: torch.Tensor = tensors[1]

    shards = TarShards(store_info, "bucket", ["s/0.tar", ("s/1.tar", "s/1.index")])
    sample: Sample = shards[0]
    jpg: bytes = sample["jpg"]
    labels = TarShards(store_info, "bucket", ["s/0.tar"], transform=label_of)
    pairs_of_two: TarShards[Sample] = TarShards(store_info, "bucket", ["s/1.tar"], members_per_sample=2)
    first: int = labels[0]
    tar_key, sample_key, members = shards.sample_info(0)
    split: tuple[str, str] | None = split_member_name("dir/x.tar.gz")
    written: list[str] = shards.save_layouts()
    walked_again = TarShards(store_info, "bucket", ["s/0.tar"], saved_layouts=False)
    where: str = layout_key("s/1.index")

    by_uri = ObjectMapDataset(store_info, "kiv://bucket/train/", allow_empty=True)
    uri_shards: TarShards[Sample] = TarShards(store_info, ["kiv://bucket/s/0.tar", ("kiv://bucket/s/1.tar", "kiv://bucket/s/1.idx")])
    decoded: TarShards[Sample] = uri_shards.decode("pil", {"seg.png": len})
    tuples: TarShards[tuple[Any, ...]] = decoded.to_tuple("jpg;png", "cls")
    keys_only: TarShards[str] = uri_shards.map(lambda s: str(s["__key__"]))
    stored: int = upload_shard("/data/s-0.tar", "kiv://bucket/s/0.tar", store=store_info, progress=False)
    indexes: list[str] = index_shards(["kiv://bucket/s/0.tar", ("kiv://bucket/s/1.tar", "kiv://bucket/s/1.idx")],
                                      store=store_info)
    from_env = StoreInfo()
    given = StoreInfo("http://h:1", access_key_id="id", access_key_secret="secret", session_token="t")
    learnt = ShardedIterableDataset(tuples, shuffle=True)

    stream = ShardedIterableDataset(labels, shuffle=True, seed=1, equal="pad", batch_size=8)
    stream.set_epoch(3)
    n: int = len(stream)
    rank, world = stream.rank_and_world()
    for label in stream:
        total: int = label + 1
    state: dict[str, Any] = stream.state_dict(samples_seen=16)
    stream.load_state_dict(state)
    loader: DataLoader[int] = DataLoader(stream, batch_size=8, num_workers=4)
    # the position in a StatefulDataLoader's state, for a loader with another number of workers
    rank_state: dict[str, Any] = stream.state_from_loader({"_snapshot": {}, "_steps_since_snapshot": 0})
    order: list[int] = ShardedIterableDataset(pairs, rank=0, world_size=2).epoch_order(1)


def checkpoints(store_info: StoreInfo, model: torch.nn.Module) -> None:
    import concurrent.futures

    from torch.distributed.checkpoint.state_dict_loader import load as dcp_load
    from torch.distributed.checkpoint.state_dict_saver import save as dcp_save

    from kiv_torch import checkpoint
    from kiv_torch.dcp import KivStorageReader, KivStorageWriter

    bucket, key = checkpoint.parse_uri("kiv://bucket/run/step-10.pt")
    size: int = checkpoint.save(model.state_dict(), "kiv://bucket/run/step-10.pt", store=store_info)
    pending: concurrent.futures.Future[int] = checkpoint.save_async({"step": 10}, "kiv://bucket/s.pt", store=store_info.open())
    state: dict[str, Any] = checkpoint.load("kiv://bucket/run/step-10.pt", store=store_info, mapped=False)
    writer = KivStorageWriter("kiv://bucket/run/dcp-10", store_info, files_per_rank=2)
    dcp_save(model.state_dict(), storage_writer=writer)
    reader = KivStorageReader(writer.checkpoint_id, store_info, mapped=None)
    dcp_load(model.state_dict(), storage_reader=reader)
    ok: bool = KivStorageReader.validate_checkpoint_id("kiv://bucket/run/dcp-10")

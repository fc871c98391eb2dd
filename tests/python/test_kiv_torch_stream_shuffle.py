"""The streamed shuffle of tar shards (shuffle=True): every sample once per epoch, equal
counts per rank, one order for every number of workers dividing the streams, a new order
each epoch, and an exact resume from a count, through real DataLoader workers (fork and
spawn) against the local store."""

import pickle

import numpy as np
import pytest

torch = pytest.importorskip('torch')
from kiv_torch import ShardedIterableDataset, TarShards, _streams  # noqa: E402
from test_kiv_torch_shard_split import (checks_of, classes_per_batch, info_of, last_seq, put_shards,  # noqa: E402
                                        tar_requests)

B = 'kiv-test'
pytestmark = pytest.mark.filterwarnings('ignore:This DataLoader will create')


def loader_keys(ds, workers, start='fork', batch=4, take=None, persistent=False):
    loader = torch.utils.data.DataLoader(ds, batch_size=batch, num_workers=workers, collate_fn=list,
                                         persistent_workers=persistent,
                                         multiprocessing_context=start if workers else None)
    out = []
    for got in loader:
        out += [s['__key__'] for s in got]
        if take is not None and len(out) >= take:
            break
    return out


@pytest.fixture
def odd_shards(kivstore_vhosts):
    # 5 shards of 13: 65 samples, odd for 2 ranks and for batches of 4
    store = kivstore_vhosts
    keys = put_shards(store, 'streamed/', 5, 13)
    return TarShards(info_of(store), B, keys)


def ranks(shards, world, epoch=0, state=None, **kw):
    kw.setdefault('seed', 5)
    kw.setdefault('batch_size', 4)
    out = [ShardedIterableDataset(shards, shuffle=True, rank=r, world_size=world, **kw) for r in range(world)]
    for ds in out:
        ds.set_epoch(epoch)
        if state is not None:
            ds.load_state_dict(pickle.loads(pickle.dumps(state)))
    return out


def key_of(shards, i):
    return shards.sample_info(i)[1]


# (ranks, equal, worker counts dividing the streams: one order for all of them)
ONCE = [
    (1, 'drop', [0, 1, 2, 4]),
    (2, 'drop', [1, 2, 4]),
    (2, 'pad', [0, 2]),
]


@pytest.mark.parametrize('world, equal, workers', ONCE)
def test_every_sample_once_in_one_order_for_every_worker_count_dividing_the_streams(odd_shards, world, equal,
                                                                                       workers):
    shards = odd_shards
    everything = sorted(key_of(shards, i) for i in range(65))
    orders = {w: [loader_keys(ds, w) for ds in ranks(shards, world, equal=equal)] for w in workers}
    first = orders[workers[0]]
    assert all(got == first for got in orders.values())
    per = 65 // world if equal == 'drop' else -(-65 // world)
    assert [len(got) for got in first] == [per] * world
    assert [len(ds) for ds in ranks(shards, world, equal=equal)] == [per] * world
    taken = [k for got in first for k in got]
    if equal == 'drop':
        assert len(set(taken)) == len(taken) and set(taken) <= set(everything)
    else:
        assert sorted(set(taken)) == everything and len(taken) == 66
    # the order the dataset says it yields is the one read; shuffled, not the shards' order
    assert [[key_of(shards, i) for i in ds.rank_positions()] for ds in ranks(shards, world, equal=equal)] == first
    assert all(got != sorted(got, key=everything.index) for got in first)
    # three workers (not dividing the 4 streams): another order, still every sample once
    three = [loader_keys(ds, 3) for ds in ranks(shards, world, equal=equal)]
    assert sorted(k for got in three for k in got) == sorted(taken)


def test_each_epoch_has_its_own_order_with_persistent_workers(odd_shards):
    shards = odd_shards
    ds = ranks(shards, 1)[0]
    loader = torch.utils.data.DataLoader(ds, batch_size=4, num_workers=2, collate_fn=list, persistent_workers=True,
                                         multiprocessing_context='fork')
    passes = []
    for epoch in (0, 1, 0):
        ds.set_epoch(epoch)
        passes.append([s['__key__'] for got in loader for s in got])
    assert passes[0] != passes[1] and passes[0] == passes[2]
    assert sorted(passes[0]) == sorted(passes[1]) == sorted(key_of(shards, i) for i in range(65))
    assert passes[1] == loader_keys(ranks(shards, 1, epoch=1)[0], 0)
    assert ranks(shards, 1, seed=6)[0].rank_positions() != ranks(shards, 1)[0].rank_positions()


# (start, ranks, workers before, workers after, buffer per stream, samples taken before the
# checkpoint): the position inside the buffer (500 holds each stream whole), inside the lanes
# (a buffer of 3), inside a batch (one worker), under a worker count not dividing the streams
RESUME = [
    ('fork', 1, 2, 4, 500, 8),
    ('fork', 1, 0, 2, 3, 20),
    ('spawn', 2, 2, 1, 3, 12),
    ('spawn', 1, 4, 2, 500, 16),
    ('fork', 2, 1, 0, 3, 7),
    ('fork', 1, 3, 3, 3, 12),
]


@pytest.mark.parametrize('start, world, before, after, buffer, take', RESUME)
def test_a_position_resumes_exactly(odd_shards, start, world, before, after, buffer, take):
    shards = odd_shards
    full = [loader_keys(ds, before, start) for ds in ranks(shards, world, shuffle_buffer=buffer)]
    first = ranks(shards, world, shuffle_buffer=buffer)
    seen = [loader_keys(ds, before, start, take=take)[:take] for ds in first]
    assert seen == [got[:take] for got in full]
    state = first[0].state_dict(samples_seen=take)
    assert state['samples_seen'] == take
    again = ranks(shards, world, state=state, shuffle_buffer=buffer)
    assert [len(ds) for ds in again] == [len(got) - take for got in full]
    rest = [loader_keys(ds, after, start) for ds in again]
    assert rest == [got[take:] for got in full]
    # a position taken after a resume counts from the epoch's start
    later = again[0].state_dict(samples_seen=take + 4)
    assert [loader_keys(ds, after, start) for ds in ranks(shards, world, state=later, shuffle_buffer=buffer)] == \
        [got[take + 4:] for got in full]


def test_a_position_the_order_cannot_keep_is_refused(odd_shards):
    shards = odd_shards
    first = ranks(shards, 1)[0]
    loader_keys(first, 2, take=8)
    state = first.state_dict(samples_seen=8)
    # three workers make 6 streams of the 4 the position was taken with
    with pytest.raises(ValueError, match='divid'):
        loader_keys(ranks(shards, 1, state=state)[0], 3)
    with pytest.raises(ValueError, match='batch'):
        loader_keys(ranks(shards, 1, state=state, batch_size=8)[0], 2, batch=8)
    with pytest.raises(ValueError, match='ranks'):
        ranks(shards, 2, state=state)
    with pytest.raises(ValueError, match='shuffle setting'):
        ranks(shards, 1, state=state, shuffle_buffer=7)
    # a streamed position of the previous state version was taken with other draws
    with pytest.raises(ValueError, match='earlier version'):
        ranks(shards, 1, state={**state, 'version': 4})
    inside = first.state_dict(samples_seen=6)
    with pytest.raises(ValueError, match='inside a batch'):
        loader_keys(ranks(shards, 1, state=inside)[0], 2)


def test_the_streamed_shuffle_mixes_a_sorted_layout_reading_few_requests(kivstore_vhosts):
    store = kivstore_vhosts
    keys = put_shards(store, 'streamed-mix/', 8, 96, classes=4)
    shards = TarShards(info_of(store), B, keys)

    def run(**kw):
        since = last_seq(store)
        ds = ShardedIterableDataset(shards, seed=3, batch_size=64, **kw)
        got = loader_keys(ds, 2, batch=64)
        assert sorted(got) == sorted(key_of(shards, i) for i in range(768))
        return got, tar_requests(store, since)

    streamed, streamed_requests = run(shuffle=True)
    # a pass asks once per shard whether the archive it holds from the last pass is still the
    # stored one, not once per walk (each shard here has a chunk of every stream)
    ds = ShardedIterableDataset(shards, shuffle=True, seed=3, batch_size=64)
    assert sorted(loader_keys(ds, 0, batch=64)) == sorted(streamed)
    since = last_seq(store)
    assert sorted(loader_keys(ds, 0, batch=64)) == sorted(streamed)
    assert checks_of(store, since, keys) == [1] * 8
    # batches of 64 over 4 classes sorted across the 8 shards
    assert classes_per_batch(streamed, 64, 4, 8, 96) >= 3.9
    mixed, mixed_requests = run(shuffle='mix')
    assert streamed_requests < mixed_requests / 2


# (lanes' lengths, buffer): buffers smaller than the stream (slots drawn many times over), as
# large as it, larger; lanes of unequal lengths, an empty one, a single one
MIXERS = [([5, 9, 3], 4), ([40, 40, 40, 40], 16), ([7], 1), ([6, 0, 11], 100), ([30, 2, 50], 0), ([25, 25], 49)]


@pytest.mark.parametrize('lengths, size', MIXERS)
def test_a_replay_to_any_count_leaves_the_stream_where_its_pass_was(lengths, size):
    lanes = np.split(np.arange(sum(lengths)), np.cumsum(lengths)[:-1])

    def mixer():
        return _streams.Mixer(lengths, size, np.random.default_rng([7, sum(lengths), size]))

    def run(m, count=1 << 62):
        at = list(m.taken)

        def pull(lane):
            at[lane] += 1
            return int(lanes[lane][at[lane] - 1])
        return list(m.run(pull, count))

    whole = run(mixer())
    assert sorted(whole) == list(range(sum(lengths)))
    assert (whole != sorted(whole)) == (min(size, sum(lengths)) > 1 or len([n for n in lengths if n]) > 1)
    for count in range(sum(lengths) + 1):
        replayed = _streams.replay(lanes, size, np.random.default_rng([7, sum(lengths), size]), count)
        passed = mixer()
        assert run(passed, count) == whole[:count]
        assert (replayed.at, replayed.taken) == (passed.at, passed.taken)
        assert replayed.buf == passed.buf, count
        assert run(replayed) == whole[count:]

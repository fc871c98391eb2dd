"""Tar shards across ranks and workers: split by shard (each rank reads a stretch of whole
shards), the mixing shuffle, and exactly-once with exact resume in every mode, through real
DataLoader workers against the local store. Requests are counted in the store's journal."""

import io
import pickle
import tarfile
import threading
import time
import weakref

import pytest

import kiv_connector as kc
from kiv_torch import StoreInfo

torch = pytest.importorskip('torch')
from kiv_torch import ShardedIterableDataset, TarShards  # noqa: E402
from kiv_torch import tar_shards  # noqa: E402

B = 'kiv-test'
pytestmark = pytest.mark.filterwarnings('ignore:This DataLoader will create')


def info_of(store):
    return StoreInfo(store.endpoint, cred_path=store.cred_path, config_path=store.write_config())


def put_shards(store, prefix, shards, per_shard, classes=1, fill=b'x'):
    """shards of per_shard samples "s<shard>_<n>" (.jpg and .cls); the samples sorted by
    class across the shards (class = the shard's place in classes equal parts)."""
    ds = kc.new_kiv_dataset(store.endpoint, cred_path=store.cred_path, config_path=store.write_config())
    keys = []
    for s in range(shards):
        buf = io.BytesIO()
        with tarfile.open(fileobj=buf, mode='w', format=tarfile.GNU_FORMAT) as t:
            for n in range(per_shard):
                for ext, body in (('jpg', b'%d:%d:' % (s, n) + fill * (300 + 7 * n)),
                                  ('cls', b'%d' % (s * classes // shards))):
                    info = tarfile.TarInfo('s%d_%03d.%s' % (s, n, ext))
                    info.size = len(body)
                    t.addfile(info, io.BytesIO(body))
        key = '%sshard-%d.tar' % (prefix, s)
        store.client().put(key, buf.getvalue())
        assert ds.gen_tar_archive('kiv://%s/%s' % (B, key), 'kiv://%s/%s' % (B, key[:-4] + '.idx'), '', True) == 0
        keys.append(key)
    return keys


def loader_keys(ds, workers, batch_size=8, take=None, persistent=False):
    loader = torch.utils.data.DataLoader(ds, batch_size=batch_size, num_workers=workers, collate_fn=list,
                                         persistent_workers=persistent,
                                         multiprocessing_context='fork' if workers else None)
    out = []
    for batch in loader:
        out += [s['__key__'] for s in batch]
        if take is not None and len(out) >= take:
            break
    return out


def tar_requests(store, since):
    return sum(1 for e in store.requests(since) if e['method'] == 'GET' and e['key'].endswith('.tar'))


def last_seq(store):
    entries = store.requests()
    return entries[-1]['seq'] if entries else 0


def test_ranks_read_stretches_of_whole_shards(kivstore_vhosts):
    store = kivstore_vhosts
    keys = put_shards(store, 'split/', 4, 24)
    shards = TarShards(info_of(store), B, keys)

    def epoch(world, split, workers):
        since = last_seq(store)
        got = [loader_keys(ShardedIterableDataset(shards, split=split, rank=r, world_size=world), workers)
               for r in range(world)]
        return got, tar_requests(store, since)

    whole, one = epoch(1, 'shard', 2)
    assert whole[0] == [shards.sample_info(i)[1] for i in range(96)]
    by_shard, four = epoch(4, 'shard', 2)
    # each rank a stretch of the order, in order: here one shard each
    assert by_shard == [whole[0][24 * r:24 * (r + 1)] for r in range(4)]
    # a worker's batch of adjacent samples is one request, at 4 ranks as at 1
    assert four <= 1.5 * one
    by_sample, scattered = epoch(4, 'sample', 2)
    assert sorted(k for got in by_sample for k in got) == sorted(whole[0])
    assert by_sample[1][:2] == [whole[0][1], whole[0][5]]
    assert scattered > 4 * one


def classes_per_batch(keys, batch, classes, shards, per_shard):
    out = []
    for at in range(0, len(keys) - batch + 1, batch):
        out.append(len({int(k[1:].split('_')[0]) * classes // shards for k in keys[at:at + batch]}))
    return sum(out) / len(out)


def test_the_mixing_shuffle_mixes_a_sorted_layout(kivstore_vhosts):
    store = kivstore_vhosts
    keys = put_shards(store, 'mix/', 8, 32, classes=4)
    shards = TarShards(info_of(store), B, keys)
    in_order = [shards.sample_info(i)[1] for i in range(256)]

    def run(workers=0, **kw):
        kw.setdefault('seed', 3)
        since = last_seq(store)
        got = loader_keys(ShardedIterableDataset(shards, **kw), workers, batch_size=16)
        assert sorted(got) == sorted(in_order)
        return got, tar_requests(store, since)

    mixed, mixed_requests = run(2, shuffle='mix')
    blocks, _ = run(shuffle='blocks')
    # batches of 16 over 4 classes sorted across 8 shards: the blocks shuffle keeps one class
    # per batch, mixing draws 4 runs of 4 from all the shards (4 x (1 - (3/4)^4) = 2.7
    # classes expected), runs of one sample draw 16 (4.0 expected)
    assert classes_per_batch(blocks, 16, 4, 8, 32) < 1.5
    assert classes_per_batch(mixed, 16, 4, 8, 32) > 2.4
    assert classes_per_batch(run(shuffle='mix', shuffle_run=1)[0], 16, 4, 8, 32) > 3.6
    # a run of 4 adjacent samples is one request
    assert mixed_requests <= 256 / 4 + 8
    # a group of 2 shards mixes only the runs of the 2: a batch holds at most 2 classes
    paired, _ = run(shuffle='mix', shuffle_shards=2)
    assert classes_per_batch(paired, 16, 4, 8, 32) <= 2
    assert run(shuffle='mix')[0] == mixed and run(shuffle='mix', seed=4)[0] != mixed


def test_scattered_samples_a_few_members_apart_are_read_with_one_request(kivstore_vhosts):
    store = kivstore_vhosts
    keys = put_shards(store, 'gaps/', 1, 24)
    shards = TarShards(info_of(store), B, keys)
    # (samples read scattered, in this order; GETs of their members): runs a few small members
    # apart are joined into one request, the members between them dropped
    for ids, gets in [
        (list(range(0, 24, 2)), 1),
        ([0, 3, 6, 9], 1),
        ([0, 4, 8, 12], 4),
        ([22, 3, 5, 0, 3], 2),
    ]:
        since = last_seq(store)
        got = list(shards.stream(ids, keep_open=True))
        assert [s['__key__'] for s in got] == ['s0_%03d' % i for i in ids]
        assert [s['jpg'] for s in got] == [b'0:%d:' % i + b'x' * (300 + 7 * i) for i in ids]
        # and one GET of a byte: the walk's check that the archive is the one indexed
        assert (ids, tar_requests(store, since)) == (ids, gets + 1)


def test_a_pass_reads_the_next_two_walks_while_one_is_handed_out(kivstore_vhosts):
    # a request waits out the store's first-byte delay: a worker whose next walk is asked for
    # only once this one is handed out waits that delay per batch
    store = kivstore_vhosts
    keys = put_shards(store, 'ahead/', 3, 400)
    shards = TarShards(info_of(store), B, keys)
    # four walks per shard (runs of 64 samples, 128 members), none adjacent to the next
    ids = [i for w in range(12) for i in range(100 * w, 100 * w + 64)]
    starts = {}
    with tarfile.open(fileobj=io.BytesIO(store.client().get(keys[0]).body)) as t:
        for n, m in enumerate(t.getmembers()):
            if n % 200 == 0:
                starts[n // 200] = m.offset
    since = last_seq(store)
    stream = shards.stream(ids)
    first = next(stream)
    assert first['__key__'] == 's0_000'

    def asked():
        return {int(e['headers'].get('range', 'bytes=0-').split('=')[1].split('-')[0])
                for e in store.requests(since) if e['method'] == 'GET' and e['key'] == keys[0]}

    def index_reads():
        # first reads of each index (the opening of its archive)
        return [sum(1 for e in store.requests(since) if e['method'] == 'GET' and e['key'] == k[:-4] + '.idx' and
                    e['headers'].get('range', '').startswith('bytes=0-')) for k in keys]
    deadline = time.monotonic() + 30
    while not {starts[1], starts[2]} <= asked() and time.monotonic() < deadline:
        time.sleep(0.01)
    # the two walks after this one are in flight; the fourth waits for this one's end
    assert starts[1] in asked() and starts[2] in asked() and starts[3] not in asked()
    # and the next shard's archive is open (its index read), not yet the one after it
    while time.monotonic() < deadline and not index_reads()[1]:
        time.sleep(0.01)
    assert index_reads()[1:] == [1, 0]
    assert [s['__key__'] for s in [first, *stream]] == ['s%d_%03d' % (i // 400, i % 400) for i in ids]


def walk_starts(store, key, every):
    """Offsets of members 0, every, 2 * every, ... of the stored archive key."""
    with tarfile.open(fileobj=io.BytesIO(store.client().get(key).body)) as t:
        return [m.offset for n, m in enumerate(t.getmembers()) if n % every == 0]


def asked_at(store, since, key):
    """First bytes of the GETs of key since since."""
    return [int(e['headers'].get('range', 'bytes=0-').split('=')[1].split('-')[0])
            for e in store.requests(since) if e['method'] == 'GET' and e['key'] == key]


def checks_of(store, since, keys):
    # the one-byte read that asks whether a held archive is still the stored one
    got = [e['key'] for e in store.requests(since) if e['method'] == 'GET' and
           e['headers'].get('range') == 'bytes=0-0']
    return [got.count(k) for k in keys]


# (shuffle, ids of 3 shards of 400 samples, requests of the shards): four walks per shard in
# order (runs of 64 samples, none adjacent to the next), and scattered samples of every shard, two
# steps of each (each a range of its shard: its samples lie closer than the gap read through).
# Each walk streams its range with one request, and the first of each shard in the pass asks with
# it whether the archive is current: no request of its own.
@pytest.mark.parametrize('ids, requests', [
    ([i for w in range(12) for i in range(100 * w, 100 * w + 64)], 12),
    ([s * 400 + n for step in range(2) for s in range(3) for n in range(step * 200, step * 200 + 200, 2)], 6),
], ids=['walks', 'scattered'])
def test_a_pass_asks_once_per_shard_whether_its_archive_is_current(kivstore_vhosts, monkeypatch, ids, requests):
    store = kivstore_vhosts
    keys = put_shards(store, 'once/', 3, 400)
    shards = TarShards(info_of(store), B, keys)
    ds = shards.store.open()
    for k in keys:  # held from an earlier pass
        ds.list_from_tar(B, k, k[:-4] + '.idx', [0], [1])
    # and it keeps no iterator it has read alive: a live prefetching iterator takes its share of
    # the pool from those being read
    live = weakref.WeakSet()

    class Held:
        def __init__(self, it):
            self.it = it

        def __iter__(self):
            return self

        def __next__(self):
            return next(self.it)
    for name in ('_open_range', '_open_runs'):
        def opened(self, *args, _open=getattr(TarShards, name), **kw):
            it = Held(_open(self, *args, **kw))
            live.add(it)
            return it
        monkeypatch.setattr(TarShards, name, opened)
    for keep_open in (False, True):
        since = last_seq(store)
        got, most = [], 0
        for sample in shards.stream(ids, keep_open=keep_open):
            got.append(sample)
            most = max(most, len(live))
        assert [s['__key__'] for s in got] == ['s%d_%03d' % (i // 400, i % 400) for i in ids]
        assert checks_of(store, since, keys) == [0, 0, 0]
        assert tar_requests(store, since) == requests
        # the one read, and those opened ahead (two walks; or the next shard of scattered samples)
        assert most <= 1 + tar_shards._STEPS_AHEAD
        for k in keys:
            ds.list_from_tar(B, k, k[:-4] + '.idx', [0], [1])


def test_an_archive_replaced_during_a_pass_fails_the_pass(kivstore_vhosts):
    # the pass's layout and its reads so far are of the archive it found: the rest of the pass
    # must not come from another one, even one whose members have the same names and sizes
    store = kivstore_vhosts
    keys = put_shards(store, 'swap/', 1, 400)
    # the same members with other bytes of the same sizes: the same index
    other = store.client().get(put_shards(store, 'swap-new/', 1, 400, fill=b'y')[0]).body
    shards = TarShards(info_of(store), B, keys)
    ds = shards.store.open()
    ds.list_from_tar(B, keys[0], 'swap/shard-0.idx', [0], [1])
    starts = walk_starts(store, keys[0], 200)
    ids = [i for w in range(4) for i in range(100 * w, 100 * w + 64)]
    since = last_seq(store)
    stream = shards.stream(ids)
    got = [next(stream)]
    # the walks opened ahead have read theirs: the next one is read after the replacement
    deadline = time.monotonic() + 30
    while not {starts[1], starts[2]} <= set(asked_at(store, since, keys[0])) and time.monotonic() < deadline:
        time.sleep(0.01)
    assert starts[3] not in asked_at(store, since, keys[0])
    store.client().put(keys[0], other)
    with pytest.raises(OSError, match=r'cannot read member \d+ of kiv://%s/%s: ESTALE' % (B, keys[0])):
        for s in stream:
            got.append(s)
    assert [s['jpg'][-1:] for s in got] == [b'x'] * len(got)
    assert [s['__key__'] for s in got] == ['s0_%03d' % i for i in ids[:len(got)]]


def test_scattered_samples_load_the_next_shard_while_one_is_handed_out(kivstore_vhosts):
    store = kivstore_vhosts
    keys = put_shards(store, 'next/', 3, 24)
    shards = TarShards(info_of(store), B, keys)
    # samples 2, 10 and 18 of each shard: runs of one sample, read scattered
    ids = [24 * s + n for s in range(3) for n in (2, 10, 18)]

    def loaded(since):
        # shards whose samples' members were asked for (not only the archive's first bytes)
        return {keys.index(e['key']) for e in store.requests(since) if e['method'] == 'GET' and
                e['key'] in keys and int(e['headers'].get('range', 'bytes=0-').split('=')[1].split('-')[0]) > 512}
    since = last_seq(store)
    stream = shards.stream(ids)
    first = next(stream)
    deadline = time.monotonic() + 30
    while 1 not in loaded(since) and time.monotonic() < deadline:
        time.sleep(0.01)
    assert loaded(since) == {0, 1}
    assert [s['__key__'] for s in [first, *stream]] == ['s%d_%03d' % (i // 24, i % 24) for i in ids]


# (shuffle, which shards stay open after the pass): in order each is closed after its last
# sample; the mixing shuffle reads them all to its end, and keeps them for the next pass
@pytest.mark.parametrize('shuffle, left_open', [(False, [False] * 3), ('blocks', [False] * 3), (True, [True] * 3)])
def test_a_pass_opens_each_shard_once_and_closes_it_after_its_last_sample(kivstore_vhosts, shuffle, left_open):
    # a worker keeps the index of every archive it holds open: the shards it has finished
    # would otherwise stay in its memory
    store = kivstore_vhosts
    keys = put_shards(store, 'close/', 3, 24)
    shards = TarShards(info_of(store), B, keys)
    ds = shards.store.open()
    idx = [k[:-4] + '.idx' for k in keys]

    def index_gets(since):
        got = [e['key'] for e in store.requests(since) if e['method'] == 'GET']
        return [got.count(k) for k in idx]

    def still_open():
        # closing says whether it was open (and leaves it closed)
        return [ds.close_tar_archive(B, k, i) for k, i in zip(keys, idx)]

    since = last_seq(store)
    ds.list_from_tar(B, keys[0], idx[0], [0], [1])
    per_open = index_gets(since)[0]
    assert per_open > 0 and still_open() == [True, False, False]

    for late in (False, True):
        since = last_seq(store)
        release = threading.Event()
        if late:
            # the archives opened ahead, on the layout threads, wait there until the pass has
            # ended: a shard the pass has closed is not opened again
            held = [tar_shards._layout_pool().submit(release.wait) for _ in range(tar_shards._LAYOUT_THREADS)]
        got = loader_keys(ShardedIterableDataset(shards, shuffle=shuffle, seed=1, batch_size=8), 0)
        release.set()
        if late:
            assert all(f.result() for f in held)
            tar_shards._layout_pool().shutdown(wait=True)
            tar_shards._layout_threads.clear()
        assert sorted(got) == sorted(shards.sample_info(i)[1] for i in range(72))
        assert index_gets(since) == [per_open] * 3
        assert still_open() == left_open
    # map-style batches: the next batch reads the same shards, which stay open
    since = last_seq(store)
    batches = torch.utils.data.DataLoader(shards, batch_size=8, shuffle=bool(shuffle), collate_fn=list)
    assert len([s for b in batches for s in b]) == 72
    assert index_gets(since) == [per_open] * 3
    assert still_open() == [True] * 3


# (shuffle, split, world, workers before, workers after the resume, persistent)
CASES = [
    (False, 'shard', 2, 0, 2, False),
    (True, 'shard', 2, 2, 1, False),
    (True, 'shard', 1, 0, 2, True),
    ('blocks', 'shard', 2, 1, 2, True),
    (True, 'sample', 2, 2, 2, False),
    ('blocks', 'sample', 1, 0, 2, False),
]


@pytest.mark.parametrize('shuffle, split, world, before, after, persistent', CASES)
def test_every_mode_sees_every_sample_once_and_resumes_exactly(kivstore_vhosts, shuffle, split, world, before,
                                                                 after, persistent):
    store = kivstore_vhosts
    keys = put_shards(store, 'once/', 3, 18)  # 54 samples: 27 per rank of 2
    shards = TarShards(info_of(store), B, keys)

    def ranks(state=None, epoch=1):
        out = [ShardedIterableDataset(shards, shuffle=shuffle, split=split, seed=5, batch_size=4, rank=r,
                                      world_size=world) for r in range(world)]
        for ds in out:
            ds.set_epoch(epoch)
            if state is not None:
                ds.load_state_dict(pickle.loads(pickle.dumps(state)))
        return out

    full = [loader_keys(ds, before, batch_size=4) for ds in ranks()]
    per = 54 // world
    assert [len(f) for f in full] == [per] * world
    assert sorted(k for f in full for k in f) == sorted(shards.sample_info(i)[1] for i in range(world * per))
    # an order independent of the number of workers
    assert [loader_keys(ds, after, batch_size=4) for ds in ranks()] == full

    # each rank takes 3 batches, a checkpoint; the resumed ranks yield exactly the rest
    first = ranks()
    seen = [loader_keys(ds, before, batch_size=4, take=12) for ds in first]
    assert seen == [f[:12] for f in full]
    state = first[0].state_dict(samples_seen=12)
    assert all(ds.state_dict(samples_seen=12) == state for ds in first)
    again = ranks(state)
    rest = [loader_keys(ds, after, batch_size=4, persistent=persistent) for ds in again]
    assert rest == [f[12:] for f in full]

    # persistent workers follow set_epoch: the next epoch whole, in its own order
    ds = again[0]
    loader = torch.utils.data.DataLoader(ds, batch_size=4, num_workers=2, collate_fn=list, persistent_workers=True,
                                         multiprocessing_context='fork')
    passes = []
    for epoch in (2, 3):
        ds.set_epoch(epoch)
        passes.append([s['__key__'] for b in loader for s in b])
    assert passes[0] == loader_keys(ranks(epoch=2)[0], 0, batch_size=4)
    assert len(passes[1]) == per and (passes[0] != passes[1] or not shuffle)


def test_a_position_moves_across_splits_and_numbers_of_ranks(kivstore_vhosts):
    store = kivstore_vhosts
    keys = put_shards(store, 'move/', 3, 17)  # 51 samples
    shards = TarShards(info_of(store), B, keys)
    everything = {shards.sample_info(i)[1] for i in range(51)}

    def rank(r, world, split, equal='drop'):
        return ShardedIterableDataset(shards, shuffle='mix', seed=2, split=split, equal=equal, rank=r,
                                      world_size=world)

    # 2 ranks by shard take 10 each; then 3 ranks take 9 each by sample; then 2 ranks by
    # shard with pad take the rest
    taken = []
    for r in range(2):
        taken += loader_keys(rank(r, 2, 'shard'), 0, take=10)[:10]
    state = rank(0, 2, 'shard').state_dict(samples_seen=10)
    assert state['consumed'] == 20 and len(state['remaining']) == 2
    second = [rank(r, 3, 'sample') for r in range(3)]
    for ds in second:
        ds.load_state_dict(state)
        got = loader_keys(ds, 2, batch_size=3, take=9)[:9]
        taken += got
    state = second[0].state_dict(samples_seen=19)
    assert state['consumed'] == 47 and state['samples_seen'] == 19
    last = [rank(r, 2, 'shard', equal='pad') for r in range(2)]
    for ds in last:
        ds.load_state_dict(state)
    rest = [loader_keys(ds, 2, batch_size=1) for ds in last]
    assert [len(x) for x in rest] == [2, 2]
    assert len(taken) == len(set(taken)) == 47
    assert set(taken) | set(rest[0] + rest[1]) == everything and not set(taken) & set(rest[0] + rest[1])

    # states that name runs outside the order, or out of order, are refused
    good = rank(0, 2, 'shard').state_dict(samples_seen=3)
    for bad in ([[5, 3]], [[0, 52]], [[10, 20], [5, 8]], [[0, 'x']], 'all', [[0, 5]] * 2):
        with pytest.raises(ValueError):
            rank(0, 2, 'shard').load_state_dict({**good, 'remaining': bad, 'consumed': 0})
    with pytest.raises(ValueError, match='earlier version'):
        rank(0, 2, 'shard').load_state_dict({**good, 'version': 2, 'consumed': 4})

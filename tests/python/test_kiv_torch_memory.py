"""Memory of forked DataLoader workers: a worker that walks every entry of a dataset it
inherited copies no pages per entry (a Python object per key would be copied as soon as a
worker touches its reference count)."""

import gc
import pickle
import struct
import time
import tracemalloc
import zlib
from array import array

import numpy as np
import pytest

torch = pytest.importorskip('torch')
from kiv_torch import ObjectMapDataset, ShardedIterableDataset, StoreInfo, TarShards  # noqa: E402
from kiv_torch.objects import Keys  # noqa: E402
from kiv_torch.tar_layout import layout_doc  # noqa: E402

B = 'kiv-test'
ENTRIES = 200_000
WORKERS = 2
# what a worker may grow by while it walks its share, whatever the number of entries: the
# interpreter's own allocations, not a page per few dozen keys (the per-key objects a worker
# copied cost about 90 bytes a key, 9 MB for this share)
ALLOWANCE = 4 << 20
SIZE = 4096  # listed size of every object: an int that is not one of the interpreter's cached ones

pytestmark = pytest.mark.filterwarnings('ignore:This DataLoader will create')


def unique_set_size():
    """Bytes of memory only this process maps (what copy-on-write copies add to)."""
    total = 0
    with open('/proc/self/smaps_rollup') as f:
        for line in f:
            name, _, rest = line.partition(':')
            if name in ('Private_Clean', 'Private_Dirty'):
                total += int(rest.split()[0]) << 10
    return total


class Walk(torch.utils.data.Dataset):
    """Item w: worker w's walk over every WORKERS-th entry of the source, the way a sampler's
    batches name them (entry(source, i): the entry's name and a number), and over its blocks,
    with the growth of the worker's memory."""

    def __init__(self, source, entry):
        self.source, self.entry = source, entry

    def __len__(self):
        return WORKERS

    def __getitem__(self, w):
        src = self.source
        gc.collect()
        before = unique_set_size()
        crc = count = total = 0
        for i in range(w, len(src), WORKERS):
            name, number = self.entry(src, i)
            crc = zlib.crc32(name.encode(), crc)
            total += number
            count += 1
        blocks = sum(z - a for a, z in src.blocks())
        gc.collect()
        return unique_set_size() - before, count, crc, total, blocks


def walks(source, entry):
    loader = torch.utils.data.DataLoader(Walk(source, entry), batch_size=None, num_workers=WORKERS,
                                         multiprocessing_context='fork')
    return list(loader)


def object_entry(src, i):
    return src.keys[i], src.sizes[i]


@pytest.mark.parametrize('given', ['prefix', 'keys'])
def test_forked_workers_walking_every_entry_do_not_grow(kivstore_vhosts, given):
    store = kivstore_vhosts
    info = StoreInfo(store.endpoint, cred_path=store.cred_path, config_path=store.write_config())
    names = ['mem/%09d' % i for i in range(ENTRIES)]
    if given == 'prefix':
        # listed keys of one size, without bodies: a listing of 200 pages takes seconds
        store.control('POST', '/index-keys', {'bucket': B, 'prefix': 'mem/', 'count': ENTRIES, 'size': SIZE})
        source = ObjectMapDataset(info, B, prefix='mem/')
        want_size = SIZE
    else:
        source = ObjectMapDataset(info, B, keys=list(names))
        want_size = 0  # learnt by the read
    assert len(source) == ENTRIES and source.keys[0] == names[0] and source.keys[-1] == names[-1]
    # each worker walked its share, every key as named
    for w, (grown, count, crc, listed, blocks) in enumerate(walks(source, object_entry)):
        share = names[w::WORKERS]
        assert (count, crc, listed, blocks) == (len(share), zlib.crc32(''.join(share).encode()),
                                                want_size * len(share), ENTRIES)
        assert grown <= ALLOWANCE, f'worker {w} grew by {grown / 2**20:.1f} MiB walking {count} entries'


def crc32c(data):
    # as the index format has it: neither inverted in nor out
    table = []
    for n in range(256):
        for _ in range(8):
            n = (n >> 1) ^ (0x82F63B78 if n & 1 else 0)
        table.append(n)
    crc = 0
    for b in data:
        crc = table[(crc ^ b) & 0xFF] ^ (crc >> 8)
    return crc


def tar_index(counts):
    """An index file of these block counts."""
    packed = zlib.compress(array('I', counts).tobytes(), 6)
    head = bytearray(512)
    head[:12] = b'TarIdx\0\0\1\0\1\6'
    struct.pack_into('<QQI', head, 20, len(packed), len(counts), crc32c(packed))
    struct.pack_into('<I', head, 508, crc32c(head))
    return bytes(head) + packed


EXTENSIONS = ('jpg', 'cls', 'json')


def tar_entry(src, i):
    _, key, members = src.sample_info(i)
    return key + ''.join(ext for ext, _ in members), sum(m for _, m in members)


def put_zero_shard(store, members, name='a'):
    """'memtar/<name>.tar' of one block per member after one in front, its index beside it:
    (store info, the index's header mark). The blocks are zeros: what is checked of the
    archive is its size (and that a zero block in front is not taken for a member)."""
    index = tar_index([1] + [1] * members)
    c = store.client()
    c.put('memtar/%s.idx' % name, index)
    c.put('memtar/%s.tar' % name, bytes(512 * (members + 2)))
    info = StoreInfo(store.endpoint, cred_path=store.cred_path, config_path=store.write_config())
    return info, (members, int.from_bytes(index[508:512], 'little'))


def test_forked_workers_walking_every_tar_sample_do_not_grow(kivstore_vhosts):
    # A shard's layout from the file beside its index: samples of one member of one block,
    # every eighth of two. Walking the layout reads nothing of the archive, whose size alone
    # is checked.
    store = kivstore_vhosts
    sizes = [1 + (i % 8 == 0) for i in range(ENTRIES)]
    members = sum(sizes)
    info, mark = put_zero_shard(store, members)
    keys = ['t/%06d' % i for i in range(ENTRIES)]
    exts = [EXTENSIONS[j] for k in sizes for j in range(k)]
    store.client().put('memtar/a.layout', layout_doc('memtar/a.tar', mark, (keys, sizes, exts, list(range(members)))))
    source = TarShards(info, B, ['memtar/a.tar'])
    assert len(source) == ENTRIES
    starts = [0]
    for k in sizes:
        starts.append(starts[-1] + k)
    for w, (grown, count, crc, numbers, blocks) in enumerate(walks(source, tar_entry)):
        share = range(w, ENTRIES, WORKERS)
        want = zlib.crc32(''.join(keys[i] + ''.join(EXTENSIONS[:sizes[i]]) for i in share).encode())
        assert (count, crc, blocks) == (len(share), want, ENTRIES)
        assert numbers == sum(m for i in share for m in range(starts[i], starts[i + 1]))
        assert grown <= ALLOWANCE, f'worker {w} grew by {grown / 2**20:.1f} MiB walking {count} samples'


@pytest.mark.parametrize('shuffle', [False, True, 'blocks'])
def test_positions_of_one_object_blocks_take_no_tuple_per_object(shuffle):
    # each worker takes and loads positions; blocks of one object are as many as the objects
    info = StoreInfo('127.0.0.1:1', access_key_id='id', access_key_secret='secret')
    source = ObjectMapDataset(info, B, keys=['k%06d' % i for i in range(ENTRIES)], block_size=1)
    ds = ShardedIterableDataset(source, shuffle=shuffle, rank=0, world_size=1, batch_size=64)
    tracemalloc.start()
    try:
        state = ds.state_dict(samples_seen=1000)
        ds.load_state_dict(state)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert state['consumed'] == 1000 and len(ds) == ENTRIES - 1000
    # two 8-byte arrays of the blocks' bounds and their sums; a tuple per block takes 100 or more
    assert peak <= 40 * ENTRIES, f'{peak / ENTRIES:.0f} bytes per object'


@pytest.mark.parametrize('keys', [
    [],
    [''],
    ['a', '', 'a/b/'],
    ['ü/名前.jpg', 'emoji/\U0001F600'],
    # bytes of a stored key that were not UTF-8, as the listing hands them over (surrogateescape)
    ['raw/\udcff\udc80', 'raw/x'],
    # lone surrogates no byte stands for, in a key given by the caller
    ['\ud800', 'x\udfff'],
])
def test_keys_come_back_as_given(keys):
    table = Keys.of(keys)
    assert len(table) == len(keys) and list(table) == keys and table == keys and table[:] == keys
    assert [table[i] for i in range(-len(keys), len(keys))] == keys + keys
    assert pickle.loads(pickle.dumps(table)) == table == Keys.of(keys)
    for i in (len(keys), -len(keys) - 1):
        with pytest.raises(IndexError):
            table[i]
    assert table != keys + ['more'] and table != ''
    if keys:
        assert table != keys[:-1] + [keys[-1] + 'x'] and table != tuple(keys[:-1])


class OrderProbe:
    """N samples in 8 blocks, which a pass hands out as one item: (this worker's USS before the
    pass made its order, its USS once its share is made, the share's bytes)."""

    N = 2_000_000

    def __init__(self):
        self.before = 0

    def __len__(self):
        return self.N

    def blocks(self):
        # asked first thing when a pass makes its order
        self.before = unique_set_size()
        per = self.N // 8
        return [(i * per, (i + 1) * per) for i in range(8)]

    def stream(self, ids):
        yield self.before, unique_set_size(), len(ids) * ids.itemsize


@pytest.mark.parametrize('shuffle', [False, 'mix'])
def test_a_pass_keeps_no_memory_of_the_order_it_made(shuffle):
    # Making a pass's order takes arrays of several times the worker's share. Freed, they stay
    # in the heap below the share made after them unless it is trimmed: the mixed order's from
    # the first pass on, the plain order's from the second.
    ds = ShardedIterableDataset(OrderProbe(), shuffle=shuffle, rank=0, world_size=1)
    loader = torch.utils.data.DataLoader(ds, batch_size=None, num_workers=WORKERS, persistent_workers=True,
                                         multiprocessing_context='fork')
    for epoch in range(3):
        ds.set_epoch(epoch)
        passes = list(loader)
        assert len(passes) == WORKERS
        for before, after, share in passes:
            kept = after - before - share
            assert kept <= ALLOWANCE, f'epoch {epoch}: a worker kept {kept / 2**20:.1f} MiB beyond its share'


class StreamProbe(TarShards):
    """N samples in 8 shards (a layout without a store), read by the streamed shuffle: every
    sample a lane reads is (this worker's USS before the pass made its order, its USS once its
    streams are made and their buffers filled)."""

    N = 2_000_000

    def __init__(self):
        per = self.N // 8
        self._bounds = (np.arange(8, dtype=np.int64) * per, np.full(8, per, dtype=np.int64))
        self.before = None
        self.after = None

    def __len__(self):
        return self.N

    def block_bounds(self):
        # asked first thing when a pass makes its order
        if self.before is None:
            self.before, self.after = unique_set_size(), None
        return self._bounds

    def stream(self, ids, keep_open=False, checks=None):
        while True:
            yield self, len(ids)


class Report:
    """The first item of a streamed pass, once its buffers are filled: (before, after)."""

    def __call__(self, items):
        for probe, _ in items:
            if probe.after is None:
                probe.after = unique_set_size()
            yield probe.before, probe.after
            probe.before = None
            return


def first(got):
    return got[0]


# batch_size=None: every sample is a batch of its own
@pytest.mark.parametrize('batch', [64, None])
def test_a_streamed_pass_keeps_no_memory_of_what_it_made_its_streams_with(batch):
    # The rank's order, its stretch, the streams' chunks and the replayed draws take arrays of
    # several times what the pass keeps (each lane's ids and the draws: 4 + 3 bytes a sample of
    # the worker's streams; allowed: the size of the rank's stretch besides, 4 bytes a sample):
    # trimmed once the streams are made; nothing is kept per batch.
    ds = ShardedIterableDataset(StreamProbe(), shuffle=True, rank=0, world_size=1, batch_size=batch or 1)
    loader = torch.utils.data.DataLoader(ds._pipe(Report()), batch_size=batch, collate_fn=first if batch else None,
                                         num_workers=WORKERS, persistent_workers=True, multiprocessing_context='fork')
    kept_by_pass = StreamProbe.N * 4 + StreamProbe.N // WORKERS * (4 + 3)
    for epoch in range(3):
        ds.set_epoch(epoch)
        passes = list(loader)
        assert len(passes) == WORKERS
        for before, after in passes:
            kept = after - before - kept_by_pass
            assert kept <= ALLOWANCE, f'epoch {epoch}: a worker kept {kept / 2**20:.1f} MiB beyond its streams'


class ShardClose(torch.utils.data.Dataset):
    """Item 0: (how much this worker's memory grew while the shards' archives were open, what
    closing each gave back), opened together and closed in turn as a worker does when it reads
    one shard while the next is opened ahead."""

    def __init__(self, info, shards):
        self.info, self.shards = info, shards

    def __len__(self):
        return 1

    def __getitem__(self, _):
        ds = self.info.open()
        # a pass's order arrays, freed, raise the C library's threshold for giving memory back
        # to the system: from then on an index of a few MB lands in the heap
        np.ones(16 << 20, dtype=np.uint8)
        # the first archive a process opens starts the connector's threads
        ds.list_from_tar(B, 'memtar/small.tar', 'memtar/small.idx', [0], [1], False, False)
        ds.close_tar_archive(B, 'memtar/small.tar', 'memtar/small.idx')
        gc.collect()
        # what those threads free once they are under way is not the index's
        time.sleep(0.3)
        before = unique_set_size()
        for tar, index in self.shards:
            ds.list_from_tar(B, tar, index, [0], [1], False, False)
        gc.collect()
        held = at = unique_set_size()
        freed = []
        for shard in self.shards:
            assert ds.close_tar_archive(B, *shard)
            now = unique_set_size()
            freed.append(at - now)
            at = now
        return held - before, freed


@pytest.mark.parametrize('open_together', [1, 2])
def test_a_closed_shard_leaves_no_memory_of_its_index(kivstore_vhosts, open_together):
    # A worker reading shards in turn frees each index below the next one's, the last at the
    # top of the heap; pages left in either place are the worker's own, an index's worth per
    # shard size. Two shards of one archive: the cache keeps an archive by its index's name too.
    members = ENTRIES
    info, _ = put_zero_shard(kivstore_vhosts, members)
    put_zero_shard(kivstore_vhosts, 1000, 'small')
    kivstore_vhosts.client().put('memtar/b.idx', tar_index([1] + [1] * members))
    shards = [('memtar/a.tar', 'memtar/a.idx'), ('memtar/a.tar', 'memtar/b.idx')][:open_together]
    loader = torch.utils.data.DataLoader(ShardClose(info, shards), batch_size=None, num_workers=1,
                                         multiprocessing_context='fork')
    (held, freed), = list(loader)
    # held a byte a count (every count is under 256) and 16 bytes a group of 64 counts
    index = members + 1 + 16 * (members // 64 + 1)
    for k, f in enumerate(freed):
        assert f >= index * 3 // 4, f'closing archive {k + 1} of {len(shards)} gave back {f / 2**20:.2f} MiB, ' \
            f'its index {index / 2**20:.2f} (the open archives took {held / 2**20:.2f})'


class FullCollection(torch.utils.data.Dataset):
    """Item 0: how much this worker's memory grows by a full collection once it opened the
    store, as every kiv_torch dataset does on its first item."""

    def __init__(self, info):
        self.info = info

    def __len__(self):
        return 1

    def __getitem__(self, _):
        self.info.open()
        before = unique_set_size()
        gc.collect()
        return unique_set_size() - before


def test_a_full_collection_in_a_worker_copies_nothing_it_inherited(kivstore_vhosts):
    # A full collection writes to every object it tracks: in a forked worker, to each page of
    # objects it shares with its parent (the tens of MB of a process that imported torch). A
    # worker whose kept objects call for one late in a long pass grew by that much at once.
    store = kivstore_vhosts
    info = StoreInfo(store.endpoint, cred_path=store.cred_path, config_path=store.write_config())
    gc.collect()
    assert len(gc.get_objects()) > 100_000, 'the parent holds fewer objects than the case needs'
    loader = torch.utils.data.DataLoader(FullCollection(info), batch_size=None, num_workers=1,
                                         multiprocessing_context='fork')
    grown, = list(loader)
    assert grown <= ALLOWANCE, f'a full collection in the worker copied {grown / 2**20:.1f} MiB'

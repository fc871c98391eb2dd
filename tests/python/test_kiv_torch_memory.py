"""Memory of forked DataLoader workers: a worker that walks every entry of a dataset it
inherited copies no pages per entry (a Python object per key would be copied as soon as a
worker touches its reference count)."""

import gc
import pickle
import zlib

import pytest

torch = pytest.importorskip('torch')
from kiv_torch import ObjectMapDataset, StoreInfo  # noqa: E402
from kiv_torch.objects import Keys  # noqa: E402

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
    batches name them (keys, sizes and blocks), with the growth of the worker's memory."""

    def __init__(self, source):
        self.source = source

    def __len__(self):
        return WORKERS

    def __getitem__(self, w):
        src = self.source
        gc.collect()
        before = unique_set_size()
        crc = count = listed = 0
        for i in range(w, len(src), WORKERS):
            crc = zlib.crc32(src.keys[i].encode(), crc)
            listed += src.sizes[i]
            count += 1
        blocks = sum(z - a for a, z in src.blocks())
        gc.collect()
        return unique_set_size() - before, count, crc, listed, blocks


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
    loader = torch.utils.data.DataLoader(Walk(source), batch_size=None, num_workers=WORKERS,
                                         multiprocessing_context='fork')
    walks = list(loader)
    # each worker walked its share, every key as named
    for w, (grown, count, crc, listed, blocks) in enumerate(walks):
        share = names[w::WORKERS]
        assert (count, crc, listed, blocks) == (len(share), zlib.crc32(''.join(share).encode()),
                                                want_size * len(share), ENTRIES)
        assert grown <= ALLOWANCE, f'worker {w} grew by {grown / 2**20:.1f} MiB walking {count} entries'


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

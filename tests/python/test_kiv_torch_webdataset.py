"""The habits webdataset users bring, beside webdataset on the same shards: decoders (with .gz
members), pipeline stages (map, map_dict, rename, select, to_tuple, batched, with_epoch), handlers
for bad samples, the missing-member error and brace patterns. The shards are written by
webdataset's ShardWriter, read locally by webdataset and from the store by kiv_torch."""

import io
import json
import logging
import pickle

import numpy as np
import pytest

torch = pytest.importorskip('torch')
wds = pytest.importorskip('webdataset')
braceexpand = pytest.importorskip('braceexpand')
msgpack = pytest.importorskip('msgpack')

from torch.utils.data import DataLoader  # noqa: E402

from kiv_torch import ShardedIterableDataset, StoreInfo, TarShards, index_shards, upload_shard  # noqa: E402
from kiv_torch.decoders import MissingMemberError  # noqa: E402
from kiv_torch.pipeline import ignore_and_continue, ignore_and_stop, warn_and_continue  # noqa: E402
from kiv_torch.uri import expand_braces  # noqa: E402

SAMPLES = 12


def member_bytes(n):
    tensor = io.BytesIO()
    torch.save({'w': torch.arange(n, dtype=torch.float32)}, tensor)
    arrays = io.BytesIO()
    np.savez(arrays, a=np.arange(n), b=np.eye(2) * n)
    array = io.BytesIO()
    np.save(array, np.full(3, n, dtype=np.int16))
    return {'txt': ('caption %d' % n).encode(), 'cls': str(n % 3).encode(), 'class': b'%d' % (n % 5),
            'id': b'%d\n' % (1000 + n), 'json': json.dumps({'n': n}).encode(), 'jsn': json.dumps([n, 'x']).encode(),
            'txt.gz': ('zipped %d' % n).encode(), 'pth': tensor.getvalue(), 'npz': arrays.getvalue(),
            'npy': array.getvalue(), 'pyd': pickle.dumps({'n': n, 'set': {n}}), 'mp': msgpack.packb({'n': n}),
            'bin': bytes([n]) * 10}


@pytest.fixture
def shards(kivstore_vhosts, tmp_path):
    """Three shards written by ShardWriter, stored and indexed: (local paths, URIs, store)."""
    store = kivstore_vhosts
    local_dir = tmp_path / 'shards'
    local_dir.mkdir()
    with wds.ShardWriter(str(local_dir / 'train-%06d.tar'), maxcount=5, verbose=0) as sink:
        for n in range(SAMPLES):
            sink.write(dict(member_bytes(n), __key__='s%03d' % n))
    local = sorted(str(p) for p in local_dir.glob('*.tar'))
    info = StoreInfo(store.endpoint, cred_path=store.cred_path, config_path=store.config_path)
    uris = ['kiv://kiv-data/wds/train-%06d.tar' % i for i in range(len(local))]
    for path, uri in zip(local, uris):
        upload_shard(path, uri, store=info, progress=False)
    index_shards(uris, store=info, progress=False)
    return local, uris, info


def ours(shards):
    _, uris, info = shards
    pattern = 'kiv://kiv-data/wds/train-{000000..%06d}.tar' % (len(uris) - 1)
    return ShardedIterableDataset(TarShards(info, pattern))


def theirs(shards):
    return wds.WebDataset(shards[0], shardshuffle=False, empty_check=False)


def same(a, b):
    """Deep equality over dicts, sequences, numpy arrays and tensors."""
    if isinstance(a, dict) and isinstance(b, dict):
        return a.keys() == b.keys() and all(same(a[k], b[k]) for k in a)
    if isinstance(a, torch.Tensor) or isinstance(b, torch.Tensor):
        return isinstance(a, torch.Tensor) and isinstance(b, torch.Tensor) and torch.equal(a, b)
    if isinstance(a, np.ndarray) or isinstance(b, np.ndarray):
        return isinstance(a, np.ndarray) and isinstance(b, np.ndarray) and a.dtype == b.dtype and \
            np.array_equal(a, b)
    if isinstance(a, (list, tuple)) and isinstance(b, (list, tuple)):
        return type(a) is type(b) and len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    return type(a) is type(b) and a == b


def members(sample):
    return {k: v for k, v in sample.items() if k not in ('__url__', '__local_path__')}


def test_decoders_give_what_webdataset_gives(shards):
    # pickles are decoded only when asked for by name: webdataset decodes them by default
    mine = [members(s) for s in ours(shards).decode('pickle')]
    want = [members(s) for s in theirs(shards).decode()]
    assert len(mine) == SAMPLES
    for a, b in zip(mine, want):
        # webdataset's documentation names .class among its integer members but this version
        # leaves it bytes
        assert a.pop('class') == int(b.pop('class'))
        assert same(a, b), (a['__key__'], a, b)
    # ShardWriter compressed the .gz member: it is stored compressed
    assert next(iter(ours(shards)))['txt.gz'][:2] == b'\x1f\x8b'
    first = mine[0]
    assert first['txt.gz'] == 'zipped 0' and first['id'] == 1000
    assert first['jsn'] == [0, 'x'] and first['mp'] == {'n': 0} and first['pyd'] == {'n': 0, 'set': {0}}
    assert set(first['npz']) == {'a', 'b'} and torch.equal(first['pth']['w'], torch.arange(0, dtype=torch.float32))


@pytest.mark.parametrize('choices, member, kind', [
    ((), 'pyd', bytes),                   # a pickle runs code: not unless asked for
    (('pil',), 'pyd', bytes),
    (('pickle',), 'pyd', dict),
    (('pyd',), 'pyd', dict),
    ((), 'bin', bytes),
    ((), 'pth', dict),
])
def test_which_members_are_decoded(shards, choices, member, kind):
    sample = next(iter(ours(shards).decode(*choices)))
    assert type(sample[member]) is kind


def test_pth_members_load_weights_only(kivstore_vhosts, tmp_path):
    # a pickled object that is no tensor would run code on load: refused
    store = kivstore_vhosts
    path = tmp_path / 'evil.tar'
    with wds.TarWriter(str(path)) as sink:
        sink.write({'__key__': 'x', 'pth': pickle.dumps(Exploit())})
    info = StoreInfo(store.endpoint, cred_path=store.cred_path, config_path=store.config_path)
    upload_shard(path, 'kiv://kiv-data/evil.tar', store=info, progress=False)
    index_shards(['kiv://kiv-data/evil.tar'], store=info, progress=False)
    with pytest.raises(ValueError, match='pth'):
        next(iter(ShardedIterableDataset(TarShards(info, 'kiv://kiv-data/evil.tar')).decode()))


class Exploit:
    def __reduce__(self):
        return (print, ('unpickled',))


def double(x):
    return x * 2


def tag(sample):
    return dict(sample, tag=sample['__key__'] + '!')


def every_third(sample):
    return int(sample['__key__'][1:]) % 3 != 1


def listed(batch):
    return [s['__key__'] for s in batch]


STAGES = [
    ('map', lambda d: d.map(tag)),
    ('map_dict', lambda d: d.decode().map_dict(cls=double, txt=str.upper).to_tuple('cls', 'txt', 'json', 'id')),
    ('map_dict, raw members', lambda d: d.map_dict(cls=double, txt=bytes.upper)),
    ('rename', lambda d: d.rename(label='cls', text='txt;bin')),
    ('rename, keep=False', lambda d: d.rename(keep=False, label='cls', text='txt')),
    ('select', lambda d: d.select(every_third)),
    ('to_tuple', lambda d: d.decode().to_tuple('txt', 'cls', 'json')),
    ('to_tuple, one string', lambda d: d.decode().to_tuple('txt cls')),
    ('to_tuple, missing_is_error=False', lambda d: d.decode().to_tuple('txt', 'nope', missing_is_error=False)),
    ('batched, default collation', lambda d: d.decode().to_tuple('cls', 'txt', 'npy').batched(5)),
    ('batched dicts', lambda d: d.decode().rename(keep=False, c='cls', t='txt').batched(4)),
    ('batched, collation_fn', lambda d: d.batched(5, collation_fn=listed)),
    ('batched, partial=False', lambda d: d.decode().to_tuple('cls').batched(5, partial=False)),
    ('with_epoch, fewer', lambda d: d.with_epoch(7)),
    ('with_epoch, more: repeats', lambda d: d.decode().to_tuple('id').with_epoch(30)),
    ('batched, with_epoch', lambda d: d.decode().to_tuple('id').batched(5).with_epoch(4)),
]


@pytest.mark.parametrize('name, chain', STAGES, ids=[s[0] for s in STAGES])
def test_stages_yield_what_webdataset_yields(shards, name, chain):
    mine = [members(s) if isinstance(s, dict) else s for s in chain(ours(shards))]
    want = [members(s) if isinstance(s, dict) else s for s in chain(theirs(shards))]
    assert len(mine) == len(want) > 0
    for a, b in zip(mine, want):
        assert same(a, b), (a, b)


def fails_on_5(sample):
    if sample['__key__'] == 's005':
        raise ValueError('bad sample s005')
    return sample


@pytest.mark.parametrize('handler, wds_handler, keys', [
    (ignore_and_continue, wds.ignore_and_continue, ['s%03d' % n for n in range(SAMPLES) if n != 5]),
    (warn_and_continue, wds.ignore_and_continue, ['s%03d' % n for n in range(SAMPLES) if n != 5]),
    (ignore_and_stop, wds.ignore_and_stop, ['s%03d' % n for n in range(5)]),
    (wds.warn_and_continue, wds.ignore_and_continue, ['s%03d' % n for n in range(SAMPLES) if n != 5]),
])
def test_handlers_for_bad_samples(shards, caplog, handler, wds_handler, keys):
    with caplog.at_level(logging.WARNING, logger='kiv_torch'):
        mine = [s['__key__'] for s in ours(shards).map(fails_on_5, handler=handler)]
    want = [s['__key__'] for s in theirs(shards).map(fails_on_5, handler=wds_handler)]
    assert mine == want == keys
    warned = [r for r in caplog.records if r.name == 'kiv_torch' and 'bad sample s005' in r.getMessage()]
    assert len(warned) == (1 if handler is warn_and_continue else 0)


def test_failing_stage_raises_by_default(shards):
    with pytest.raises(ValueError, match='s005'):
        list(ours(shards).map(fails_on_5))


def test_bad_member_decoded_with_a_handler(kivstore_vhosts, tmp_path):
    store = kivstore_vhosts
    path = tmp_path / 'bad.tar'
    with wds.TarWriter(str(path)) as sink:
        for n, body in enumerate([b'1', b'not a number', b'3']):
            sink.write({'__key__': 'k%d' % n, 'cls': body})
    info = StoreInfo(store.endpoint, cred_path=store.cred_path, config_path=store.config_path)
    upload_shard(path, 'kiv://kiv-data/bad.tar', store=info, progress=False)
    index_shards(['kiv://kiv-data/bad.tar'], store=info, progress=False)
    data = ShardedIterableDataset(TarShards(info, 'kiv://kiv-data/bad.tar'))
    mine = list(data.decode(handler=ignore_and_continue).to_tuple('cls'))
    want = list(wds.WebDataset(str(path), shardshuffle=False).decode(handler=wds.ignore_and_continue).to_tuple('cls'))
    assert mine == want == [(1,), (3,)]
    with pytest.raises(ValueError, match="'k1'"):
        list(data.decode())


@pytest.mark.parametrize('chain, webdatasets', [
    (lambda d: d.to_tuple('txt', 'nope'), ValueError),
    (lambda d: d.map_dict(nope=double), KeyError),
    (lambda d: d.rename(x='nope'), ValueError),
])
def test_a_missing_member_is_a_value_error_and_a_key_error_naming_sample_and_shard(shards, chain, webdatasets):
    with pytest.raises(ValueError) as as_value:
        next(iter(chain(ours(shards))))
    with pytest.raises(KeyError) as as_key:
        next(iter(chain(ours(shards))))
    for e in (as_value.value, as_key.value):
        assert isinstance(e, MissingMemberError)
        assert "'s000'" in str(e) and shards[1][0] in str(e) and 'nope' in str(e)
    # webdataset's is one of the two
    with pytest.raises(webdatasets):
        next(iter(chain(theirs(shards))))


def test_the_map_style_to_tuple_takes_missing_is_error(shards):
    _, uris, info = shards
    data = TarShards(info, uris)
    assert data.to_tuple('txt', 'nope', missing_is_error=False)[0] == (b'caption 0', None)
    with pytest.raises(KeyError, match='nope'):
        data.to_tuple('txt', 'nope')[0]


@pytest.mark.parametrize('workers', [0, 2, 3])
def test_batched_through_a_loader_keeps_the_order(shards, workers):
    data = ours(shards).decode().to_tuple('id', 'cls').batched(4)
    batches = list(DataLoader(data, batch_size=None, num_workers=workers))
    ids = [int(i) for ids, _ in batches for i in ids]
    assert ids == [1000 + n for n in range(SAMPLES)]
    assert [len(b[0]) for b in batches] == [4, 4, 4]
    # a loader batching the stage's samples itself: workers take turns by its batches
    loose = list(DataLoader(ours(shards).decode().to_tuple('id'), batch_size=5, num_workers=workers))
    assert [int(i) for (ids,) in loose for i in ids] == [1000 + n for n in range(SAMPLES)]
    assert len(data) == 3


def test_with_epoch_per_worker(shards):
    data = ours(shards).decode().to_tuple('id').with_epoch(5)
    got = [int(i) for (i,) in DataLoader(data, batch_size=None, num_workers=2)]
    # each worker yields 5 of its turns' samples: worker 0 takes samples 0, 2, 4, ...; worker 1 the others
    assert sorted(got) == sorted([1000 + n for n in range(0, SAMPLES, 2)][:5] + [1000 + n for n in range(1, SAMPLES, 2)][:5])


PATTERNS = ['kiv://b/train-{000000..000011}.tar', 'a{1..3}{x,y}', '{a,b{1,2}}c', 'x{a..e..2}', '{10..7}',
            '{0..10..3}', 'p-{08..11}', 'plain.tar', '{x}', 'a\\{b\\}', '{-2..2}', '{a,{1..2}}', '{,x}y', 'x{}y']


@pytest.mark.parametrize('pattern', PATTERNS)
def test_brace_patterns_expand_as_webdataset_expands_them(pattern):
    assert expand_braces(pattern) == list(braceexpand.braceexpand(pattern))


@pytest.mark.parametrize('pattern', ['a{b', '{1..3}x{', 'a}b', '{a,b}}'])
def test_unbalanced_braces_are_refused(pattern):
    with pytest.raises(ValueError, match='unbalanced'):
        expand_braces(pattern)
    with pytest.raises(Exception):
        list(braceexpand.braceexpand(pattern))


def test_tar_shards_by_brace_pattern(shards):
    _, uris, info = shards
    listed = TarShards(info, uris)
    braced = TarShards(info, 'kiv://kiv-data/wds/train-{000000..%06d}.tar' % (len(uris) - 1))
    keyed = TarShards(info, 'kiv://kiv-data/', ['wds/train-{000000..%06d}.tar' % (len(uris) - 1)])
    assert braced.shards == listed.shards == keyed.shards and len(braced) == SAMPLES
    single = TarShards(info, uris[0])
    assert single.shards == listed.shards[:1]


SORTED_SHARDS, PER_SHARD, CLASSES = 8, 48, 4


@pytest.fixture
def sorted_shards(kivstore_vhosts, tmp_path):
    """8 shards of 48 samples written by ShardWriter, sorted by class (4 classes, 2 shards
    each): (local paths, TarShards)."""
    store = kivstore_vhosts
    local_dir = tmp_path / 'sorted'
    local_dir.mkdir()
    with wds.ShardWriter(str(local_dir / 'sorted-%06d.tar'), maxcount=PER_SHARD, verbose=0) as sink:
        for n in range(SORTED_SHARDS * PER_SHARD):
            c = n * CLASSES // (SORTED_SHARDS * PER_SHARD)
            sink.write({'__key__': 'c%d-%04d' % (c, n), 'cls': b'%d' % c, 'bin': bytes([n % 256]) * 40})
    local = sorted(str(p) for p in local_dir.glob('*.tar'))
    assert len(local) == SORTED_SHARDS
    info = StoreInfo(store.endpoint, cred_path=store.cred_path, config_path=store.config_path)
    uris = ['kiv://kiv-data/sorted/sorted-%06d.tar' % i for i in range(len(local))]
    for path, uri in zip(local, uris):
        upload_shard(path, uri, store=info, progress=False)
    index_shards(uris, store=info, progress=False)
    return local, TarShards(info, uris)


def classes_in_batches(keys, batch=32):
    got = [len({k[:2] for k in keys[at:at + batch]}) for at in range(0, len(keys) - batch + 1, batch)]
    return sum(got) / len(got)


def loader_keys(data, workers=2, batch=32, take=None):
    out = []
    for got in DataLoader(data, batch_size=batch, num_workers=workers, collate_fn=list,
                          multiprocessing_context='fork' if workers else None):
        out += [s['__key__'] for s in got]
        if take is not None and len(out) >= take:
            break
    return out


def test_shuffle_n_is_the_streamed_buffer_and_mixes_as_webdataset_does(sorted_shards):
    local, shards = sorted_shards
    everything = sorted(shards.sample_info(i)[1] for i in range(len(shards)))
    ours, theirs = {}, {}
    for n in (0, 16, 200):
        got = loader_keys(ShardedIterableDataset(shards, seed=1).shuffle(n))
        assert sorted(got) == everything
        ours[n] = classes_in_batches(got)
        their_keys = [s['__key__'] for s in wds.WebDataset(local, shardshuffle=SORTED_SHARDS, seed=1,
                                                            empty_check=False).shuffle(n, seed=1)]
        assert sorted(their_keys) == everything
        theirs[n] = classes_in_batches(their_keys)
    # an unshuffled dataset with shuffle(0) stays in order, as webdataset's shuffle(0) changes nothing
    assert loader_keys(ShardedIterableDataset(shards).shuffle(0)) == everything
    assert ours[0] == 1.0 < ours[16] <= ours[200]
    assert theirs[0] < theirs[16] < theirs[200]
    # a stream reads 8 walks into its buffer: a small one mixes as well as webdataset's large one
    assert ours[16] >= theirs[200] and ours[200] >= 3.9
    # the buffer is the streamed shuffle's, set on the dataset behind the stages
    piped = ShardedIterableDataset(shards, seed=1).decode().shuffle(7)
    assert piped.dataset.shuffle_buffer == 7 and piped.dataset.state_dict(samples_seen=0)['buffer'] == 7
    assert loader_keys(piped) != loader_keys(ShardedIterableDataset(shards, seed=1).decode().shuffle(8))


@pytest.mark.filterwarnings('ignore:This DataLoader will create')
def test_a_position_after_shuffle_n_resumes_exactly_and_only_with_that_n(sorted_shards):
    _, shards = sorted_shards

    def made(n):
        return ShardedIterableDataset(shards, seed=4).shuffle(n)

    full = loader_keys(made(40))
    first = made(40)
    assert loader_keys(first, take=96)[:96] == full[:96]
    state = pickle.loads(pickle.dumps(first.state_dict(samples_seen=96)))
    again = made(40)
    again.load_state_dict(state)
    assert loader_keys(again, workers=4) == full[96:]
    # another buffer gives another order: its position is refused, not resumed elsewhere
    assert loader_keys(made(41)) != full
    with pytest.raises(ValueError, match='shuffle setting'):
        made(41).load_state_dict(state)
    # the buffer changed under a loaded position or a pass that began is refused too
    with pytest.raises(ValueError, match='before'):
        again.shuffle(41)
    with pytest.raises(ValueError, match='before'):
        first.shuffle(41)


@pytest.mark.parametrize('make, match', [
    (lambda s: ShardedIterableDataset(s, shuffle='mix').shuffle(10), 'mix'),
    (lambda s: ShardedIterableDataset(s).batched(4).shuffle(10), 'batched'),
    (lambda s: ShardedIterableDataset(s).shuffle(-1), '0 or more'),
])
def test_shuffle_n_refuses_what_it_cannot_mean(sorted_shards, make, match):
    with pytest.raises(ValueError, match=match):
        make(sorted_shards[1])


MAP_STYLE = [
    ('map_dict', lambda d: d.decode().map_dict(cls=double, txt=str.upper).to_tuple('cls', 'txt', 'json', 'id')),
    ('map_dict, raw members', lambda d: d.map_dict(cls=double, txt=bytes.upper)),
    ('rename', lambda d: d.rename(label='cls', text='txt;bin')),
    ('rename, keep=False', lambda d: d.rename(keep=False, label='cls', text='txt')),
]


@pytest.mark.parametrize('name, chain', MAP_STYLE, ids=[s[0] for s in MAP_STYLE])
def test_map_style_stages_give_what_webdataset_gives(shards, name, chain):
    _, uris, info = shards
    data = chain(TarShards(info, uris))
    want = [members(s) if isinstance(s, dict) else s for s in chain(theirs(shards))]
    by_index = [data[i] for i in range(len(data))]
    # a DataLoader's batches read through __getitems__
    batched = [s for batch in DataLoader(data, batch_size=5, collate_fn=list) for s in batch]
    for mine in (by_index, batched):
        mine = [members(s) if isinstance(s, dict) else s for s in mine]
        assert len(mine) == len(want) == SAMPLES
        for a, b in zip(mine, want):
            assert same(a, b), (a, b)


@pytest.mark.parametrize('chain', [lambda d: d.map_dict(nope=double), lambda d: d.rename(x='nope')])
def test_a_map_style_sample_without_the_member_raises_naming_it(shards, chain):
    _, uris, info = shards
    data = chain(TarShards(info, uris))
    with pytest.raises(MissingMemberError) as got:
        data[1]
    assert isinstance(got.value, ValueError) and isinstance(got.value, KeyError)
    assert "'s001'" in str(got.value) and uris[0] in str(got.value) and 'nope' in str(got.value)

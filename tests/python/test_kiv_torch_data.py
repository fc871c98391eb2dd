"""kiv_torch datasets against the local store, through real DataLoader workers (fork and
spawn) and real gloo process groups: the store description, map-style batches, the sharded
iterable dataset's coverage, order and resume, and tar samples."""

import hashlib
import io
import json
import os
import pickle
import subprocess
import sys
import tarfile
import tempfile

import pytest

import kiv_connector as kc
from kiv_torch import StoreInfo

torch = pytest.importorskip('torch')
from kiv_torch import ObjectMapDataset, ShardedIterableDataset, TarShards  # noqa: E402

B = 'kiv-test'
# 3 workers on a 2-core machine are the point of the tests, not a mistake
pytestmark = [pytest.mark.filterwarnings('ignore:This DataLoader will create'),
              # torchdata's loader calls a torch function that torch now calls deprecated
              pytest.mark.filterwarnings("ignore:'set_vital' is deprecated")]


def spec_of(store, **config):
    return StoreInfo(store.endpoint, cred_path=store.cred_path, config_path=store.write_config(), config=config or None)


def test_store_spec_opens_once_per_process_and_travels_by_pickle(kivstore_vhosts, tmp_path, monkeypatch):
    store = kivstore_vhosts
    store.client().put('store_info/a', b'alpha')
    store_info = spec_of(store, datasetConfig={'prefetchConcurrency': 3})
    scratch = tmp_path / 'scratch'
    scratch.mkdir()
    monkeypatch.setattr(tempfile, 'tempdir', str(scratch))
    ds = store_info.open()
    # the private configuration copy is gone once the dataset is made
    assert os.listdir(scratch) == []
    assert store_info.open() is ds and store_info.open(1, 2) is not ds
    assert ds.open_ro(B, 'store_info/a').read() == b'alpha'
    doc = store_info.merged_config()
    # the caller's keys lie over the file's; the interpreter-lock key is on by default
    assert doc['datasetConfig'] == {'releaseGil': True, 'prefetchConcurrency': 3}
    assert doc['logPath'] == str(store.base / 'log') + '/'
    assert StoreInfo('e', config={'datasetConfig': {'releaseGil': False}}).merged_config()['datasetConfig'] == \
        {'releaseGil': False}

    back = pickle.loads(pickle.dumps(store_info))
    assert back == store_info and hash(back) == hash(store_info) and back.open() is not ds
    assert back.open().open_ro(B, 'store_info/a').read() == b'alpha'

    # a forked child opens its own; the parent's stays usable
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            ok = store_info.open() is not ds and store_info.open().open_ro(B, 'store_info/a').read() == b'alpha'
            os.write(w, b'1' if ok else b'0')
        finally:
            os._exit(0)
    os.waitpid(pid, 0)
    assert os.read(r, 1) == b'1'
    assert store_info.open() is ds and ds.open_ro(B, 'store_info/a').read() == b'alpha'


@pytest.mark.parametrize('raw, match', [
    ('{not json', 'cannot read configuration file'),
    ('[1, 2]', 'does not hold a JSON object'),
    ('{"datasetConfig": 5}', 'datasetConfig is not an object'),
])
def test_store_spec_refuses_a_bad_configuration_file(tmp_path, raw, match):
    p = tmp_path / 'c.json'
    p.write_text(raw)
    with pytest.raises(ValueError, match=match):
        StoreInfo('http://e:1', config_path=str(p)).open()


# -- fixtures of data ------------------------------------------------------------------

def put_objects(store, prefix, count):
    """count objects prefix + o%04d, each holding its own key and filler; {key: bytes}."""
    c = store.client()
    out = {}
    for i in range(count):
        key = '%so%04d' % (prefix, i)
        body = key.encode() + b':' + bytes([i % 251]) * (50 + 13 * i)
        assert c.put(key, body).status == 200
        out[key] = body
    return out


def tar_bytes(members):
    """A GNU tar of (name, bytes) in the order given, as tarfile writes it."""
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode='w', format=tarfile.GNU_FORMAT) as t:
        for name, data in members:
            info = tarfile.TarInfo(name)
            info.size = len(data)
            t.addfile(info, io.BytesIO(data))
    return buf.getvalue()


def put_shard(store, key, members):
    """Stores the tar and an index generated from the stored archive; returns the tar key."""
    store.client().put(key, tar_bytes(members))
    ds = kc.new_kiv_dataset(store.endpoint, cred_path=store.cred_path, config_path=store.write_config())
    assert ds.gen_tar_archive('kiv://%s/%s' % (B, key), 'kiv://%s/%s' % (B, key[:-4] + '.idx'), '', True) == 0
    return key


def samples_by_tarfile(data, url):
    """webdataset's grouping, over what tarfile reads: consecutive members sharing the name up
    to the first dot of the last component form one sample."""
    out = []
    with tarfile.open(fileobj=io.BytesIO(data)) as t:
        for m in t:
            if not m.isreg():
                continue
            head, _, last = m.name.rpartition('/')
            if '.' not in last or last.startswith('.'):
                continue
            stem, ext = last.split('.', 1)
            key = (head + '/' if head else '') + stem
            if not out or out[-1]['__key__'] != key:
                out.append({'__key__': key, '__url__': url})
            out[-1][ext.lower()] = t.extractfile(m).read()
    return out


def image_shards(store, prefix, shards, per_shard):
    """shards of per_shard samples "s<shard>_<n>" with a .jpg and a .cls member each; the
    tar keys and {sample key: (jpg, cls)}."""
    keys, want = [], {}
    for s in range(shards):
        members = []
        for n in range(per_shard):
            key = 's%d_%03d' % (s, n)
            jpg, cls = os.urandom(200 + 37 * n), b'%d' % (n % 10)
            members += [(key + '.jpg', jpg), (key + '.cls', cls)]
            want[key] = (jpg, cls)
        keys.append(put_shard(store, '%sshard-%d.tar' % (prefix, s), members))
    return keys, want


# -- map-style datasets ----------------------------------------------------------------

def test_map_dataset_batches_keep_order_and_raise_on_failures(kivstore_vhosts):
    store = kivstore_vhosts
    objs = put_objects(store, 'map/', 30)
    keys = sorted(objs)
    # the first objects answer late, so that later loads finish first
    for k in keys[:3]:
        store.add_rule(op='GetObject', key=k, delay_ms=300, count=5)
    store_info = spec_of(store, datasetConfig={'prefetchConcurrency': 8})
    listed = ObjectMapDataset(store_info, B, prefix='map/')
    assert listed.keys == keys and len(listed) == 30
    assert listed[7] == (keys[7], objs[keys[7]])
    batch = [0, 29, 1, 2, 15, 1]
    assert listed.__getitems__(batch) == [(keys[i], objs[keys[i]]) for i in batch]

    sized = ObjectMapDataset(store_info, B, keys=keys[::-1], transform=lambda k, d: (k, len(d)))
    assert sized.__getitems__(range(30)) == [(k, len(objs[k])) for k in keys[::-1]]
    assert sized[0] == (keys[-1], len(objs[keys[-1]]))

    missing = ObjectMapDataset(store_info, B, keys=[keys[0], 'map/none', keys[1]])
    for read in (lambda: missing[1], lambda: missing.__getitems__([0, 1, 2])):
        with pytest.raises(RuntimeError, match='kiv://kiv-test/map/none'):
            read()
    with pytest.raises(ValueError):
        ObjectMapDataset(store_info, B)
    with pytest.raises(ValueError):
        ObjectMapDataset(store_info, B, prefix='map/', keys=keys)


def test_objects_rewritten_after_the_listing_read_as_they_are_now(kivstore_vhosts):
    store = kivstore_vhosts
    c = store.client()
    for key in ('chg/grown', 'chg/shrunk', 'chg/same'):
        c.put(key, b'listed:' + key.encode() * 10)
    ds = ObjectMapDataset(spec_of(store), B, prefix='chg/')
    now = {'chg/grown': b'grown since the listing ' * 40, 'chg/shrunk': b'short', 'chg/same': None}
    for key, body in now.items():
        if body is not None:
            c.put(key, body)
    want = [(k, c.get(k).body) for k in ds.keys]
    # one object alone and a batch agree on the bytes: the object's current ones
    assert [ds[i] for i in range(3)] == want
    assert ds.__getitems__([0, 1, 2]) == want


def test_zero_byte_objects_are_samples_of_a_prefix(kivstore_vhosts):
    store = kivstore_vhosts
    c = store.client()
    want = {}
    for n in range(3):
        want['zero/%d.jpg' % n] = b'image %d' % n
        want['zero/%d.txt' % n] = b'' if n == 1 else b'caption %d' % n
    for key, body in want.items():
        c.put(key, body)
    ds = ObjectMapDataset(spec_of(store), 'kiv://kiv-test/zero/')
    assert ds.keys == sorted(want)
    pairs = sorted(want.items())
    assert [ds[i] for i in range(6)] == pairs
    assert ds.__getitems__([3, 0, 5, 1, 2, 4]) == [pairs[i] for i in (3, 0, 5, 1, 2, 4)]
    # a prefix of nothing but empty objects is no empty dataset
    c.put('zero-only/a', b'')
    assert ObjectMapDataset(spec_of(store), B, prefix='zero-only/').__getitems__([0]) == [('zero-only/a', b'')]


def gets_in_flight(store, read, delay_ms=600):
    """Every answer waits delay_ms: the GETs the store sees before the first answer are those
    in flight at once."""
    store.reset_counters()
    store.settings(first_byte_delay_ms=delay_ms)
    try:
        out = read()
    finally:
        store.settings(first_byte_delay_ms=0)
    times = [r['time'] for r in store.requests() if r['op'] == 'GetObject']
    return out, sum(t < times[0] + delay_ms / 1000 * 0.8 for t in times)


@pytest.mark.parametrize('config, listed, in_flight', [
    # the configuration leaves the concurrency to kiv_torch: the whole batch at once
    ({}, True, 40),
    # a concurrency the user set is never passed
    ({'prefetchConcurrency': 6}, True, 6),
    ({'prefetchConcurrency': 30}, True, 30),
    # sizes unknown: the pool's 24 buffers, half of them until an object has loaded
    ({}, False, 12),
])
def test_a_batch_loads_in_one_round(kivstore_vhosts, config, listed, in_flight):
    store = kivstore_vhosts
    objs = put_objects(store, 'round/', 40)
    keys = sorted(objs)
    store_info = spec_of(store, datasetConfig=config) if config else spec_of(store)
    ds = (ObjectMapDataset(store_info, B, prefix='round/') if listed else
          ObjectMapDataset(store_info, B, keys=keys))
    got, seen = gets_in_flight(store, lambda: ds.__getitems__(range(40)))
    assert got == [(k, objs[k]) for k in keys]
    assert seen == in_flight


@pytest.mark.parametrize('start', ['fork', 'spawn'])
def test_map_dataset_batches_through_dataloader_workers(object_store, start):
    store = object_store
    objs = put_objects(store, 'dl/', 24)
    keys = sorted(objs)
    ds = ObjectMapDataset(spec_of(store), B, prefix='dl/', transform=key_and_digest)
    if start == 'fork':
        ds.store.open()  # the parent's dataset exists before the fork: the workers open their own
    loader = torch.utils.data.DataLoader(ds, batch_size=5, num_workers=2, multiprocessing_context=start,
                                         collate_fn=list)
    got = [s for batch in loader for s in batch]
    assert got == [key_and_digest(k, objs[k]) for k in keys]


def key_and_digest(key, data):
    return key, hashlib.sha256(data).hexdigest()


def test_tar_samples_equal_what_tarfile_reads(object_store):
    store = object_store
    big = os.urandom((16 << 20) + 1000)  # more than one prefetch buffer
    members = [
        ('a/x.jpg', b'jpg-x'), ('a/x.cls', b'1'), ('a/x.seg.png', b'segx'),
        ('README', b'no extension: left out'),
        ('.hidden', b'left out'),
        ('a/y.JPG', b'jpg-y'), ('a/y.cls', b'2'),
        ('z.bin', big), ('z.txt', b'big one'),
        ('n' * 120 + '/w.cls', b'long name'),
        ('a/x.txt', b'same key again, not adjacent: a sample of its own'),
    ] + [('s%03d.cls' % i, b'%d' % i) for i in range(200)]  # enough for one walk over adjacent samples
    data = tar_bytes(members)
    put_shard(store, 'tars/t.tar', members)
    put_shard(store, 'tars/plain.tar', [('README', b'a member, but no sample')])
    want = samples_by_tarfile(data, '%s://%s/tars/t.tar' % ('s3' if store.s3 else 'kiv', B))
    assert [s['__key__'] for s in want[:6]] == ['a/x', 'a/y', 'z', 'n' * 120 + '/w', 'a/x', 's000']

    shards = TarShards(spec_of(store), B, ['tars/t.tar', ('tars/plain.tar', 'tars/plain.idx')])
    assert len(shards) == len(want) and shards.blocks() == [(0, len(want))]
    assert [shards[i] for i in range(len(want))] == want
    # adjacent samples come from one walk over their members, which goes on past the big one
    # (read on its own), or for a short run from a walk on the calling thread; scattered ones
    # member by member
    n = len(want)
    for order in (list(range(n)), list(range(1, 40)), [i for i in range(n) if i % 3 != 2],
                  list(range(n))[::-1] + [3, 0, 2], [5, 6, 6, 7, 1, 2]):
        assert shards.__getitems__(order) == [want[i] for i in order]
    it = ShardedIterableDataset(shards, shuffle=True, seed=3)
    assert sorted(list(it), key=lambda s: want.index(s)) == want

    with_cls = TarShards(spec_of(store), B, ['tars/t.tar'], transform=lambda s: s.get('cls'))
    assert with_cls.__getitems__([0, 1, 2]) == [b'1', b'2', None]


def test_tar_shards_that_cannot_serve_are_errors(kivstore_vhosts):
    store = kivstore_vhosts
    store_info = spec_of(store)
    put_shard(store, 'bad/dup.tar', [('x.cls', b'1'), ('x.cls', b'2')])
    with pytest.raises(ValueError, match="extension 'cls' twice"):
        TarShards(store_info, B, ['bad/dup.tar'])
    with pytest.raises(RuntimeError, match='kiv://kiv-test/bad/none'):
        TarShards(store_info, B, ['bad/none.tar'])
    put_shard(store, 'bad/plain.tar', [('README', b'a member, but no sample')])
    with pytest.raises(ValueError, match='hold no samples'):
        TarShards(store_info, B, ['bad/plain.tar'])
    assert len(TarShards(store_info, 'kiv://kiv-test/bad/', ['plain.tar'], allow_empty=True)) == 0
    # the shard replaced under a layout read earlier: a read names the mismatch
    put_shard(store, 'bad/swap.tar', [('a.cls', b'1'), ('b.cls', b'2')])
    shards = TarShards(store_info, B, ['bad/swap.tar'])
    put_shard(store, 'bad/swap.tar', [('b.cls', b'2'), ('a.cls', b'1')])
    fresh = TarShards(StoreInfo(store.endpoint, cred_path=store.cred_path, config_path=store.write_config()),
                      B, ['bad/swap.tar'])
    assert [s['__key__'] for s in fresh.__getitems__([0, 1])] == ['b', 'a']
    shards.store = fresh.store  # an archive cache that sees the new shard
    with pytest.raises(RuntimeError, match='member 0 is'):
        shards.__getitems__([0])



def test_a_layout_taken_from_the_member_count(kivstore_vhosts):
    store = kivstore_vhosts
    store_info = spec_of(store)
    keys, want = image_shards(store, 'fixed/', 2, 70)
    walked = TarShards(store_info, B, keys)
    fixed = TarShards(store_info, B, keys, members_per_sample=2)
    assert len(fixed) == len(walked) == 140 and fixed.blocks() == walked.blocks()
    # adjacent samples (one walk over their members) and scattered ones
    for order in (range(140), [139, 0, 70, 70, 5]):
        assert fixed.__getitems__(order) == walked.__getitems__(order)
    assert [fixed[i] for i in (0, 71)] == [walked[0], walked[71]]
    assert sorted(s['__key__'] for s in ShardedIterableDataset(fixed, shuffle=True)) == sorted(want)

    put_shard(store, 'fixed/odd.tar', [('a.jpg', b'1'), ('a.cls', b'2'), ('b.jpg', b'3')])
    put_shard(store, 'fixed/mixed.tar', [('a.jpg', b'1'), ('b.cls', b'2')])
    mixed = TarShards(store_info, B, ['fixed/mixed.tar'], members_per_sample=2)
    for read in (lambda: mixed[0], lambda: mixed.__getitems__([0])):
        with pytest.raises(ValueError, match="is not of sample 'a'"):
            read()
    head = store.client().get('fixed/odd.idx').body
    cases = [
        (b'x' * 600, ValueError, 'is not a tar index'),
        (head[:28] + (1 << 40).to_bytes(8, 'little') + head[36:], ValueError, 'claims 1099511627775 members'),
        # a count the header's checksum no longer covers: the connector refuses the index
        (head[:28] + (5).to_bytes(8, 'little') + head[36:], RuntimeError, 'cannot open tar shard'),
    ]
    for image, error, match in cases:
        store.client().put('fixed/h.idx', image)
        with pytest.raises(error, match=match):
            TarShards(StoreInfo(store.endpoint, cred_path=store.cred_path, config_path=store.write_config()),
                      B, [('fixed/odd.tar', 'fixed/h.idx')], members_per_sample=2)
    with pytest.raises(ValueError, match='3 members do not make samples of 2'):
        TarShards(store_info, B, ['fixed/odd.tar'], members_per_sample=2)

def test_saved_layouts_replace_the_walk(kivstore_vhosts, caplog):
    store = kivstore_vhosts
    keys, want = image_shards(store, 'saved/', 2, 40)
    walked = TarShards(spec_of(store), B, keys)
    assert walked.save_layouts() == ['saved/shard-0.layout', 'saved/shard-1.layout']

    def fresh(**kw):
        # a store description of its own: no archive or listing cached from before
        return TarShards(StoreInfo(store.endpoint, cred_path=store.cred_path, config_path=store.write_config()),
                         B, keys, **kw)

    saved = fresh()
    assert len(saved) == 80 and saved.blocks() == walked.blocks()
    for order in (range(80), [79, 0, 41, 41, 3]):
        assert saved.__getitems__(order) == walked.__getitems__(order)

    c = store.client()
    doc = json.loads(c.get('saved/shard-0.layout').body)
    # a layout that names other members than the shard holds: believed when read, caught when
    # the members are
    swapped = dict(doc, keys=[doc['keys'][1], doc['keys'][0]] + doc['keys'][2:])
    c.put('saved/shard-0.layout', json.dumps(swapped).encode())
    with pytest.raises(RuntimeError, match="member 0 is 's0_000.jpg' now, not the s0_001.jpg"):
        fresh()[0]
    assert fresh(saved_layouts=False)[0] == walked[0]

    # the shard written anew (another index): the saved layout is passed over for a walk
    c.put('saved/shard-0.layout', json.dumps(doc).encode())
    put_shard(store, keys[0], [('s0_000.jpg', b'j'), ('s0_000.cls', b'c'), ('new.cls', b'n')])
    caplog.clear()
    with caplog.at_level('WARNING', logger='kiv_torch'):
        assert [s['__key__'] for s in fresh().__getitems__(range(3))] == ['s0_000', 'new', 's1_000']
    assert any('saved for another index' in r.getMessage() for r in caplog.records)
    put_shard(store, keys[0], [(k + '.' + e, d) for k in sorted(want) if k.startswith('s0_')
                               for e, d in zip(('jpg', 'cls'), want[k])])

    def variant(**over):
        return json.dumps(dict(doc, **over)).encode()
    one = dict(keys=[doc['keys'][0]], sizes=[2])
    cases = [
        (b'{not json', 'is not a saved layout'),
        (b'', 'is not a saved layout'),
        (variant(format='other'), 'not a saved layout of this version'),
        (variant(keys={'a': 1}), 'no sample lists'),
        (variant(**one, extensions=['jpg'], members_of_samples=[0]), 'do not agree'),
        (variant(keys=['s'], sizes=[0], extensions=[], members_of_samples=[]), 'do not agree'),
        (variant(keys=['s'], sizes=[True], extensions=['jpg'], members_of_samples=[0]), 'do not agree'),
        (variant(**one, extensions=['jpg', 'cls'], members_of_samples=[0, 80]), 'out of order or past the 80'),
        (variant(**one, extensions=['jpg', 'cls'], members_of_samples=[3, 2]), 'out of order'),
        (variant(**one, extensions=['jpg', 'cls'], members_of_samples=[-1, 0]), 'out of order'),
        (variant(**one, extensions=['jpg', 'cls'], members_of_samples=[0, True]), 'out of order'),
        (variant(**one, extensions=['jpg', 'jpg'], members_of_samples=[0, 1]), 'are not extensions'),
        (variant(**one, extensions=['JPG', 'cls'], members_of_samples=[0, 1]), 'are not extensions'),
        (variant(**one, extensions=['a/b', 'cls'], members_of_samples=[0, 1]), 'are not extensions'),
        (variant(**one, extensions=[7, 'cls'], members_of_samples=[0, 1]), 'are not extensions'),
        (variant(keys=['a.b'], sizes=[2], extensions=['jpg', 'cls'], members_of_samples=[0, 1]),
         "'a.b' is not a key"),
        (variant(keys=[None], sizes=[2], extensions=['jpg', 'cls'], members_of_samples=[0, 1]), 'is not a key'),
        (b' ' * (70000 + 8192 * 80), 'too large'),
    ]
    for image, match in cases:
        c.put('saved/shard-0.layout', image)
        with pytest.raises(ValueError, match=match):
            fresh()
    with pytest.raises(ValueError, match='no sample keys to save'):
        TarShards(spec_of(store), B, keys, members_per_sample=2).save_layouts()


# -- the iterable dataset: coverage across ranks and workers ------------------------------

RANK_SCRIPT = r'''
import json, sys
import torch, torch.distributed as dist
from kiv_torch import StoreInfo, ObjectMapDataset, ShardedIterableDataset, TarShards
args = json.loads(sys.argv[1])
rank = int(sys.argv[2])
dist.init_process_group('gloo', init_method='tcp://127.0.0.1:%d' % args['port'], rank=rank, world_size=2)
store_info = StoreInfo(args['endpoint'], cred_path=args['cred'], config_path=args['config'])
out = {}
# spawned workers unpickle the dataset: no transforms defined here
sources = {'tar': (TarShards(store_info, 'kiv-test', args['shards']), 'drop', lambda s: s['__key__'])}
if args['objects']:
    sources['objects'] = (ObjectMapDataset(store_info, 'kiv-test', prefix='odd/'), 'pad', lambda s: s[0])
for name, (source, equal, key_of) in sources.items():
    ds = ShardedIterableDataset(source, shuffle=True, seed=11, batch_size=4, equal=equal)
    ds.set_epoch(2)
    loader = torch.utils.data.DataLoader(ds, batch_size=4, num_workers=3, collate_fn=list,
                                         multiprocessing_context=args['start'])
    got = [key_of(s) for batch in loader for s in batch]
    counts = [None, None]
    dist.all_gather_object(counts, len(got))
    out[name] = {'got': got, 'counts': counts, 'len': len(ds), 'rank': ds.rank_and_world()}
dist.destroy_process_group()
print(json.dumps(out))
'''


def free_port():
    import socket
    with socket.socket() as s:
        s.bind(('127.0.0.1', 0))
        return s.getsockname()[1]


@pytest.mark.parametrize('start', ['fork', 'spawn'])
def test_two_ranks_of_three_workers_see_every_sample_once(kivstore_vhosts, start):
    store = kivstore_vhosts
    shard_keys, want = image_shards(store, 'dist/', 3, 14)  # 42 samples: 21 per rank
    objs = put_objects(store, 'odd/', 25)                   # 13 per rank, one repeated
    # spawned workers start slowly: the second source only with fork
    args = {'port': free_port(), 'endpoint': store.endpoint, 'cred': store.cred_path,
            'config': store.write_config(), 'shards': shard_keys, 'start': start, 'objects': start == 'fork'}
    procs = [subprocess.Popen([sys.executable, '-c', RANK_SCRIPT, json.dumps(args), str(r)],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) for r in range(2)]
    outs = []
    for p in procs:
        stdout, stderr = p.communicate(timeout=240)
        assert p.returncode == 0, stderr[-3000:]
        outs.append(json.loads(stdout.strip().splitlines()[-1]))
    assert [o['tar']['rank'] for o in outs] == [[0, 2], [1, 2]]

    tar = [o['tar']['got'] for o in outs]
    assert sorted(tar[0] + tar[1]) == sorted(want)
    assert outs[0]['tar']['counts'] == [21, 21] and [o['tar']['len'] for o in outs] == [21, 21]

    if start != 'fork':
        return
    obj = [o['objects']['got'] for o in outs]
    assert set(obj[0] + obj[1]) == set(objs) and len(obj[0] + obj[1]) == 26
    assert outs[0]['objects']['counts'] == [13, 13] and [o['objects']['len'] for o in outs] == [13, 13]


# -- the iterable dataset: order and resume ----------------------------------------------

def keys_through_loader(ds, workers, start='fork', take=None, batch_size=4):
    loader = torch.utils.data.DataLoader(ds, batch_size=batch_size, num_workers=workers, collate_fn=list,
                                         multiprocessing_context=start if workers else None)
    out = []
    for batch in loader:
        out += [s[0] if isinstance(s, tuple) else s['__key__'] for s in batch]
        if take is not None and len(out) >= take:
            break
    return out


def test_one_seed_one_order_whatever_the_workers(kivstore_vhosts):
    store = kivstore_vhosts
    objs = put_objects(store, 'ord/', 40)
    source = ObjectMapDataset(spec_of(store), B, prefix='ord/', block_size=8)

    def run(seed, workers, epoch=0, window=None, shuffle=True):
        ds = ShardedIterableDataset(source, shuffle=shuffle, seed=seed, batch_size=4, shuffle_window=window)
        ds.set_epoch(epoch)
        return keys_through_loader(ds, workers)

    first = run(5, 3)
    assert sorted(first) == sorted(objs) and first != sorted(objs)
    # the loader hands out the epoch's order itself, under any number of workers
    assert run(5, 3) == first and run(5, 2) == first and run(5, 0) == first
    assert run(6, 3) != first and run(5, 3, epoch=1) != first
    # the block shuffle permutes blocks of 8 whole; a window of 2 shuffles only inside pairs of
    # a block
    narrow = run(5, 0, window=2, shuffle='blocks')
    keys = sorted(objs)
    for at in range(0, 40, 2):
        assert sorted(narrow[at:at + 2]) in [keys[b:b + 2] for b in range(0, 40, 2)]
    unshuffled = ShardedIterableDataset(source, batch_size=4)
    assert keys_through_loader(unshuffled, 3) == keys


@pytest.mark.parametrize('start', ['fork', 'spawn'])
def test_resume_with_another_number_of_workers_yields_the_rest(kivstore_vhosts, start):
    store = kivstore_vhosts
    shard_keys, want = image_shards(store, 'res/', 2, 15)
    store_info = spec_of(store)

    def dataset():
        return ShardedIterableDataset(TarShards(store_info, B, shard_keys), shuffle='mix', seed=4, batch_size=3)

    full = keys_through_loader(dataset(), 0, batch_size=3)
    assert sorted(full) == sorted(want)
    first = dataset()
    seen = keys_through_loader(first, 3, start, take=9, batch_size=3)
    state = first.state_dict(samples_seen=len(seen))
    assert state['consumed'] == 9
    again = dataset()
    again.load_state_dict(pickle.loads(pickle.dumps(state)))
    assert len(again) == 30 - 9
    rest = keys_through_loader(again, 2, start, batch_size=3)
    assert seen + rest == full
    # the position holds for passes of its epoch, in the process or in workers alike
    assert keys_through_loader(again, 0, batch_size=3) == rest
    again.set_epoch(1)
    nxt = keys_through_loader(again, 2, start, batch_size=3)
    assert sorted(nxt) == sorted(want) and nxt != full


@pytest.mark.parametrize('start', ['fork', 'spawn'])
def test_persistent_workers_follow_the_epoch_and_a_loaded_position(kivstore_vhosts, start):
    store = kivstore_vhosts
    put_objects(store, 'pw/', 24)
    source = ObjectMapDataset(spec_of(store), B, prefix='pw/', block_size=4)
    ds = ShardedIterableDataset(source, shuffle=True, seed=2)

    def order(epoch, skip=0):
        return [source.keys[i] for i in ds.epoch_order(epoch)[skip:]]

    # persistent workers keep the dataset they were started with, for the loader's whole life
    loader = torch.utils.data.DataLoader(ds, batch_size=4, num_workers=2, persistent_workers=True,
                                         collate_fn=list, multiprocessing_context=start)

    def keys():
        return [s[0] for batch in loader for s in batch]

    for epoch in (0, 1):
        ds.set_epoch(epoch)
        assert keys() == order(epoch)
    # a position taken elsewhere and loaded here reaches the workers; its epoch's next pass
    # goes on from it, the next epoch is whole
    other = ShardedIterableDataset(source, shuffle=True, seed=2)
    other.set_epoch(2)
    ds.load_state_dict(other.state_dict(samples_seen=10))
    assert keys() == order(2, 10)
    with pytest.raises(ValueError, match='iterated by DataLoader workers'):
        ds.state_dict()
    ds.set_epoch(3)
    assert keys() == order(3)


@pytest.mark.parametrize('world', [1, 2])
def test_two_checkpoints_with_a_resume_between_them_see_every_sample_once(kivstore_vhosts, world):
    store = kivstore_vhosts
    objs = put_objects(store, 'ck/', 28)
    source = ObjectMapDataset(spec_of(store), B, prefix='ck/', block_size=5)

    def ranks(state=None):
        out = [ShardedIterableDataset(source, shuffle=True, seed=3, rank=r, world_size=world) for r in range(world)]
        for ds in out:
            ds.set_epoch(1)
            if state is not None:
                ds.load_state_dict(pickle.loads(pickle.dumps(state)))
        return out

    def batches(ds):
        loader = torch.utils.data.DataLoader(ds, batch_size=2, num_workers=2, collate_fn=list)
        for batch in loader:
            yield [k for k, _ in batch]

    seen = []
    # run 1: two batches of 2 per rank, a checkpoint, one more batch lost to the stop
    states = []
    for ds in ranks():
        it, n = batches(ds), 0
        for _ in range(2):
            b = next(it)
            seen += b
            n += len(b)
        states.append(ds.state_dict(samples_seen=n))
        next(it)
    assert all(st == states[0] for st in states) and states[0]['samples_seen'] == 4
    # run 2: resumed, the count goes on from the checkpoint's; two batches and a checkpoint
    states2 = []
    for ds in ranks(states[0]):
        it, n = batches(ds), states[0]['samples_seen']
        with pytest.raises(ValueError, match="counts this rank's samples from the epoch's start"):
            ds.state_dict(samples_seen=2)
        for _ in range(2):
            b = next(it)
            seen += b
            n += len(b)
        states2.append(ds.state_dict(samples_seen=n))
        next(it)
    assert states2[0]['samples_seen'] == 8 and states2[0]['consumed'] == 8 * world
    # run 3: resumed again, to the epoch's end
    for ds in ranks(states2[0]):
        for b in batches(ds):
            seen += b
    assert sorted(seen) == sorted(objs)


def test_the_loader_batch_size_sets_the_workers_turns(kivstore_vhosts):
    store = kivstore_vhosts
    put_objects(store, 'lb/', 30)
    source = ObjectMapDataset(spec_of(store), B, prefix='lb/', block_size=6)

    def dataset(**kw):
        return ShardedIterableDataset(source, shuffle=True, seed=5, **kw)

    full = keys_through_loader(dataset(), 0)
    # no batch_size given: each worker learns its loader's; resuming after 12 samples of
    # batches of 4 from 2 workers yields exactly the rest
    first = dataset()
    seen = keys_through_loader(first, 2, take=12)
    assert seen == full[:12]
    again = dataset()
    again.load_state_dict(first.state_dict(samples_seen=12))
    assert keys_through_loader(again, 3, batch_size=5) == full[12:]
    # a batch_size that is not the loader's
    with pytest.raises(ValueError, match="the dataset's batch_size is 3 but its DataLoader's is 4"):
        keys_through_loader(dataset(batch_size=3), 2)
    # a loader without batching (batch_size=None) hands out one sample at a time
    loader = torch.utils.data.DataLoader(dataset(), batch_size=None, num_workers=2)
    assert [k for k, _ in loader] == full


# (start, workers before, after, shuffle): the streamed shuffle (True) keeps its order under
# worker counts dividing its 4 streams; "mix" under any
@pytest.mark.parametrize('start, before, after, shuffle', [
    ('fork', 3, 3, 'mix'),   # the loader's own state, loaded back twice
    ('fork', 3, 2, 'mix'),   # through the dataset's position: another number of workers
    ('fork', 0, 2, True),
    ('fork', 2, 0, True),
    ('spawn', 2, 3, 'mix'),
    ('fork', 2, 2, True),
    ('fork', 4, 2, True),
])
def test_stateful_dataloader_resumes_with_the_rest(kivstore_vhosts, start, before, after, shuffle):
    sdl = pytest.importorskip('torchdata.stateful_dataloader')
    store = kivstore_vhosts
    shard_keys, want = image_shards(store, 'sdl/', 2, 15)
    store_info = spec_of(store)

    def dataset():
        return ShardedIterableDataset(TarShards(store_info, B, shard_keys), shuffle=shuffle, seed=7, batch_size=3)

    def loader(ds, workers):
        return sdl.StatefulDataLoader(ds, batch_size=3, num_workers=workers, collate_fn=list,
                                      multiprocessing_context=start if workers else None)

    def keys(batches, count=None):
        out = []
        for batch in batches:
            out += [s['__key__'] for s in batch]
            if count is not None and len(out) >= count:
                break
        return out

    full = keys_through_loader(dataset(), 0, batch_size=3)
    first = loader(dataset(), before)
    seen = keys(first, 12)
    state = pickle.loads(pickle.dumps(first.state_dict()))
    del first
    if before == after:
        again = loader(dataset(), after)
        again.load_state_dict(state)
        # one batch more: the workers that have not yielded since the load still hold the loaded position
        seen += keys(again, 3)
        state = pickle.loads(pickle.dumps(again.state_dict()))
        del again
        last = loader(dataset(), after)
        last.load_state_dict(state)
    else:
        ds = dataset()
        ds.load_state_dict(ds.state_from_loader(state))
        last = loader(ds, after)
    rest = keys(last)
    assert seen + rest == full and sorted(full) == sorted(want)


def test_resume_under_another_number_of_ranks(kivstore_vhosts):
    store = kivstore_vhosts
    objs = put_objects(store, 'rk/', 23)
    source = ObjectMapDataset(spec_of(store), B, prefix='rk/', block_size=5)

    def rank(r, world, equal='drop'):
        return ShardedIterableDataset(source, shuffle=True, seed=9, equal=equal, rank=r, world_size=world)

    order = rank(0, 1).epoch_order()
    # 2 ranks take 4 samples each: the first 8 of the order
    took = [rank(r, 2).rank_positions()[:4] for r in range(2)]
    assert sorted(took[0] + took[1]) == sorted(order[:8])
    state = rank(0, 2).state_dict(samples_seen=4)
    for equal, per_rank in (('drop', 5), ('pad', 5)):
        ranks = [rank(r, 3, equal) for r in range(3)]
        for ds in ranks:
            ds.load_state_dict(state)
        rest = [list(ds) for ds in ranks]
        assert [len(x) for x in rest] == [per_rank] * 3 == [len(ds) for ds in ranks]
        got = sorted(k for x in rest for k, _ in x)
        left = sorted(source.keys[i] for i in order[8:])
        # 15 left over 3 ranks: nothing dropped or padded
        assert got == left
    # 16 left over 3 ranks: drop leaves one out, pad repeats two
    state = rank(0, 1).state_dict(samples_seen=7)
    for equal, per_rank, total in (('drop', 5, 15), ('pad', 6, 18)):
        ranks = [rank(r, 3, equal) for r in range(3)]
        for ds in ranks:
            ds.load_state_dict(state)
        got = [i for ds in ranks for i in ds.rank_positions()]
        assert [len(ds.rank_positions()) for ds in ranks] == [per_rank] * 3 and len(got) == total
        assert set(got) <= set(order[7:]) and len(set(got)) == min(total, 16)


def test_states_that_do_not_fit_are_refused(kivstore_vhosts):
    store = kivstore_vhosts
    put_objects(store, 'st/', 6)
    ds = ShardedIterableDataset(ObjectMapDataset(spec_of(store), B, prefix='st/'), shuffle=True)
    good = ds.state_dict(samples_seen=2)
    assert good['consumed'] == 2
    for change in ({'version': 0}, {'samples': 7}, {'shuffle': False}, {'window': 2}, {'blocks': 2},
                   {'consumed': 7}, {'consumed': -1}, {'epoch': '1'}, {'consumed': None}):
        with pytest.raises(ValueError):
            ds.load_state_dict({**good, **change})
    worker = {k: v for k, v in good.items() if k != 'consumed'}
    with pytest.raises(ValueError):
        ds.load_state_dict({**worker, 'start': 0, 'worker': 0})
    # a worker's state only resumes that worker of as many workers
    ds.load_state_dict({**worker, 'start': 0, 'worker': 1, 'num_workers': 2, 'worker_yielded': 1})
    with pytest.raises(RuntimeError, match='worker 1 of 2'):
        list(ds)
    # a loader's state: its workers' counts add up, batches after its snapshot count too
    w0 = {**worker, 'start': 0, 'worker': 0, 'num_workers': 2, 'worker_yielded': 1}
    w1 = {**w0, 'worker': 1, 'worker_yielded': 2}
    snaps = {'worker_0': {'dataset_state': w0}, 'worker_1': {'dataset_state': w1}}
    assert ds.state_from_loader({'_snapshot': {'_worker_snapshots': snaps}})['consumed'] == 3
    assert ds.state_from_loader({'_snapshot': {'_worker_snapshots': snaps}, '_steps_since_snapshot': 1})['consumed'] == 4
    for bad in ({}, {'worker_0': {'dataset_state': w0}}, {**snaps, 'worker_1': {'dataset_state': {**w1, 'epoch': 1}}},
                {**snaps, 'worker_1': {'dataset_state': None}}):
        with pytest.raises(ValueError):
            ds.state_from_loader({'_snapshot': {'_worker_snapshots': bad}})


# -- decoders ------------------------------------------------------------------------------

def image_bytes(fmt, seed):
    from PIL import Image
    rng = __import__('numpy').random.default_rng(seed)
    img = Image.fromarray(rng.integers(0, 256, (6, 5, 3), dtype='uint8'), 'RGB')
    buf = io.BytesIO()
    img.save(buf, format=fmt)
    return buf.getvalue()


def worker_pid(data):
    return os.getpid()


def test_decoders_as_webdataset_users_write_them(kivstore_vhosts):
    np = pytest.importorskip('numpy')
    pytest.importorskip('PIL')
    from PIL import Image
    store = kivstore_vhosts
    arr = np.arange(12, dtype=np.int32).reshape(3, 4)
    npy = io.BytesIO()
    np.save(npy, arr)
    members = []
    for n in range(4):
        key = 'd%d' % n
        members += [(key + '.png', image_bytes('PNG', n)), (key + '.seg.png', image_bytes('PNG', 10 + n)),
                    (key + '.cls', b' %d\n' % n), (key + '.json', json.dumps({'n': n}).encode()),
                    (key + '.txt', ('caption %d \u00e9' % n).encode()), (key + '.npy', npy.getvalue()),
                    (key + '.bin', b'raw')]
    members += [('j.jpg', image_bytes('JPEG', 99)), ('j.cls', b'7'), ('j.bin', b'j')]
    put_shard(store, 'dec/s.tar', members)
    shards = TarShards(spec_of(store), ['kiv://%s/dec/s.tar' % B])
    raw = [shards[i] for i in range(5)]

    pil = shards.decode('pil')
    s = pil[0]
    assert isinstance(s['png'], Image.Image) and s['png'].mode == 'RGB' and s['png'].size == (5, 6)
    assert s['cls'] == 0 and s['json'] == {'n': 0} and s['txt'] == 'caption 0 \u00e9' and s['bin'] == b'raw'
    assert np.array_equal(s['npy'], arr) and s['__key__'] == 'd0' and s['__url__'] == raw[0]['__url__']
    assert isinstance(s['seg.png'], Image.Image)
    # the stages make new datasets: the first stays as it was
    assert shards[0] == raw[0]

    rgb8 = shards.decode('rgb8').to_tuple('png', 'cls')
    img, label = rgb8[1]
    assert img.dtype == np.uint8 and img.shape == (6, 5, 3) and label == 1
    assert np.array_equal(img, np.asarray(Image.open(io.BytesIO(raw[1]['png'])).convert('RGB')))
    t, label = shards.decode('torchrgb').to_tuple('jpg;png', 'cls')[4]
    assert t.dtype == torch.float32 and t.shape == (3, 6, 5) and label == 7 and 0 <= float(t.min()) <= float(t.max()) <= 1
    custom = shards.decode({'bin': len, 'seg.png': lambda b: b[:4]}).to_tuple('bin', 'seg.png', 'png')
    assert custom[2] == (3, b'\x89PNG', raw[2]['png'])
    assert shards.map(lambda s: s['__key__'])[3] == 'd3'
    for stage, error, match in [
        (lambda: shards.to_tuple('png', 'cls')[4], KeyError, "sample 'j' .* has no png"),
        (lambda: shards.decode('jpeg2000'), ValueError, 'unknown decoder'),
        (lambda: shards.decode('pil', 'rgb8'), ValueError, 'one image decoder'),
        (lambda: shards.decode({'bin': json.loads})[0], ValueError, "cannot decode 'bin' of sample 'd0'"),
    ]:
        with pytest.raises(error, match=match):
            stage()

    # decoding runs in the DataLoader's workers, batch by batch
    stream = ShardedIterableDataset(shards.decode('torchrgb', {'bin': worker_pid}).to_tuple('jpg;png', 'cls', 'bin'))
    batches = list(torch.utils.data.DataLoader(stream, batch_size=2, num_workers=2))
    assert [tuple(b[0].shape) for b in batches] == [(2, 3, 6, 5), (2, 3, 6, 5), (1, 3, 6, 5)]
    assert sorted(int(c) for b in batches for c in b[1]) == [0, 1, 2, 3, 7]
    pids = {int(p) for b in batches for p in b[2]}
    assert len(pids) == 2 and os.getpid() not in pids

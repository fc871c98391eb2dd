"""kiv_torch checkpoints against the local store: whole-object save/load (streamed upload,
mapped and streamed reads, background saves) and the torch.distributed.checkpoint storage pair
with real gloo ranks: shards of two ranks load back equal in a fresh process, a save that
fails anywhere leaves no metadata object (and an older checkpoint whole), and async_save does the
same in the background, its future raising on failure."""

import collections
import dataclasses
import json
import os
import re
import subprocess
import sys
import textwrap

import pytest

torch = pytest.importorskip('torch')

from forked_ranks import run_forked_ranks  # noqa: E402
from kiv_torch import StoreInfo, checkpoint  # noqa: E402

B = 'kiv-test'
MiB = 1 << 20
# parts of 1 MiB in a 4 MiB ring: every checkpoint above 1 MiB is a real multipart upload
RING = {'uploadIoSizeMB': 1, 'writeIoSizeMB': 1, 'uploadBufferSizeMB': 4, 'uploadConcurrency': 4}
# S3 takes no part under 5 MiB but the last: checkpoints above 5 MiB are multipart there
S3_RING = {'uploadIoSizeMB': 5, 'writeIoSizeMB': 1, 'uploadBufferSizeMB': 20, 'uploadConcurrency': 4}


def spec_of(store):
    s3 = getattr(store, 's3', False)
    return StoreInfo(store.endpoint, cred_path=store.cred_path, config_path=store.write_config(),
                     config={'checkpointConfig': S3_RING if s3 else RING})


def uri_of(store, key):
    return '%s://%s/%s' % ('s3' if getattr(store, 's3', False) else 'kiv', B, key)


def same(a, b):
    """Equal values of equal types, tensors by dtype, shape and elements."""
    if isinstance(a, torch.Tensor):
        return isinstance(b, torch.Tensor) and a.dtype == b.dtype and a.shape == b.shape and torch.equal(a, b)
    if isinstance(a, dict):
        return type(a) is type(b) and list(a) == list(b) and all(same(a[k], b[k]) for k in a)
    if isinstance(a, (list, tuple)):
        return type(a) is type(b) and len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    return type(a) is type(b) and a == b


def stored(store, key):
    r = store.client().get(key)
    return r.body if r.status == 200 else r.status


def open_uploads(store, prefix):
    r = store.client().request('GET', '', query=[('uploads', '')])
    assert r.status == 200, r
    return [k for k in re.findall(rb'<Key>([^<]*)</Key>', r.body) if k.startswith(prefix.encode())]


def listed(store, prefix):
    if hasattr(store, 'boto'):
        return sorted(k[len(prefix):] for k in store.keys(prefix))
    r = store.client().request('GET', '', query=[('list-type', '2'), ('prefix', prefix)])
    assert r.status == 200, r
    return sorted(k.decode()[len(prefix):] for k in re.findall(rb'<Key>([^<]*)</Key>', r.body))


# -- whole objects ---------------------------------------------------------------------------

def mixed_state():
    g = torch.Generator().manual_seed(11)
    base = torch.randn(40, 30, generator=g)
    tensors = {str(dt).removeprefix('torch.'): (torch.randn(17, 5, generator=g) * 50).to(dt)
               for dt in (torch.float32, torch.float64, torch.float16, torch.bfloat16, torch.int8, torch.uint8,
                          torch.int32, torch.int64, torch.bool, torch.complex64)}
    return {
        'tensors': tensors,
        'big': torch.randn(3 * MiB // 4 + 123, generator=g),  # several upload parts
        'base': base,
        'transposed': base.t(),  # a view: shares base's storage, not contiguous
        'row': base[3],
        'empty': torch.empty(0, 7),
        'scalar': torch.tensor(2.5),
        'nested': [1, (2.0, 'three', [torch.arange(4)]), collections.OrderedDict(a=torch.ones(2), b=None)],
        'step': 1000,
    }


@pytest.mark.parametrize('mapped', [True, False], ids=['mapped', 'streamed'])
def test_save_and_load_round_trip(object_store, mapped):
    store = object_store
    store_info = spec_of(store)
    state = mixed_state()
    uri = uri_of(store, 'ck/model.pt')
    n = checkpoint.save(state, uri, store=store_info)
    assert n == len(stored(store, 'ck/model.pt')) > 3 * MiB
    back = checkpoint.load(uri, store=store_info, mapped=mapped)
    assert same(back, state)
    # views come back as views of one storage, as torch.load gives them
    assert back['transposed'].untyped_storage().data_ptr() == back['base'].untyped_storage().data_ptr()
    assert back['row'].untyped_storage().data_ptr() == back['base'].untyped_storage().data_ptr()
    # an open DataSet serves as well as a StoreInfo
    assert same(checkpoint.load(uri, store=store_info.open()), state)


def test_a_multipart_checkpoint_saved_in_the_background_loads_mapped_and_deletes(object_store):
    store = object_store
    store_info = spec_of(store)
    uri = uri_of(store, 'ck/multi.pt')
    state = {'w': torch.arange(3 * MiB, dtype=torch.float32), 'step': 7}  # 12 MiB: three parts and more
    n = checkpoint.save_async(state, uri, store=store_info).result(120)
    assert n == len(stored(store, 'ck/multi.pt')) > 12 * MiB
    assert same(checkpoint.load(uri, store=store_info, mapped=True), state)
    assert checkpoint.delete_checkpoint(uri, store=store_info) == [uri]
    assert listed(store, 'ck/') == []


def test_background_saves_copy_the_state_and_complete_in_order(kivstore_vhosts):
    store = kivstore_vhosts
    store_info = spec_of(store)
    uri = 'kiv://%s/ck/bg.pt' % B
    w = torch.arange(2 * MiB // 4, dtype=torch.float32)
    first = {'w': w, 'step': 1}
    want = {'w': w.clone(), 'step': 1}
    f1 = checkpoint.save_async(first, uri, store=store_info)
    w.zero_()  # training goes on changing the tensors
    first['step'] = 2
    f2 = checkpoint.save_async({'w': w, 'step': 2}, uri + '.next', store=store_info)
    assert f1.result(120) == len(stored(store, 'ck/bg.pt'))
    assert same(checkpoint.load(uri, store=store_info), want)
    f2.result(120)
    f3 = checkpoint.save_async({'w': w, 'step': 3}, uri, store=store_info)
    f3.result(120)
    assert checkpoint.load(uri, store=store_info)['step'] == 3


@pytest.mark.parametrize('uri', ['s3://kiv-test/a', 'kiv://kiv-test', 'kiv://kiv-test/', 'kiv:///key',
                                 'kiv://kiv-test/a\x00b', 'kiv:/kiv-test/a'])
def test_a_uri_that_names_no_object_fails_before_any_request(kivstore_vhosts, uri):
    store = kivstore_vhosts
    store_info = spec_of(store)
    store_info.open()
    store.reset_counters()
    with pytest.raises(ValueError):
        checkpoint.save({'a': 1}, uri, store=store_info)
    with pytest.raises(ValueError):
        checkpoint.save_async({'a': 1}, uri, store=store_info)
    with pytest.raises(ValueError):
        checkpoint.load(uri, store=store_info)
    assert store.counters().get('total', 0) == 0


class Payload:
    def __init__(self, value):
        self.value = value


def test_failures_name_the_uri_and_keep_the_previous_object(kivstore_vhosts):
    store = kivstore_vhosts
    store_info = spec_of(store)
    uri = 'kiv://%s/ck/keep.pt' % B
    checkpoint.save({'v': torch.ones(MiB)}, uri, store=store_info)
    previous = stored(store, 'ck/keep.pt')
    store.add_rule(op='UploadPart', skip=1, status=403, count=1000)
    with pytest.raises(RuntimeError, match=re.escape('saving %s failed' % uri)):
        checkpoint.save({'v': torch.zeros(MiB)}, uri, store=store_info)
    with pytest.raises(RuntimeError, match=re.escape('saving %s failed' % uri)):
        checkpoint.save_async({'v': torch.zeros(MiB)}, uri, store=store_info).result(120)
    store.clear_rules()
    assert stored(store, 'ck/keep.pt') == previous
    assert open_uploads(store, 'ck/') == []
    assert torch.equal(checkpoint.load(uri, store=store_info)['v'], torch.ones(MiB))

    for mapped in (True, False):
        with pytest.raises(RuntimeError, match=r'loading kiv://kiv-test/ck/missing\.pt failed: .*No such file'):
            checkpoint.load('kiv://%s/ck/missing.pt' % B, store=store_info, mapped=mapped)

    # a stored object is outside input: by default no pickled code runs from it
    checkpoint.save({'obj': Payload(7)}, 'kiv://%s/ck/code.pt' % B, store=store_info)
    with pytest.raises(Exception, match='Weights only load failed'):
        checkpoint.load('kiv://%s/ck/code.pt' % B, store=store_info)
    assert checkpoint.load('kiv://%s/ck/code.pt' % B, store=store_info, weights_only=False)['obj'].value == 7


PEAK = '''
import json, os, sys, threading, time
import torch
from kiv_torch import StoreInfo, checkpoint
store_info = StoreInfo(**json.loads(sys.argv[1]))
torch.ones(1)
def rss():
    with open('/proc/self/statm') as f:
        return int(f.read().split()[1]) * os.sysconf('SC_PAGE_SIZE')
base, peak, done = rss(), [0], threading.Event()
def watch():
    while not done.is_set():
        peak[0] = max(peak[0], rss())
        time.sleep(0.002)
t = threading.Thread(target=watch)
t.start()
state = checkpoint.load(sys.argv[2], store=store_info, mapped=sys.argv[3] == 'True')
done.set()
t.join()
grown = max(peak[0], rss()) - base
want = torch.arange(state['w'].numel(), dtype=torch.float32)
print(json.dumps({'peak': grown, 'equal': bool(torch.equal(state['w'], want))}))
'''


@pytest.mark.parametrize('mapped', [True, False], ids=['mapped', 'streamed'])
def test_a_load_holds_the_checkpoint_once(kivstore_vhosts, mapped):
    """Loading reads the records into the tensors' storage: the peak grows by about the
    checkpoint's size, not twice that."""
    store = kivstore_vhosts
    store_info = spec_of(store)
    uri = 'kiv://%s/ck/peak.pt' % B
    size = checkpoint.save({'w': torch.arange(16 * MiB, dtype=torch.float32)}, uri, store=store_info)
    doc = {'endpoint': store_info.endpoint, 'cred_path': store_info.cred_path, 'config_path': store_info.config_path,
           'config': dict(store_info.config)}
    r = subprocess.run([sys.executable, '-c', textwrap.dedent(PEAK), json.dumps(doc), uri, str(mapped)],
                       capture_output=True, text=True, timeout=150)
    assert r.returncode == 0, r.stderr[-4000:]
    out = json.loads(r.stdout.strip().splitlines()[-1])
    print('peak %.1f MiB for %.1f MiB' % (out['peak'] / MiB, size / MiB))
    assert out['equal']
    assert out['peak'] < 1.3 * size, (out['peak'], size)


def test_a_corrupt_checkpoint_raises_runtime_error_naming_it(kivstore_vhosts):
    import io
    import zipfile
    store = kivstore_vhosts
    store_info = spec_of(store)
    buf = io.BytesIO()
    torch.save({'w': torch.ones(1000)}, buf)
    good = buf.getvalue()
    # a pickle naming a record the archive lacks, and one whose text is not UTF-8
    missing = io.BytesIO()
    with zipfile.ZipFile(io.BytesIO(good)) as src, zipfile.ZipFile(missing, 'w', zipfile.ZIP_STORED) as dst:
        for info in src.infolist():
            if '/data/' not in info.filename:
                dst.writestr(info, src.read(info))
    cases = {'truncated': good[:len(good) // 2], 'missing-record': missing.getvalue(),
             'not-an-archive': b'\xff\xfe' * 500}
    for name, data in cases.items():
        assert store.client().put('ck/corrupt-%s.pt' % name, data).status == 200
        for mapped in (True, False):
            uri = 'kiv://%s/ck/corrupt-%s.pt' % (B, name)
            with pytest.raises(RuntimeError, match=re.escape('loading %s failed' % uri)):
                checkpoint.load(uri, store=store_info, mapped=mapped)


# -- torch.distributed.checkpoint ------------------------------------------------------------

# Shared by the ranks (forked from here) and the loading process (a fresh interpreter).
STATE = '''
import torch
def full_state(seed):
    g = torch.Generator().manual_seed(seed)
    return {
        'layer.weight': torch.randn(768, 1024, generator=g),  # 3 MiB: parts of 1 MiB on both ranks
        'layer.bias': torch.randn(1024, generator=g).to(torch.bfloat16),
        'embedding': torch.randint(-1000, 1000, (64, 24), generator=g),
        'mask': torch.rand(50, generator=g) > 0.5,
        'scale': torch.tensor(float(seed)),
        'step': seed * 10,
        'extra': {'name': 'run-%d' % seed, 'lrs': [0.1, 0.01]},
    }
'''
exec(STATE)

LOADER = STATE + '''
import json, sys, warnings
import torch.distributed.checkpoint as dcp
from kiv_torch import StoreInfo
from kiv_torch.dcp import KivStorageReader
warnings.simplefilter('ignore')
store_info = StoreInfo(**json.loads(sys.argv[1]))
uri, seed = sys.argv[2], int(sys.argv[3])
want = full_state(seed)
out = {}
for mapped in (True, False, None):
    got = {k: torch.zeros_like(v) if isinstance(v, torch.Tensor) else None for k, v in want.items()}
    got['extra'] = {'name': None, 'lrs': None}
    dcp.load(got, storage_reader=KivStorageReader(uri, store_info, mapped=mapped), no_dist=True)
    out[str(mapped)] = [k for k in want if not (torch.equal(got[k], want[k]) and got[k].dtype == want[k].dtype
                                                if isinstance(want[k], torch.Tensor) else got[k] == want[k])]
print(json.dumps(out))
'''


def _rank(rank, port, store_info, uri, seed, out, background=False):
    from datetime import timedelta

    import torch.distributed as dist
    import torch.distributed.checkpoint as dcp
    from torch.distributed.device_mesh import init_device_mesh
    from torch.distributed.tensor import Replicate, Shard, distribute_tensor

    from kiv_torch.dcp import KivStorageWriter
    try:
        torch.set_num_threads(1)
        dist.init_process_group('gloo', init_method='tcp://127.0.0.1:%d' % port, rank=rank, world_size=2,
                                timeout=timedelta(seconds=90))
        mesh = init_device_mesh('cpu', (2,))
        full = full_state(seed)
        # rows, columns and replicas: each rank holds a part of every sharded tensor
        placements = {'layer.weight': [Shard(0)], 'embedding': [Shard(1)], 'layer.bias': [Replicate()]}
        state = {k: distribute_tensor(v, mesh, placements[k]) if k in placements else v for k, v in full.items()}
        if not background:
            dcp.save(state, storage_writer=KivStorageWriter(uri, store_info))
        else:
            future = dcp.async_save(state, storage_writer=KivStorageWriter(uri, store_info))
            # training goes on changing the tensors while the shards upload
            for v in state.values():
                if isinstance(v, torch.Tensor):
                    (v.to_local() if hasattr(v, 'to_local') else v).zero_()
            future.result(120)
        out.put((rank, 'ok'))
    except BaseException as e:  # noqa: B902 - reported to the test, whatever it is
        out.put((rank, '%s: %s' % (type(e).__name__, e)))
    finally:
        if dist.is_initialized():
            dist.destroy_process_group()


def save_from_two_ranks(store_info, uri, seed, background=False):
    """Runs the save (with async_save when background) in two forked gloo ranks; returns
    {rank: 'ok' or the error}."""
    return run_forked_ranks(_rank, lambda r, port, out: (r, port, store_info, uri, seed, out, background))


def load_in_a_fresh_process(store_info, uri, seed):
    doc = {'endpoint': store_info.endpoint, 'cred_path': store_info.cred_path, 'config_path': store_info.config_path,
           'config': dict(store_info.config)}
    r = subprocess.run([sys.executable, '-c', textwrap.dedent(LOADER), json.dumps(doc), uri, str(seed)],
                       capture_output=True, text=True, timeout=150)
    assert r.returncode == 0, r.stderr[-4000:]
    return json.loads(r.stdout.strip().splitlines()[-1])


def test_dcp_save_from_two_ranks_loads_equal_in_a_fresh_process(object_store):
    store = object_store
    store_info = spec_of(store)
    uri = uri_of(store, 'dcp/run1/step-10')
    assert save_from_two_ranks(store_info, uri, 1) == {0: 'ok', 1: 'ok'}
    names = listed(store, 'dcp/run1/step-10/')
    assert names[0] == '.metadata' and len(names) == 3, names
    assert all(re.fullmatch(r'__[01]_[0-9a-f]{16}_0\.distcp', n) for n in names[1:]), names
    # nothing mismatched, whichever way the shards are read
    assert load_in_a_fresh_process(store_info, uri, 1) == {'True': [], 'False': [], 'None': []}


# (what fails, the rule)
DCP_FAILURES = [
    ('a part of rank 1', dict(op='UploadPart', key='dcp/*/__1_*', status=403, count=1000)),
    ('the start of rank 0', dict(op='InitiateMultipartUpload', key='dcp/*/__0_*', status=403, count=1000)),
    # a small object is stored with one PUT, a larger one as a multipart upload: both fail
    ('the metadata object', [dict(op='PutObject', key='dcp/*/.metadata', status=500, count=1000),
                             dict(op='CompleteMultipartUpload', key='dcp/*/.metadata', status=500, count=1000)]),
]


@pytest.mark.parametrize('name,rule', DCP_FAILURES, ids=[f[0] for f in DCP_FAILURES])
def test_a_failed_upload_fails_the_save_and_leaves_no_metadata(kivstore_vhosts, name, rule):
    store = kivstore_vhosts
    store_info = spec_of(store)
    store.add_rules(rule if isinstance(rule, list) else [rule])
    results = save_from_two_ranks(store_info, 'kiv://%s/dcp/new' % B, 2)
    assert set(results) == {0, 1}
    assert all(v.startswith('CheckpointException') for v in results.values()), results
    assert stored(store, 'dcp/new/.metadata') == 404
    assert '.metadata' not in listed(store, 'dcp/new/')
    assert open_uploads(store, 'dcp/') == []


# (what fails, the rule or None)
ASYNC_CASES = [('nothing', None), DCP_FAILURES[0], DCP_FAILURES[2]]


@pytest.mark.parametrize('name,rule', ASYNC_CASES, ids=[c[0] for c in ASYNC_CASES])
def test_async_save_completes_in_the_background_or_its_future_raises(kivstore_vhosts, name, rule):
    store = kivstore_vhosts
    store_info = spec_of(store)
    uri = 'kiv://%s/dcp/bg' % B
    if rule is not None:
        store.add_rules(rule if isinstance(rule, list) else [rule])
    results = save_from_two_ranks(store_info, uri, 5, background=True)
    if rule is None:
        assert results == {0: 'ok', 1: 'ok'}
        # the tensors were zeroed once async_save returned: the stored ones are those before
        assert load_in_a_fresh_process(store_info, uri, 5) == {'True': [], 'False': [], 'None': []}
        return
    assert set(results) == {0, 1}
    assert all(v.startswith('CheckpointException') for v in results.values()), results
    assert stored(store, 'dcp/bg/.metadata') == 404
    assert open_uploads(store, 'dcp/') == []


def test_a_used_writer_and_reader_still_pickle(kivstore_vhosts):
    """A process-based async save pickles the writer it is given, also one that saved before."""
    import pickle

    import torch.distributed.checkpoint as dcp

    from kiv_torch.dcp import KivStorageReader, KivStorageWriter
    store_info = spec_of(kivstore_vhosts)
    first, second = 'kiv://%s/dcp/first' % B, 'kiv://%s/dcp/second' % B
    writer, reader = KivStorageWriter(first, store_info), KivStorageReader(first, store_info)
    got = {'w': torch.zeros(10)}
    dcp.save({'w': torch.arange(10.0)}, storage_writer=writer, no_dist=True)
    dcp.load(got, storage_reader=reader, no_dist=True)
    writer, reader = pickle.loads(pickle.dumps(writer)), pickle.loads(pickle.dumps(reader))
    dcp.save({'w': torch.arange(10.0) * 2}, storage_writer=writer, checkpoint_id=second, no_dist=True)
    dcp.load(got, storage_reader=reader, checkpoint_id=second, no_dist=True)
    assert torch.equal(got['w'], torch.arange(10.0) * 2)


def test_a_failed_save_over_a_checkpoint_leaves_the_older_one_whole(kivstore_vhosts):
    store = kivstore_vhosts
    store_info = spec_of(store)
    uri = 'kiv://%s/dcp/same' % B
    assert save_from_two_ranks(store_info, uri, 3) == {0: 'ok', 1: 'ok'}
    metadata = stored(store, 'dcp/same/.metadata')
    # rank 0's new shard completes, rank 1's fails: the old metadata must not meet the new shard
    store.add_rule(op='UploadPart', key='dcp/same/__1_*', status=403, count=1000)
    results = save_from_two_ranks(store_info, uri, 4)
    assert all(v.startswith('CheckpointException') for v in results.values()), results
    store.clear_rules()
    assert stored(store, 'dcp/same/.metadata') == metadata
    assert load_in_a_fresh_process(store_info, uri, 3) == {'True': [], 'False': [], 'None': []}


def _tampered(field, value):
    def change(md):
        index = next(i for i in md.storage_data if i.fqn == 'w')
        md.storage_data[index] = dataclasses.replace(md.storage_data[index], **{field: value})
        return md
    return change


class Boom:
    def __reduce__(self):
        return (os.system, ('touch %s' % os.environ['KIV_TEST_CANARY'],))


# (case, the stored metadata made from a good one, what the load says)
HOSTILE = [
    ('pickled code', lambda md: Boom(), 'may not name posix.system'),
    ('another object', lambda md: {'storage_data': {}}, 'holds no checkpoint'),
    ('not a pickle', lambda md: b'not a pickle', 'unreadable metadata'),
    ('a slice past the shard end', _tampered('offset', 1 << 40), 'lies past its end'),
    ('a slice naming another object', _tampered('name', '../other/__0_0_0.distcp'), 'bad slice description'),
    ('a shape that disagrees with the length', _tampered('shape', (1 << 20,)), 'bad slice description'),
    ('an unknown dtype', _tampered('dtype', 'Tensor'), 'unknown dtype'),
]


@pytest.mark.parametrize('name,make,message', HOSTILE, ids=[h[0] for h in HOSTILE])
def test_a_hostile_metadata_object_is_refused(kivstore_vhosts, tmp_path, monkeypatch, name, make, message):
    import pickle

    import torch.distributed.checkpoint as dcp
    from torch.distributed.checkpoint.api import CheckpointException

    from kiv_torch.dcp import KivStorageReader, KivStorageWriter
    store = kivstore_vhosts
    store_info = spec_of(store)
    canary = tmp_path / 'ran'
    monkeypatch.setenv('KIV_TEST_CANARY', str(canary))
    uri = 'kiv://%s/dcp/one' % B
    dcp.save({'w': torch.arange(1000.0), 'n': 5}, storage_writer=KivStorageWriter(uri, store_info), no_dist=True)
    good = pickle.loads(stored(store, 'dcp/one/.metadata'))
    made = make(good)
    assert store.client().put('dcp/one/.metadata', made if isinstance(made, bytes) else pickle.dumps(made)).status == 200
    for mapped in (True, False):
        target = {'w': torch.zeros(1000), 'n': None}
        with pytest.raises(CheckpointException) as e:
            dcp.load(target, storage_reader=KivStorageReader(uri, store_info, mapped=mapped), no_dist=True)
        assert message in str(e.value), str(e.value)[-2000:]
        assert not torch.any(target['w'] != 0)
    assert not canary.exists()


@pytest.mark.parametrize('mapped', [True, None], ids=['mapped', 'default'])
def test_a_shard_that_fails_after_its_first_mib_fails_the_load(kivstore_vhosts, mapped):
    import torch.distributed.checkpoint as dcp
    from torch.distributed.checkpoint.api import CheckpointException

    from kiv_torch.dcp import KivStorageReader, KivStorageWriter
    store = kivstore_vhosts
    store_info = spec_of(store)
    uri = 'kiv://%s/dcp/flaky' % B
    want = torch.arange(4 * MiB, dtype=torch.float32) + 1
    dcp.save({'w': want}, storage_writer=KivStorageWriter(uri, store_info), no_dist=True)
    shard = [k for k in listed(store, 'dcp/flaky/') if k.endswith('.distcp')][0]
    store.add_rule(op='GetObject', key='dcp/flaky/' + shard, range='bytes=0-*', count=0)
    store.add_rule(op='GetObject', key='dcp/flaky/' + shard, status=403, code='AccessDenied', count=0)
    target = {'w': torch.zeros(4 * MiB)}
    with pytest.raises(CheckpointException, match='AccessDenied|Permission denied|failed to pread'):
        dcp.load(target, storage_reader=KivStorageReader(uri, store_info, mapped=mapped), no_dist=True)
    store.clear_rules()
    dcp.load(target, storage_reader=KivStorageReader(uri, store_info, mapped=mapped), no_dist=True)
    assert torch.equal(target['w'], want)



# (case, the rule that refuses reads of the checkpoint)
READ_FAILURES = [
    ('the first read', dict(skip=0)),
    ("a read of the archive's structure", dict(skip=2)),
    ("a tensor's record, read side by side", dict(range='bytes=83?????-*')),
]


@pytest.mark.parametrize('name,rule', READ_FAILURES, ids=[r[0] for r in READ_FAILURES])
def test_a_mapped_load_raises_the_read_failure(local_store, name, rule):
    store = local_store
    store_info = spec_of(store)
    uri = uri_of(store, 'ck/unreadable.pt')
    state = {'big': torch.arange(6 * MiB, dtype=torch.float32), 'small': torch.ones(3)}
    checkpoint.save(state, uri, store=store_info)
    store.add_rule(op='GetObject', key='ck/unreadable.pt', status=403, code='AccessDenied', count=1000, **rule)
    with pytest.raises(PermissionError) as e:
        checkpoint.load(uri, store=store_info, mapped=True)
    assert e.value.filename == uri
    assert re.search(r'loading %s failed: EPERM \(.*AccessDenied' % re.escape(uri), str(e.value)), str(e.value)
    store.clear_rules()
    assert same(checkpoint.load(uri, store=store_info, mapped=True), state)

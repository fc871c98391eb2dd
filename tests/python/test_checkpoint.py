"""Checkpoints written through open_wo against the local store: every ring shape and write
pattern stores the bytes as written, and no failure replaces a good object with a bad one."""

import hashlib
import io
import json
import os
import re
import time
import zipfile

import pytest

import kiv_connector as kc

MiB = 1 << 20
SIZES = [0, 1, MiB - 1, MiB, MiB + 1, 5 * MiB + 7, 33 * MiB]

# (uploadIoSizeMB, writeIoSizeMB, uploadBufferSizeMB, uploadConcurrency)
RINGS = {
    'ring = part = slice, one worker': (1, 1, 1, 1),
    'ring smaller than slice + part': (1, 2, 2, 4),
    'parts not dividing the ring': (5, 1, 8, 3),
    'default slices and parts in a 32 MiB ring': (16, 32, 32, 64),
}


def checkpoint_config(upload, write, ring, workers):
    return {'uploadIoSizeMB': upload, 'writeIoSizeMB': write, 'uploadBufferSizeMB': ring,
            'uploadConcurrency': workers}


def dataset(store, **checkpoint):
    config = store.write_config(checkpointConfig=checkpoint) if checkpoint else store.write_config()
    return kc.new_kiv_dataset(store.endpoint, cred_path=store.cred_path, config_path=config)


def stored(store, key):
    r = store.client().get(key)
    return r.body if r.status == 200 else r.status


def open_uploads(store, key):
    r = store.client().request('GET', '', query=[('uploads', '')])
    assert r.status == 200, r
    return re.findall(rb'<Key>%s</Key>' % re.escape(key.encode()), r.body)


# Runs in a child interpreter, so that a writer that hangs fails the test instead of the
# suite (a hang holds the interpreter lock). Prints one line per case: name and digests.
MATRIX = '''
import hashlib, json, random, sys
import kiv_connector as kc
endpoint, cred, config, sizes = sys.argv[1], sys.argv[2], sys.argv[3], json.loads(sys.argv[4])
ds = kc.new_kiv_dataset(endpoint, cred_path=cred, config_path=config)
MiB = 1 << 20
def one(n, rng): return [n]
def small_then_large(n, rng): return [min(n, 1), n - min(n, 1)]
def uneven(n, rng):
    out = [] if n else [0]
    while n:
        k = min(n, rng.choice([1, 4095, 65536, MiB - 3, MiB, 2 * MiB + 1, 3 * MiB]))
        out.append(k)
        n -= k
    return out
for size in sizes:
    for pattern in (one, small_then_large, uneven):
        rng = random.Random(size)
        data = rng.randbytes(size)
        key = 'matrix/%d-%s' % (size, pattern.__name__)
        w = ds.open_wo('kiv-test', key)
        pos = 0
        for k in pattern(size, rng):
            assert w.write(memoryview(data)[pos:pos + k]) == k
            pos += k
            assert w.tell() == pos
        w.close()
        back = ds.open_ro('kiv-test', key, 0, 2).read()
        diff = next((i for i, (a, b) in enumerate(zip(data, back)) if a != b), -1) if back != data else -1
        print(json.dumps([key, hashlib.sha256(data).hexdigest(), hashlib.sha256(back).hexdigest(), len(back), diff]),
              flush=True)
'''


@pytest.mark.parametrize('ring', list(RINGS))
def test_every_ring_and_write_pattern_stores_the_bytes_as_written(object_store, env, ring):
    store = object_store
    if store.s3 and RINGS[ring][2] < 5:
        pytest.skip('an S3 part but the last has at least 5 MiB: this ring holds none')
    config = store.write_config(checkpointConfig=checkpoint_config(*RINGS[ring]))
    script = env.root / 'matrix.py'
    script.write_text(MATRIX)
    import subprocess
    import sys
    r = subprocess.run([sys.executable, str(script), store.endpoint, store.cred_path, config, json.dumps(SIZES)],
                       capture_output=True, text=True, timeout=240)
    lines = [json.loads(x) for x in r.stdout.splitlines() if x.startswith('[')]
    assert r.returncode == 0, r.stderr[-3000:]
    assert len(lines) == 3 * len(SIZES)
    for key, want, got, n, diff in lines:
        if got != want:
            # which side went wrong: the stored object, or the read of it
            body = stored(store, key)
            intact = isinstance(body, bytes) and hashlib.sha256(body).hexdigest() == want
            pytest.fail('%s: read back %d bytes, first wrong byte at %d; the stored object is %s'
                        % (key, n, diff, 'intact' if intact else 'wrong'))


# (what fails, the rule, the calls that may report it)
FAILURES = [
    ('initiate', dict(op='InitiateMultipartUpload', status=500, count=4), ('write',)),
    ('a part', dict(op='UploadPart', skip=1, status=403, count=4), ('write', 'close')),
    ('the completion', dict(op='CompleteMultipartUpload', status=500, count=4), ('close',)),
    ('the completion answered 200 with an error',
     dict(op='CompleteMultipartUpload', status=200, count=4,
          body='<Error><Code>InternalError</Code><Message>Please try again.</Message></Error>'), ('close',)),
]


@pytest.mark.parametrize('name,rule,reported_by', FAILURES, ids=[f[0] for f in FAILURES])
def test_a_failed_checkpoint_leaves_the_previous_object(local_store, name, rule, reported_by):
    store = local_store
    # S3's parts but the last have at least 5 MiB
    ds = dataset(store, **(checkpoint_config(5, 1, 6, 2) if store.s3 else checkpoint_config(1, 1, 2, 2)))
    key = 'ck/keep'
    previous = os.urandom(3 * MiB + 11)
    with ds.open_wo('kiv-test', key) as w:
        w.write(previous)
    assert stored(store, key) == previous
    store.add_rule(**rule)
    store.reset_counters()
    w = ds.open_wo('kiv-test', key)
    with pytest.raises(RuntimeError) as e:
        for _ in range(6):
            w.write(os.urandom(MiB))
        w.close()
    assert str(e.value).split(' ')[0] in reported_by, str(e.value)
    assert re.match(r'\w+ failed, errno=\d+\(', str(e.value)), str(e.value)
    try:
        w.close()
    except RuntimeError:
        pass
    assert stored(store, key) == previous
    assert open_uploads(store, key) == []
    assert store.count('PutObject') == 0 and store.count('DeleteObject') == 0


# A checkpoint smaller than one part: one PUT at close, or nothing stored.
SMALL = [
    ('stored', None, None),
    ('PUT refused', dict(op='PutObject', status=403, code='AccessDenied'), 'msg=upload failed'),
    ('PUT failing every time', dict(op='PutObject', status=500, count=20), 'msg=upload failed'),
    ('exception in the with block', None, 'in the block'),
]


@pytest.mark.parametrize('name,rule,error', SMALL, ids=[s[0] for s in SMALL])
def test_a_checkpoint_smaller_than_a_part_is_one_put(local_store, name, rule, error):
    store = local_store
    ds = dataset(store)  # parts of 16 MiB
    store.client().put('ck/small', b'previous')
    data = os.urandom(64 << 10)
    if rule:
        store.add_rule(**rule)
    store.reset_counters()
    try:
        with ds.open_wo('kiv-test', 'ck/small') as w:
            w.write(data[:1000])
            w.write(data[1000:])
            if name.startswith('exception'):
                raise ValueError('in the block')
    except (RuntimeError, ValueError) as e:
        assert error and re.search(error, str(e)), str(e)
    else:
        assert error is None
    counts = store.counters()
    assert not any(counts.get(op) for op in ('InitiateMultipartUpload', 'UploadPart', 'CompleteMultipartUpload',
                                             'AbortMultipartUpload')), counts
    if error is None:
        assert counts.get('PutObject') == 1 and counts.get('total') == 1, counts
    assert stored(store, 'ck/small') == (data if error is None else b'previous')


def test_an_exception_in_the_with_block_publishes_nothing(kivstore_vhosts):
    store = kivstore_vhosts
    ds = dataset(store, **checkpoint_config(1, 1, 2, 2))
    store.client().put('ck/with', b'previous')
    store.reset_counters()
    with pytest.raises(ValueError, match='in the block'):
        with ds.open_wo('kiv-test', 'ck/with') as w:
            w.write(b'half a checkpoint' * 100000)
            raise ValueError('in the block')
    assert stored(store, 'ck/with') == b'previous'
    assert store.count('CompleteMultipartUpload') == 0
    assert store.count('AbortMultipartUpload') == 1
    assert open_uploads(store, 'ck/with') == []


@pytest.mark.parametrize('bucket,key', [
    ('kiv-test', ''),
    ('kiv-test', 'a\x00b'),
    ('kiv-test', 'k' * 1025),
    ('', 'kiv-test'),
    ('kiv-test/sub', 'key'),
], ids=['empty key', 'NUL in the key', 'key too long', 'empty bucket', 'slash in the bucket'])
def test_a_name_that_addresses_no_object_fails_before_any_request(kivstore_vhosts, bucket, key):
    store = kivstore_vhosts
    ds = dataset(store)
    store.reset_counters()
    with pytest.raises(RuntimeError, match=r'^open_wo failed, errno=22\(Invalid argument\), msg=invalid object name'):
        ds.open_wo(bucket, key)
    for kind in (0, 2):
        with pytest.raises(RuntimeError, match=r'^open_ro failed, errno=22\(Invalid argument\)'):
            ds.open_ro(bucket, key, 0, kind)
    assert store.counters().get('total', 0) == 0
    assert store.client().request('HEAD', '', bucket='kiv-test').status == 200


def test_a_part_larger_than_the_upload_buffer_is_refused_at_open(kivstore_vhosts):
    store = kivstore_vhosts
    ds = dataset(store, uploadIoSizeMB=16, uploadBufferSizeMB=8)
    store.reset_counters()
    with pytest.raises(RuntimeError, match=r'open_wo failed, errno=22\(Invalid argument\), '
                                           r'msg=uploadIoSizeMB \(16\) exceeds uploadBufferSizeMB \(8\)'):
        ds.open_wo('kiv-test', 'ck/too-small-a-ring')
    assert store.counters().get('total', 0) == 0


def test_a_writer_dropped_in_a_forked_child_does_not_hang(kivstore_vhosts):
    store = kivstore_vhosts
    ds = dataset(store, **checkpoint_config(1, 1, 2, 2))
    data = os.urandom(5 * MiB + 3)
    w = ds.open_wo('kiv-test', 'ck/forked')
    w.write(data[:2 * MiB])
    pid = os.fork()
    if pid == 0:
        code = 3
        try:
            try:
                w.write(b'x')
            except RuntimeError as e:
                code = 0 if 'errno=1(' in str(e) else 4
            del w
        finally:
            os._exit(code)
    deadline = time.monotonic() + 30
    status = None
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            break
        time.sleep(0.01)
    else:
        os.kill(pid, 9)
        os.waitpid(pid, 0)
        pytest.fail('the child hung dropping the writer')
    assert os.waitstatus_to_exitcode(status) == 0
    w.write(data[2 * MiB:])
    w.close()
    assert stored(store, 'ck/forked') == data


def test_torch_save_and_zipfile_write_through_a_writer(kivstore_vhosts):
    torch = pytest.importorskip('torch')
    store = kivstore_vhosts
    ds = dataset(store, **checkpoint_config(1, 1, 4, 2))
    state = {'weights': torch.arange(300000, dtype=torch.float32).reshape(600, 500), 'step': 1000}
    with ds.open_wo('kiv-test', 'ck/model.pt') as w:
        assert w.writable() and w.tell() == 0
        torch.save(state, w)
        assert w.tell() > 1200000
    back = torch.load(io.BytesIO(ds.open_ro('kiv-test', 'ck/model.pt', 0, 2).read()))
    assert back['step'] == 1000 and torch.equal(back['weights'], state['weights'])

    members = {'a.txt': b'alpha' * 1000, 'dir/b.bin': os.urandom(300000)}
    with ds.open_wo('kiv-test', 'ck/archive.zip') as w:
        with zipfile.ZipFile(w, 'w', compression=zipfile.ZIP_DEFLATED) as z:
            for name, body in members.items():
                z.writestr(name, body)
    with zipfile.ZipFile(io.BytesIO(stored(store, 'ck/archive.zip'))) as z:
        assert z.testzip() is None
        assert {n: z.read(n) for n in z.namelist()} == members


def test_an_object_closed_without_a_write_exists_empty(kivstore_vhosts):
    store = kivstore_vhosts
    ds = dataset(store)
    with ds.open_wo('kiv-test', 'ck/done/_SUCCESS'):
        pass
    w = ds.open_wo('kiv-test', 'ck/done/closed')
    assert w.close() == 0
    w = ds.open_wo('kiv-test', 'ck/done/dropped')
    del w
    with pytest.raises(ZeroDivisionError):
        with ds.open_wo('kiv-test', 'ck/done/raised'):
            1 / 0
    # only an explicit close (or a with block that ends normally) publishes
    assert [stored(store, 'ck/done/' + k) for k in ('_SUCCESS', 'closed', 'dropped', 'raised')] == [b'', b'', 404, 404]


def connector_log(store):
    return (store.base / 'log' / 'connector.log_0').read_text(errors='replace')


def dropped_warnings(store, key):
    return [line for line in connector_log(store).splitlines()
            if '|WARN' in line and 'without close' in line and '/kiv-test/' + key + ']' in line]


# Parts of 5 MiB (an S3 part but the last has at least that): one write below a part is one
# PUT at close, one above starts the multipart upload at once.
DROP_CONFIG = checkpoint_config(5, 1, 6, 2)
DROP_SIZES = {'single PUT': 64 << 10, 'multipart': 7 * MiB + 5}


def drop_by_del(ds, key, data):
    w = ds.open_wo('kiv-test', key)
    w.write(data)
    del w


def drop_in_a_cycle(ds, key, data):
    import gc
    holder = [ds.open_wo('kiv-test', key)]
    holder.append(holder)
    holder[0].write(data)
    del holder
    gc.collect()


def drop_by_an_exception(ds, key, data):
    def train_step():
        w = ds.open_wo('kiv-test', key)
        w.write(data)
        raise ValueError('the training step failed before close')
    with pytest.raises(ValueError):
        train_step()


DROPS = {'del': drop_by_del, 'collected in a cycle': drop_in_a_cycle, "the caller's code raised": drop_by_an_exception}


@pytest.mark.parametrize('size', list(DROP_SIZES))
@pytest.mark.parametrize('drop', list(DROPS))
def test_a_writer_dropped_without_close_keeps_the_previous_object(object_store, size, drop):
    store = object_store
    ds = dataset(store, **DROP_CONFIG)
    key = 'ck/dropped-%s' % os.urandom(4).hex()
    previous = os.urandom(3000)
    store.put(key, previous)
    DROPS[drop](ds, key, os.urandom(DROP_SIZES[size]))
    assert store.get(key) == previous
    assert [u for u in store.uploads() if u['Key'] == key] == []
    assert len(dropped_warnings(store, key)) == 1, connector_log(store)[-3000:]


EXIT_SCRIPT = '''
import os, sys
import kiv_connector as kc
endpoint, cred, config, key, size, how = sys.argv[1:]
ds = kc.new_kiv_dataset(endpoint, cred_path=cred, config_path=config)
w = ds.open_wo('kiv-test', key)
w.write(os.urandom(int(size)))
if how == 'raise':
    raise RuntimeError('the job failed with its checkpoint half written')
if how == 'sys.exit':
    sys.exit(3)
'''

# how the interpreter ends with the writer alive: (script argument, exit code)
EXITS = {'end of the script': ('end', 0), 'uncaught exception': ('raise', 1), 'sys.exit': ('sys.exit', 3)}


@pytest.mark.parametrize('size', list(DROP_SIZES))
@pytest.mark.parametrize('how', list(EXITS))
def test_a_writer_alive_at_interpreter_exit_publishes_nothing(object_store, env, size, how):
    import subprocess
    import sys
    store = object_store
    config = store.write_config(checkpointConfig=DROP_CONFIG)
    key = 'ck/at-exit-%s' % os.urandom(4).hex()
    previous = os.urandom(3000)
    store.put(key, previous)
    script = env.root / 'exit_with_writer.py'
    script.write_text(EXIT_SCRIPT)
    arg, code = EXITS[how]
    r = subprocess.run([sys.executable, str(script), store.endpoint, store.cred_path, config, key,
                        str(DROP_SIZES[size]), arg], capture_output=True, text=True, timeout=120)
    assert r.returncode == code, r.stderr[-3000:]
    assert store.get(key) == previous
    assert [u for u in store.uploads() if u['Key'] == key] == []
    assert len(dropped_warnings(store, key)) == 1, connector_log(store)[-3000:]

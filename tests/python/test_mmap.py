"""Mapped objects (open_ro type 1) against the local store: reads, views without a copy,
failures, misuse, fork, and the fill without userfaultfd."""

import hashlib
import json
import os
import random
import signal
import subprocess
import sys
import textwrap
import threading
import time
import warnings
from pathlib import Path

import numpy
import pytest

import kiv_connector as kc

MiB = 1 << 20
SWITCH = 'KIV_USERFAULTFD'


def dataset(store, **checkpoint):
    return kc.new_kiv_dataset(store.endpoint, cred_path=store.cred_path,
                              config_path=store.write_config(checkpointConfig=checkpoint))


def log_text(store):
    return (Path(store.base) / 'log' / 'connector.log_0').read_text(errors='replace')


def stored(store, key, size, seed=1):
    data = numpy.random.default_rng(seed).bytes(size)
    store.client().put(key, data)
    return data


def pages_fetched(store, key):
    """How many times each 4 KiB page of key was in the range of a GET since the last reset."""
    seen = {}
    for e in store.requests():
        if e['op'] == 'GetObject' and e['key'] == key:
            first, last = e['headers']['range'].split('=')[1].split('-')
            for p in range(int(first) // 4096, int(last) // 4096 + 1):
                seen[p] = seen.get(p, 0) + 1
    return seen


def run_child(store, code, *args, env=None, timeout=120):
    """Runs code in a fresh interpreter with ds (a dataset) defined; a crash shows as a signal."""
    prologue = textwrap.dedent('''
        import os, sys, json
        import kiv_connector as kc
        ds = kc.new_kiv_dataset(sys.argv[1], cred_path=sys.argv[2], config_path=sys.argv[3])
    ''')
    r = subprocess.run([sys.executable, '-c', prologue + textwrap.dedent(code), store.endpoint,
                        store.cred_path, store.write_config(name='child.json'), *args],
                       capture_output=True, text=True, timeout=timeout, env=dict(os.environ, **(env or {})))
    assert r.returncode == 0, 'exit %d\n%s\n%s' % (r.returncode, r.stdout, r.stderr[-3000:])
    return r.stdout


@pytest.mark.parametrize('size', [5 * MiB + 10, 256 * MiB])
def test_random_reads_match_the_stored_bytes(object_store, size):
    store = object_store
    if store.name == 's3-moto' and size > 64 * MiB:
        pytest.skip('moto keeps objects in its memory: the small object shows the same paths')
    if store.name == 's3-rclone' and size > 64 * MiB:
        pytest.skip('the small object shows the same paths, in a fraction of the time')
    data = stored(store, 'mm/obj', size, seed=size)
    ds = dataset(store)
    rng = random.Random(7)
    for given in (size, 0):  # size known, or taken from the store
        obj = ds.open_ro('kiv-test', 'mm/obj', given, 1)
        view = memoryview(obj)
        assert len(view) == size
        lengths = [1, 10, 4095, 4096, 4097, MiB - 1, MiB + 1, 3 * MiB + 17]
        for i in range(200):
            pos = rng.randrange(size + 10)
            n = rng.choice(lengths)
            assert obj.seek(pos) == pos
            want = data[pos:pos + n]
            if i % 3 == 0:
                assert obj.read(n) == want, (pos, n)
            elif i % 3 == 1:
                buf = bytearray(n)
                got = obj.readinto(buf)
                assert got == len(want) and bytes(buf[:got]) == want, (pos, n)
            else:
                assert view[pos:pos + n] == want, (pos, n)
            assert obj.tell() == (pos + len(want) if i % 3 != 2 else pos)
        assert hashlib.sha256(view).digest() == hashlib.sha256(data).digest()
        del view
        obj.close()


def test_views_without_a_copy(kivstore_vhosts):
    torch = pytest.importorskip('torch')
    store = kivstore_vhosts
    data = stored(store, 'mm/tensor', 8 * MiB + 12)
    ds = dataset(store)
    obj = ds.open_ro('kiv-test', 'mm/tensor', 0, 1)
    view = memoryview(obj)
    assert (view.readonly, view.ndim, view.format, view.itemsize, view.nbytes) == (True, 1, 'B', 1, len(data))
    arr = numpy.frombuffer(obj, dtype=numpy.uint8)
    assert not arr.flags.writeable
    assert arr.tobytes() == data
    floats = numpy.frombuffer(obj, dtype=numpy.float32, count=(len(data) - 12) // 4, offset=12)
    assert floats.tobytes() == data[12:]
    # torch warns of a read-only buffer once per process: an earlier test may have had it
    with warnings.catch_warnings():
        warnings.filterwarnings('ignore', message='.*not writable', category=UserWarning)
        tensor = torch.frombuffer(obj, dtype=torch.uint8)
    assert bytes(tensor.numpy()) == data
    # the views share the mapping: one address for all of them
    assert arr.ctypes.data == tensor.data_ptr() == floats.ctypes.data - 12
    with pytest.raises(TypeError, match='read-only'):
        view[0:1] = b'x'
    # closing under a live view fails and keeps the mapping; afterwards it closes
    with pytest.raises(RuntimeError, match='close failed'):
        obj.close()
    assert view[-12:] == data[-12:]
    del view, arr, floats, tensor
    obj.close()
    # the object stays alive while a view of it does
    other = ds.open_ro('kiv-test', 'mm/tensor', len(data), 1)
    keep = memoryview(other)
    del other
    assert keep[:100] == data[:100] and keep[-100:] == data[-100:]
    keep.release()
    # other kinds have no buffer
    with pytest.raises(BufferError, match='only a mapped object'):
        memoryview(ds.open_ro('kiv-test', 'mm/tensor', 0, 0))


def test_concurrent_readers_of_one_unit(kivstore_vhosts):
    store = kivstore_vhosts
    data = stored(store, 'mm/shared', 16 * MiB)
    ds = dataset(store, prefetchConcurrency=1, prefetchWorker=1)
    # slow reads: the threads' faults on unit 9 overlap each other and the prefetch
    store.add_rule(op='GetObject', key='mm/shared', delay_ms=300, count=1000)
    obj = ds.open_ro('kiv-test', 'mm/shared', len(data), 1)
    view = memoryview(obj)
    want = {}
    got = {}

    def reader(i):
        off = 9 * MiB + i * 4096 * 7 + i
        want[i] = hashlib.sha256(data[off:off + MiB // 2]).hexdigest()
        # hashing a large buffer releases the interpreter lock
        got[i] = hashlib.sha256(view[off:off + MiB // 2]).hexdigest()

    threads = [threading.Thread(target=reader, args=(i,)) for i in range(8)]
    t0 = time.monotonic()
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    assert not any(t.is_alive() for t in threads)
    assert got == want
    print('8 readers of one unit: %.2f s' % (time.monotonic() - t0))
    store.clear_rules()
    del view
    obj.close()


@pytest.mark.parametrize('fill', ['', 'off'])
def test_a_failed_fault_fails_the_read(kivstore_vhosts, monkeypatch, fill):
    store = kivstore_vhosts
    monkeypatch.setenv(SWITCH, fill)
    data = stored(store, 'mm/broken', 4 * MiB + 5)
    ds = dataset(store)
    obj = ds.open_ro('kiv-test', 'mm/broken', len(data), 1)
    store.add_rule(op='GetObject', key='mm/broken', status=403, code='AccessDenied', count=0)
    t0 = time.monotonic()
    obj.seek(3 * MiB)
    with pytest.raises(RuntimeError, match=r'errno=\d+.*failed to pread \[key=/kiv-test/mm/broken\]'):
        obj.read(100)
    assert time.monotonic() - t0 < 60
    assert obj.err() > 0
    store.clear_rules()
    # failed for good: no zeros come out of it, neither by reads nor by views
    obj.seek(0)
    with pytest.raises(RuntimeError):
        obj.read(10)
    with pytest.raises(RuntimeError):
        obj.readinto(bytearray(10))
    with pytest.raises(BufferError, match='failed to pread'):
        memoryview(obj)
    obj.close()


MISUSE = '''
    size = int(sys.argv[4])
    data_head = bytes.fromhex(sys.argv[5])
    out = {}
    obj = ds.open_ro('kiv-test', 'mm/misuse', size, 1)
    obj.seek(size + 1000)
    out['past_end'] = [obj.read(10), obj.readinto(bytearray(10))]
    obj.size = 1 << 50           # the host's own value is not the mapped length
    out['after_size_write'] = [obj.read(10), obj.readinto(bytearray(10))]
    obj.seek(0)
    out['head'] = obj.read(8) == data_head
    obj.size = -7
    try:
        obj.read(1)
        out['negative_size'] = 'read'
    except RuntimeError as e:
        out['negative_size'] = str(e)
    obj.size = size
    obj.close()
    obj.close()
    for op in ('read', 'readinto', 'view'):
        try:
            if op == 'read':
                obj.read(1)
            elif op == 'readinto':
                obj.readinto(bytearray(4))
            else:
                memoryview(obj)
            out[op] = 'no error'
        except (RuntimeError, BufferError) as e:
            out[op] = type(e).__name__ + ': ' + str(e)
    out['past_end'] = [repr(v) for v in out['past_end']]
    out['after_size_write'] = [repr(v) for v in out['after_size_write']]
    print(json.dumps(out))
'''


def test_misuse_gives_errors_or_the_right_bytes(kivstore_vhosts):
    store = kivstore_vhosts
    data = stored(store, 'mm/misuse', 3 * MiB + 1)
    out = json.loads(run_child(store, MISUSE, str(len(data)), data[:8].hex()).splitlines()[-1])
    assert out['past_end'] == ["b''", '0']
    assert out['after_size_write'] == ["b''", '0']
    assert out['head'] is True
    assert out['negative_size'].startswith('read failed, errno=7')
    for op in ('read', 'readinto'):
        assert 'errno=9' in out[op] and 'object is closed [key=/kiv-test/mm/misuse]' in out[op], out[op]
    assert out['view'].startswith('BufferError: buffer failed, errno=9'), out['view']


def test_a_zero_size_object_fails_its_first_read(kivstore_vhosts):
    store = kivstore_vhosts
    store.client().put('mm/empty', b'')
    ds = dataset(store)
    obj = ds.open_ro('kiv-test', 'mm/empty', 0, 1)
    with pytest.raises(RuntimeError, match=r'errno=22.*failed to init object \[key=/kiv-test/mm/empty\]'):
        obj.read()
    assert obj.error_msg() == 'failed to init object [key=/kiv-test/mm/empty]'
    obj.close()


FORKED = '''
    size = int(sys.argv[4])
    obj = ds.open_ro('kiv-test', 'mm/fork', size, 1)
    head = obj.read(1 << 20)  # unit 0 whole: known to be filled when the fork comes
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        res = {}
        obj.seek(1000)
        res['filled'] = obj.read(16).hex()
        obj.seek(size - 16)
        try:
            res['unfilled'] = obj.read(16).hex()
        except RuntimeError as e:
            res['unfilled'] = str(e)
        os.write(w, json.dumps(res).encode())
        os._exit(0)
    os.close(w)
    _, status = os.waitpid(pid, 0)
    child = json.loads(os.read(r, 65536))
    obj.seek(size - 16)
    print(json.dumps({'status': status, 'child': child, 'parent_tail': obj.read(16).hex()}))
'''


def test_a_forked_child_never_reads_unfilled_pages(kivstore_vhosts):
    store = kivstore_vhosts
    data = stored(store, 'mm/fork', 12 * MiB)
    # unit 0 comes at once, every other unit long after the fork
    store.add_rule(op='GetObject', key='mm/fork', range='bytes=0-*', count=0)
    store.add_rule(op='GetObject', key='mm/fork', delay_ms=8000, count=0)
    out = json.loads(run_child(store, FORKED, str(len(data))).splitlines()[-1])
    store.clear_rules()
    assert out['status'] == 0
    assert out['child']['filled'] == data[1000:1016].hex()
    assert out['child']['unfilled'].startswith('read failed, errno=1'), out['child']
    assert 'not filled before the fork' in out['child']['unfilled']
    assert out['parent_tail'] == data[-16:].hex()


@pytest.mark.parametrize('fill, mode_line', [
    ('user-only', 'userfaultfd refused, retry with UFFD_USER_MODE_ONLY'),
    ('off', 'userfaultfd unavailable, reads fill the mapping explicitly [key=/kiv-test/mm/fallback]'),
])
def test_fill_where_userfaultfd_is_refused(kivstore_vhosts, monkeypatch, fill, mode_line):
    store = kivstore_vhosts
    monkeypatch.setenv(SWITCH, fill)
    data = stored(store, 'mm/fallback', 6 * MiB + 3)
    ds = dataset(store, prefetchConcurrency=2)
    obj = ds.open_ro('kiv-test', 'mm/fallback', 0, 1)
    obj.seek(5 * MiB - 7)
    assert obj.read(20) == data[5 * MiB - 7:5 * MiB + 13]
    buf = bytearray(2 * MiB)
    obj.seek(MiB + 1)
    assert obj.readinto(buf) == len(buf) and bytes(buf) == data[MiB + 1:3 * MiB + 1]
    assert numpy.frombuffer(obj, dtype=numpy.uint8).tobytes() == data
    obj.close()
    text = log_text(store)
    assert text.count(mode_line) == 1
    warns = [line for line in text.splitlines() if '|WARN|' in line]
    assert warns == ([line for line in warns if mode_line in line] if fill == 'off' else [])


def test_close_waits_for_the_prefetch(kivstore_vhosts):
    store = kivstore_vhosts
    data = stored(store, 'mm/slow', 24 * MiB)
    ds = dataset(store, prefetchConcurrency=4, prefetchWorker=2)
    store.add_rule(op='GetObject', key='mm/slow', delay_ms=150, count=0)
    store.reset_counters()
    obj = ds.open_ro('kiv-test', 'mm/slow', len(data), 1)
    assert obj.read(5) == data[:5]
    obj.close()
    # every unit was fetched by the time close returned, and nothing comes after it
    fetched = store.count('GetObject')
    assert pages_fetched(store, 'mm/slow') == {p: 1 for p in range(len(data) // 4096)}
    time.sleep(0.5)
    assert store.count('GetObject') == fetched
    store.clear_rules()
    text = log_text(store)
    assert text.index('object prefetch done') < text.index('close DataObjectMmapRO done')


def test_checkpoint_settings_and_their_warnings(kivstore_vhosts):
    store = kivstore_vhosts
    data = stored(store, 'mm/tuned', 3 * MiB)
    ds = dataset(store, prefetchIoSizeMB=12, prefetchConcurrency=0, prefetchWorker=65)
    obj = ds.open_ro('kiv-test', 'mm/tuned', 0, 1)
    assert obj.read() == data
    obj.close()
    text = log_text(store)
    for line in ("prefetchIoSizeMB '12' is too large, set to 8",
                 "prefetchConcurrency '0' is invalid, set to 24",
                 "prefetchWorker '65' is too large, set to 64",
                 'construct DataObjectMmapRO [size=0][prefetch_unit=8388608][prefetch_concurrency=24]'
                 '[prefetch_worker=64]'):
        assert line in text, line


@pytest.mark.parametrize('fill', ['move', ''])
def test_the_prefetch_fills_the_mapping_once(kivstore_vhosts, monkeypatch, fill):
    """The prefetch copies every unit into the read-only mapping once (the switch value "move" is
    not known to this build: the default fill). The bytes are the stored ones, each fetched once."""
    store = kivstore_vhosts
    monkeypatch.setenv(SWITCH, fill)
    data = stored(store, 'mm/huge', 9 * MiB + 123)
    ds = dataset(store, prefetchConcurrency=3, prefetchWorker=2)
    store.reset_counters()
    obj = ds.open_ro('kiv-test', 'mm/huge', len(data), 1)
    view = numpy.frombuffer(obj, dtype=numpy.uint8)
    start = view.__array_interface__['data'][0]
    assert start % (2 * MiB) == 0
    deadline = time.monotonic() + 60
    while len(pages_fetched(store, 'mm/huge')) < (len(data) + 4095) // 4096 and time.monotonic() < deadline:
        time.sleep(0.01)
    # every unit asked for: a touch now waits for the prefetch rather than faulting
    assert view.tobytes() == data
    assert set(pages_fetched(store, 'mm/huge').values()) == {1}
    del view
    obj.close()


def child_result(store, code, *args, env=None, timeout=120):
    """Runs code as run_child does and returns the finished process, whatever its status."""
    prologue = textwrap.dedent('''
        import os, sys, json, signal
        import kiv_connector as kc
        ds = kc.new_kiv_dataset(sys.argv[1], cred_path=sys.argv[2], config_path=sys.argv[3])
    ''')
    return subprocess.run([sys.executable, '-c', prologue + textwrap.dedent(code), store.endpoint,
                           store.cred_path, store.write_config(name='child.json'), *args],
                          capture_output=True, text=True, timeout=timeout, env=dict(os.environ, **(env or {})))


OUTLIVES_CLOSE = '''
    import hashlib, warnings
    import torch
    warnings.simplefilter('ignore')
    size = int(sys.argv[4])
    obj = ds.open_ro('kiv-test', 'mm/first', size, 1)
    tensor = torch.frombuffer(obj, dtype=torch.uint8)   # takes the pointer, keeps only the object
    obj.close()
    # another object mapped now may land where the first one was
    other = ds.open_ro('kiv-test', 'mm/second', size, 1)
    assert other.read(10) is not None
    print(hashlib.sha256(tensor.numpy().tobytes()).hexdigest())
    del tensor
    other.close()
'''


def test_a_tensor_of_the_mapping_outlives_close(kivstore_vhosts):
    store = kivstore_vhosts
    data = stored(store, 'mm/first', 3 * MiB + 5, seed=3)
    stored(store, 'mm/second', 3 * MiB + 5, seed=4)
    r = child_result(store, OUTLIVES_CLOSE, str(len(data)))
    assert r.returncode == 0, (r.returncode, r.stderr[-2000:])
    assert r.stdout.split()[-1] == hashlib.sha256(data).hexdigest()


# The child exports a view, reads unit 0, then the rest of the object fails to come; it prints
# what the tail of the view held. Never zeros: the touch must end the process with SIGBUS.
TOUCH_TAIL = '''
    size = int(sys.argv[4])
    obj = ds.open_ro('kiv-test', 'mm/gone', size, 1)
    view = memoryview(obj)
    assert bytes(view[:16]) is not None
    tail = bytes(view[-65536:])
    print('read', tail.count(0), len(tail), obj.err())
'''


def deny(status, code):
    def arm(store):
        # unit 0 comes; every later range fails
        store.add_rule(op='GetObject', key='mm/gone', range='bytes=0-*', count=0)
        store.add_rule(op='GetObject', key='mm/gone', status=status, code=code, count=0)
    return arm


def replace_shorter(store):
    store.client().put('mm/gone', b'x' * (2 * MiB))


def delete(store):
    assert store.client().request('DELETE', 'mm/gone').status == 204


@pytest.mark.parametrize('name, size_extra, arm', [
    ('forbidden', 0, deny(403, 'AccessDenied')),
    ('server-error', 0, deny(500, 'InternalError')),
    ('replaced-shorter', 0, replace_shorter),
    ('deleted', 0, delete),
    ('size-too-large', 3 * MiB, None),
])
def test_a_failed_fill_under_a_view_never_reads_as_zeros(kivstore_vhosts, name, size_extra, arm):
    store = kivstore_vhosts
    data = stored(store, 'mm/gone', 6 * MiB + 100, seed=5)
    if arm:
        arm(store)
    # the size is given: the object is not asked for it again
    r = child_result(store, TOUCH_TAIL, str(len(data) + size_extra))
    store.clear_rules()
    assert '\nread' not in r.stdout, r.stdout
    assert r.returncode == -signal.SIGBUS, (r.returncode, r.stderr[-2000:])


def test_a_failed_fill_makes_the_error_visible_at_once(kivstore_vhosts):
    store = kivstore_vhosts
    data = stored(store, 'mm/late', 8 * MiB, seed=6)
    store.add_rule(op='GetObject', key='mm/late', range='bytes=0-*', count=0)
    store.add_rule(op='GetObject', key='mm/late', status=403, code='AccessDenied', count=0)
    ds = dataset(store)
    obj = ds.open_ro('kiv-test', 'mm/late', len(data), 1)
    assert obj.read(10) == data[:10]  # the prefetch starts and fails meanwhile
    deadline = time.monotonic() + 60
    while obj.err() == 0 and time.monotonic() < deadline:
        time.sleep(0.05)
    store.clear_rules()
    assert obj.err() > 0 and 'failed to pread [key=/kiv-test/mm/late]' in obj.error_msg()
    with pytest.raises(RuntimeError, match='failed to pread'):
        obj.read(10)
    obj.close()


FORK_VIEW = '''
    size = int(sys.argv[4])
    obj = ds.open_ro('kiv-test', 'mm/forkview', size, 1)
    view = memoryview(obj)
    assert len(bytes(view[:1 << 20])) == 1 << 20   # unit 0 filled before the fork
    pid = os.fork()
    if pid == 0:
        tail = bytes(view[-16:])
        os.write(1, ('child read %s\\n' % tail.hex()).encode())
        os._exit(0)
    _, status = os.waitpid(pid, 0)
    print('status', status, bytes(view[-16:]).hex())
'''


def test_a_forked_child_touching_an_unfilled_view_gets_sigbus(kivstore_vhosts):
    store = kivstore_vhosts
    data = stored(store, 'mm/forkview', 12 * MiB, seed=7)
    store.add_rule(op='GetObject', key='mm/forkview', range='bytes=0-*', count=0)
    store.add_rule(op='GetObject', key='mm/forkview', delay_ms=4000, count=0)
    r = child_result(store, FORK_VIEW, str(len(data)))
    store.clear_rules()
    assert r.returncode == 0, r.stderr[-2000:]
    assert '\nchild read' not in r.stdout, r.stdout
    status, tail = r.stdout.split()[-2:]
    assert os.WIFSIGNALED(int(status)) and os.WTERMSIG(int(status)) == signal.SIGBUS
    assert tail == data[-16:].hex()


MANY = '''
    import resource, threading
    resource.setrlimit(resource.RLIMIT_NOFILE, (int(sys.argv[5]), int(sys.argv[5])))
    spare = [open('/dev/null') for _ in range(16)]  # for the look at the threads below
    size = int(sys.argv[4])
    objs, error = [], None
    for i in range(400):
        obj = ds.open_ro('kiv-test', 'mm/many', size, 1)
        try:
            obj.read(1)
        except RuntimeError as e:
            error = str(e)
            break
        objs.append(obj)
    for f in spare:
        f.close()
    names = {}
    for t in os.listdir('/proc/self/task'):
        with open('/proc/self/task/%s/comm' % t) as f:
            n = f.read().strip()
        names[n] = names.get(n, 0) + 1
    print(json.dumps({'opened': len(objs), 'error': error,
                      'threads': {k: v for k, v in names.items() if k.startswith(('obj-', 'ufd-'))}}))
    for o in objs:
        o.close()
'''


def test_many_mapped_objects_share_threads_and_fail_clearly_when_descriptors_run_out(kivstore_vhosts):
    store = kivstore_vhosts
    stored(store, 'mm/many', 100 << 10, seed=8)
    r = child_result(store, MANY, str(100 << 10), '256', timeout=120)
    assert r.returncode == 0, r.stderr[-3000:]
    out = json.loads(r.stdout.splitlines()[-1])
    assert out['opened'] >= 100, out
    assert out['error'] and 'errno=24' in out['error'], out
    assert out['threads'] == {'obj-executor': 1, 'ufd-worker': 2, 'obj-prefetch': 4}, out


WRITE_VIEW = '''
    import warnings
    import torch
    warnings.simplefilter('ignore')
    obj = ds.open_ro('kiv-test', 'mm/ro', int(sys.argv[4]), 1)
    tensor = torch.frombuffer(obj, dtype=torch.uint8)
    first = int(tensor[5])
    tensor[5] = (first + 1) % 256
    obj.seek(5)
    print('written', first, obj.read(1)[0], flush=True)
'''


def test_writes_through_a_view_never_change_the_object(kivstore_vhosts):
    store = kivstore_vhosts
    data = stored(store, 'mm/ro', 3 * MiB, seed=9)
    r = child_result(store, WRITE_VIEW, str(len(data)))
    assert '\nwritten' not in r.stdout, r.stdout
    assert r.returncode == -signal.SIGSEGV, (r.returncode, r.stderr[-2000:])


OPEN_AND_EXIT = '''
    obj = ds.open_ro('kiv-test', 'mm/exit', int(sys.argv[4]), 1)
    obj.read(1)
    other = ds.open_ro('kiv-test', 'mm/exit', int(sys.argv[4]), 1)
    memoryview(other)
'''


def test_a_process_may_exit_right_after_opening(kivstore_vhosts):
    store = kivstore_vhosts
    data = stored(store, 'mm/exit', 40 * MiB, seed=10)
    for _ in range(6):
        r = child_result(store, OPEN_AND_EXIT, str(len(data)), timeout=60)
        assert r.returncode == 0, r.stderr[-2000:]



NO_DESCRIPTORS = '''
    import resource
    resource.setrlimit(resource.RLIMIT_NOFILE, (256, 256))
    size = int(sys.argv[4])
    # the first mapped object of the process, with from none to a few descriptors left
    for free in range(16):
        fillers = []
        while True:
            try:
                fillers.append(os.open('/dev/null', os.O_RDONLY))
            except OSError:
                break
        for _ in range(free):
            os.close(fillers.pop())
        obj = ds.open_ro('kiv-test', 'mm/nofd', size, 1)
        try:
            got = obj.read(size)
            print(json.dumps([free, got.hex()]), flush=True)
        except RuntimeError as e:
            print(json.dumps([free, str(e)]), flush=True)
        obj.close()
        for fd in fillers:
            os.close(fd)
    obj = ds.open_ro('kiv-test', 'mm/nofd', size, 1)
    print(json.dumps([None, obj.read(size).hex()]), flush=True)
'''


def test_the_first_mapped_object_without_descriptors_fails_clearly(kivstore_vhosts):
    store = kivstore_vhosts
    data = stored(store, 'mm/nofd', 100 << 10, seed=11)
    r = child_result(store, NO_DESCRIPTORS, str(len(data)), timeout=60)
    assert r.returncode == 0, r.stderr[-3000:]
    results = [json.loads(x) for x in r.stdout.splitlines() if x.startswith('[')]
    assert len(results) == 17, r.stdout
    for free, got in results:
        # the object's bytes, or out of descriptors said as such: never another error, never a hang
        assert got == data.hex() or 'errno=24(' in got, (free, got)
    assert results[-1][1] == data.hex()
    assert any('errno=24(' in got for _, got in results)

"""Host calls that give the interpreter lock up while they wait ("releaseGil" in the dataset
configuration), against the local store: other Python threads keep running, reads from many
threads overlap, and host threads sharing one object, one iterator or the dataset's shared
resources are serialised where they must be."""

import hashlib
import os
import random
import struct
import threading
import time

import pytest

import kiv_connector as kc

B = 'kiv-test'
DELAY_MS = 1500
# small upload parts and ring, so that writes wait for uploads
SMALL_WRITER = {'writeIoSizeMB': 1, 'uploadIoSizeMB': 1, 'uploadBufferSizeMB': 2, 'uploadConcurrency': 2}


def dataset(store, release=True, checkpoint=None, **ds_config):
    groups = {'datasetConfig': dict(ds_config, releaseGil=release)}
    if checkpoint:
        groups['checkpointConfig'] = checkpoint
    return kc.new_kiv_dataset(store.endpoint, cred_path=store.cred_path,
                              config_path=store.write_config(**groups))


def put(store, key, data):
    assert store.client().put(key, data).status == 200
    return data


def stored(store, key):
    r = store.client().get(key)
    assert r.status == 200, r
    return r.body


def log_text(store):
    path = store.base / 'log' / 'connector.log_0'
    return path.read_text() if path.exists() else ''


def run_threads(count, target, seconds=120):
    """Runs target(i) on count threads started together; re-raises the first failure. A
    thread still running after `seconds` fails the test instead of hanging the run."""
    start = threading.Barrier(count)
    errors = []

    def body(i):
        try:
            start.wait()
            target(i)
        except BaseException as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=body, args=(i,), daemon=True) for i in range(count)]
    for t in threads:
        t.start()
    deadline = time.monotonic() + seconds
    for t in threads:
        t.join(max(0.0, deadline - time.monotonic()))
    assert not any(t.is_alive() for t in threads), 'threads still running after %d s' % seconds
    if errors:
        raise errors[0]


class Ticker:
    """A Python thread noting the time every 2 ms: it only notes while it can get the lock."""

    def __init__(self):
        self.times = []
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        while not self._stop.is_set():
            time.sleep(0.002)
            self.times.append(time.monotonic())

    def __enter__(self):
        self._thread.start()
        while len(self.times) < 3:  # running before the call starts
            time.sleep(0.002)
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()
        return False

    def during(self, call):
        """Runs call; the ticks during it, the longest stretch without a tick, and its time."""
        t0 = time.monotonic()
        call()
        t1 = time.monotonic()
        stamps = [t0] + [t for t in list(self.times) if t0 < t < t1] + [t1]
        return len(stamps) - 2, max(b - a for a, b in zip(stamps, stamps[1:])), t1 - t0


def make_shard(store, tmp_path, name, count):
    """A tar archive of count small files with its index in the store; {member: bytes}."""
    src = tmp_path / name
    src.mkdir()
    for i in range(count):
        (src / ('f%04d' % i)).write_bytes(b'%04d' % i + os.urandom(100 + 13 * i))
    ds = dataset(store, release=False)
    tar_key, idx_key = 'shard/%s.tar' % name, 'shard/%s.idx' % name
    assert ds.gen_tar_archive('kiv://%s/%s' % (B, tar_key), 'kiv://%s/%s' % (B, idx_key), str(src)) == 0
    members = {}
    for k in range(count):
        o = ds.open_ro(B, tar_key, k, 3, idx_key)
        members[k] = o.read()
        assert members[k] == (src / os.path.basename(o.key)).read_bytes()
    return tar_key, idx_key, members


# ---- other Python threads run while a call waits ------------------------------------------
#
# Each case prepares one call that waits DELAY_MS on the store (a latency rule on its key, or
# the listing delay) and returns it; the call checks its own result.

def case_read(store, ds, tmp_path):
    data = put(store, 'w/read', os.urandom(300000))
    o = ds.open_ro(B, 'w/read', len(data), 0)
    store.add_rule(key='w/read', delay_ms=DELAY_MS)
    return lambda: o.read() == data


def case_readinto(store, ds, tmp_path):
    data = put(store, 'w/readinto', os.urandom(300000))
    o = ds.open_ro(B, 'w/readinto', len(data), 0)
    store.add_rule(key='w/readinto', delay_ms=DELAY_MS)
    buf = bytearray(len(data))
    return lambda: o.readinto(buf) == len(data) and buf == data


def case_readline(store, ds, tmp_path):
    put(store, 'w/lines', b'first line\nsecond\n')
    o = ds.open_ro(B, 'w/lines', 0, 0)
    store.add_rule(key='w/lines', delay_ms=DELAY_MS)
    return lambda: o.readline() == b'first line\n'


def case_seek_end(store, ds, tmp_path):
    put(store, 'w/size', b'x' * 1234)
    o = ds.open_ro(B, 'w/size', 0, 0)  # size unknown: learnt from the store
    store.add_rule(key='w/size', delay_ms=DELAY_MS)
    return lambda: o.seek(0, 2) == 1234


def case_open_memory(store, ds, tmp_path):
    data = put(store, 'w/mem', os.urandom(5000))
    store.add_rule(key='w/mem', delay_ms=DELAY_MS)
    return lambda: ds.open_ro(B, 'w/mem', 0, 2).read() == data


def case_open_tar_member(store, ds, tmp_path):
    tar_key, idx_key, members = make_shard(store, tmp_path, 'open', 3)
    store.add_rule(key=idx_key, delay_ms=DELAY_MS)
    return lambda: ds.open_ro(B, tar_key, 2, 3, idx_key).read() == members[2]


def case_list_from_tar(store, ds, tmp_path):
    tar_key, idx_key, members = make_shard(store, tmp_path, 'list', 3)
    store.add_rule(key=idx_key, delay_ms=DELAY_MS)
    return lambda: [o.read() for o in ds.list_from_tar(B, tar_key, idx_key, [], [])] == list(members.values())


def case_listing(store, ds, tmp_path):
    put(store, 'w/listed', b'one')
    store.settings(list_page_delay_ms=DELAY_MS)
    return lambda: [o.key for o in ds.list(B, 'w/')] == ['/%s/w/listed' % B]


def case_prefetched_next(store, ds, tmp_path):
    data = put(store, 'w/pre', os.urandom(4000))
    store.add_rule(key='w/pre', delay_ms=DELAY_MS)
    # made inside the call: its prefetch starts at once and could finish before a later next()
    return lambda: next(ds.list_from_uris([kc.new_data_object('kiv://%s/w/pre' % B)], True, False)).read() == data


def case_write(store, ds, tmp_path):
    w = ds.open_wo(B, 'w/written')
    store.add_rule(key='w/written', delay_ms=DELAY_MS)  # the upload's start
    data = os.urandom(3 << 20)
    return lambda: w.write(data) == len(data) and w.close() == 0


def case_close(store, ds, tmp_path):
    w = ds.open_wo(B, 'w/closed')
    w.write(b'small checkpoint')
    store.add_rule(key='w/closed', delay_ms=DELAY_MS)
    return lambda: w.close() == 0 and stored(store, 'w/closed') == b'small checkpoint'


def case_gen_tar_archive(store, ds, tmp_path):
    src = tmp_path / 'gen'
    src.mkdir()
    (src / 'a').write_bytes(b'alpha')
    store.add_rule(key='w/gen.tar', delay_ms=DELAY_MS)
    return lambda: ds.gen_tar_archive('kiv://%s/w/gen.tar' % B, str(tmp_path / 'gen.idx'), str(src)) == 0


WAITING_CALLS = [case_read, case_readinto, case_readline, case_seek_end, case_open_memory,
                 case_open_tar_member, case_list_from_tar, case_listing, case_prefetched_next,
                 case_write, case_close, case_gen_tar_archive]


@pytest.mark.parametrize('case', WAITING_CALLS, ids=lambda c: c.__name__[5:])
def test_other_threads_run_while_a_call_waits(kivstore_vhosts, tmp_path, case):
    store = kivstore_vhosts
    ds = dataset(store, checkpoint=SMALL_WRITER)
    call = case(store, ds, tmp_path)
    result = []
    with Ticker() as ticker:
        ticks, gap, took = ticker.during(lambda: result.append(call()))
    assert result == [True]
    assert took >= DELAY_MS / 1000 * 0.9, 'the call did not wait: the case does not test anything'
    # about 750 ticks at 2 ms; a loaded machine still gives far more than 25, and never
    # stops the ticker for half the wait
    assert ticks >= 25 and gap < DELAY_MS / 1000 / 2, (ticks, gap, took)


@pytest.mark.parametrize('case', [case_read, case_listing, case_write], ids=lambda c: c.__name__[5:])
def test_without_the_key_a_waiting_call_keeps_the_lock(kivstore_vhosts, tmp_path, case):
    store = kivstore_vhosts
    ds = dataset(store, release=False, checkpoint=SMALL_WRITER)
    call = case(store, ds, tmp_path)
    result = []
    with Ticker() as ticker:
        ticks, gap, took = ticker.during(lambda: result.append(call()))
    assert result == [True]
    # the ticker stood still for the whole wait (it may tick between the case's calls)
    assert gap >= DELAY_MS / 1000 * 0.9, (ticks, gap, took)


# ---- reads from many threads overlap -----------------------------------------------------

def test_eight_threads_read_faster_than_one(kivstore_vhosts):
    store = kivstore_vhosts
    count, delay = 24, 0.2
    objs = {'par/%02d' % i: put(store, 'par/%02d' % i, os.urandom(65536 + i)) for i in range(count)}
    keys = sorted(objs)
    store.add_rule(op='GetObject', key='par/*', delay_ms=int(delay * 1000), count=100000)

    def timed(ds, threads):
        def read_share(i):
            for k in keys[i::threads]:
                assert ds.open_ro(B, k, len(objs[k]), 0).read() == objs[k]
        t0 = time.monotonic()
        run_threads(threads, read_share)
        return time.monotonic() - t0

    on, off = dataset(store), dataset(store, release=False)
    one = timed(on, 1)
    eight = timed(on, 8)
    eight_off = timed(off, 8)
    print('24 reads of 64 KiB, 200 ms each at the store: 1 thread %.2f s, 8 threads %.2f s, '
          '8 threads without the key %.2f s' % (one, eight, eight_off))
    assert one >= count * delay
    # ideally 3 reads' time; bounded at half of the one thread's
    assert eight < one / 2, (one, eight)
    # without the key the reads take turns
    assert eight_off >= count * delay, eight_off


# ---- one object, two threads -------------------------------------------------------------

def offsets_data(size):
    """Every 8-byte word holds its own offset: any aligned read tells where it started."""
    return b''.join(struct.pack('>Q', p) for p in range(0, size, 8))


def check_slice(data, got, count):
    if not got:
        return
    start = struct.unpack('>Q', got[:8])[0]
    assert start % 8 == 0 and start < len(data), start
    assert len(got) == min(count, len(data) - start)
    assert got == data[start:start + len(got)]


@pytest.mark.parametrize('kind', [0, 1, 2], ids=['streaming', 'mapped', 'memory'])
def test_two_threads_share_one_read_object(kivstore_vhosts, kind):
    store = kivstore_vhosts
    data = put(store, 'one/obj', offsets_data(3 << 20))
    store.add_rule(op='GetObject', key='one/obj', delay_ms=5, count=100000)
    ds = dataset(store)
    # a memory object learns its size as it loads
    obj = ds.open_ro(B, 'one/obj', 0 if kind == 2 else len(data), kind)

    def use(i):
        rng = random.Random(i)
        for _ in range(150):
            obj.seek(rng.randrange(0, len(data), 8))
            count = 8 * rng.randrange(1, 40000)
            if rng.random() < 0.5:
                check_slice(data, obj.read(count), count)
            else:
                buf = bytearray(count)
                n = obj.readinto(buf)
                check_slice(data, bytes(buf[:n]), count)
                assert not any(buf[n:])
            assert obj.tell() % 8 == 0

    run_threads(2, use)
    obj.seek(0)
    assert obj.read() == data


def test_two_threads_write_one_object(kivstore_vhosts):
    store = kivstore_vhosts
    store.add_rule(op='UploadPart', delay_ms=20, count=100000)
    ds = dataset(store, checkpoint=SMALL_WRITER)
    w = ds.open_wo(B, 'one/written')
    records = 20

    def record(tid, seq):
        size = random.Random(tid * 1000 + seq).choice([1, 700, 65536, 300000, 1500000])
        fill = hashlib.sha256(b'%d/%d' % (tid, seq)).digest()
        return b'REC' + struct.pack('>BII', tid, seq, size) + (fill * (size // 32 + 1))[:size]

    def write_all(tid):
        for seq in range(records):
            r = record(tid, seq)
            assert w.write(r) == len(r)

    run_threads(2, write_all)
    assert w.close() == 0
    body = stored(store, 'one/written')
    # each write whole and in its thread's order, the two threads' writes interleaved
    seen = {0: [], 1: []}
    at = 0
    while at < len(body):
        assert body[at:at + 3] == b'REC', at
        tid, seq, size = struct.unpack('>BII', body[at + 3:at + 12])
        r = record(tid, seq)
        assert body[at:at + len(r)] == r, (tid, seq)
        seen[tid].append(seq)
        at += len(r)
    assert seen == {0: list(range(records)), 1: list(range(records))}


def test_closing_while_another_thread_reads(kivstore_vhosts):
    """A mapped object closed by one thread while another reads it (its units still loading,
    or loaded): each read gives the right bytes or fails; none reads an unmapped range."""
    store = kivstore_vhosts
    data = put(store, 'one/mapped', os.urandom(8 << 20))
    store.add_rule(op='GetObject', key='one/mapped', delay_ms=30, count=100000)
    ds = dataset(store)
    for round_ in range(6):
        obj = ds.open_ro(B, 'one/mapped', len(data), 1)
        outcome = {'read': 0, 'failed': 0}

        def use(i):
            if i == 1:
                time.sleep(0.02 * round_)
                assert obj.close() == 0
                return
            for _ in range(10):
                try:
                    obj.seek(0)
                    got = obj.read()
                except RuntimeError as e:
                    assert 'read failed' in str(e)
                    outcome['failed'] += 1
                else:
                    assert got == data
                    outcome['read'] += 1

        run_threads(2, use)
        assert outcome['read'] + outcome['failed'] == 10
        assert obj.closed


def test_buffer_export_and_reads_share_the_set_up(kivstore_vhosts):
    """The first use of a mapped object sets its mapping up: from four threads at once,
    by a read and by memoryview, it is set up once and every view shows the bytes."""
    store = kivstore_vhosts
    data = put(store, 'one/view', os.urandom(1 << 20))
    store.add_rule(op='GetObject', key='one/view', delay_ms=20, count=100000)
    ds = dataset(store)
    for _ in range(3):
        obj = ds.open_ro(B, 'one/view', len(data), 1)

        def use(i):
            if i:
                with memoryview(obj) as view:
                    assert view.tobytes() == data
            else:  # one reader: the position is the object's
                assert obj.read() == data

        run_threads(4, use)
        assert obj.close() == 0


# ---- one iterator, many threads ----------------------------------------------------------

@pytest.mark.parametrize('how', ['list', 'uris', 'uris_prefetch', 'tar', 'tar_prefetch'])
def test_threads_share_one_iterator(kivstore_vhosts, tmp_path, how):
    store = kivstore_vhosts
    tar = how.startswith('tar')
    if tar:
        tar_key, idx_key, members = make_shard(store, tmp_path, 'shared', 60)
        expected = {str(k): v for k, v in members.items()}
    else:
        expected = {'/%s/it/%03d' % (B, i): put(store, 'it/%03d' % i, os.urandom(1000 + i)) for i in range(60)}
    store.add_rule(op='GetObject', delay_ms=5, count=100000)
    ds = dataset(store, prefetchConcurrency=4, prefetchMB=64)
    if how == 'list':
        it = ds.list(B, 'it/')
    elif tar:
        it = ds.list_from_tar(B, tar_key, idx_key, [], [], how == 'tar_prefetch')
    else:
        it = ds.list_from_uris([kc.new_data_object('kiv:/' + k) for k in sorted(expected)], how == 'uris_prefetch',
                               False)
    got = [[] for _ in range(8)]

    def consume(i):
        while True:
            try:
                o = next(it)
            except StopIteration:
                break
            got[i].append((o.label if tar else o.key, o.read()))
            # its pool buffer back before the next wait: eight holders would hold the pool
            del o

    run_threads(8, consume)
    items = [x for part in got for x in part]
    assert sorted(name for name, _ in items) == sorted(expected)  # each item once
    assert all(expected[name] == body for name, body in items)


# ---- the dataset's shared resources, first used from many threads -----------------------

def test_prefetch_resources_made_once(kivstore_vhosts):
    store = kivstore_vhosts
    objs = {'pr/%02d' % i: put(store, 'pr/%02d' % i, os.urandom(2000 + i)) for i in range(8)}
    for _ in range(3):
        before = log_text(store).count('init global prefetch resources')
        # 32 buffers: each of the eight iterators keeps one in its consumer's hand
        ds = dataset(store, prefetchConcurrency=4, prefetchMB=512)

        def iterate(i):
            keys = sorted(objs)[i:] + sorted(objs)[:i]
            it = ds.list_from_uris([kc.new_data_object('kiv://%s/%s' % (B, k)) for k in keys], True, False)
            assert [o.read() for o in it] == [objs[k] for k in keys]

        run_threads(8, iterate)
        assert log_text(store).count('init global prefetch resources') == before + 1
        del ds


def test_tar_archive_opened_once(kivstore_vhosts, tmp_path):
    store = kivstore_vhosts
    tar_key, idx_key, members = make_shard(store, tmp_path, 'cache', 8)
    store.add_rule(key=idx_key, delay_ms=100, count=100000)
    for _ in range(3):
        before = log_text(store).count('open tar archive ')
        ds = dataset(store)

        def use(i):
            if i % 2:
                assert ds.open_ro(B, tar_key, i, 3, idx_key).read() == members[i]
            else:
                it = ds.list_from_tar(B, tar_key, idx_key, [i], [1])
                assert [o.read() for o in it] == [members[i]]

        run_threads(8, use)
        assert log_text(store).count('open tar archive ') == before + 1
        del ds

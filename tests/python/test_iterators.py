"""Prefetching iterators against the local store: host lists (list_from_uris) and tar members
(list_from_tar) with order, errors, shares, shuffling, teardown, fork and bounded memory."""

import collections
import os
import threading
import time

import pytest

import kiv_connector as kc

B = 'kiv-test'
# 4 buffers of 16 MiB: prefetchMB / 16, raised to the concurrency
SMALL_POOL = {'prefetchConcurrency': 4, 'prefetchMB': 64}


def dataset(store, id=0, total=1, **ds_config):
    return kc.new_kiv_dataset(store.endpoint, cred_path=store.cred_path, id=id, total=total,
                              config_path=store.write_config(datasetConfig=ds_config))


def put_objects(store, prefix, count, size_of=lambda i: 100 + i):
    """count objects prefix + k%05d holding their own name and filler; returns {key: bytes}."""
    c = store.client()
    out = {}
    for i in range(count):
        key = '%sk%05d' % (prefix, i)
        body = (key.encode() + b':' + bytes([i % 251]) * size_of(i))[:max(size_of(i), len(key) + 1)]
        assert c.put(key, body).status == 200
        out[key] = body
    return out


def descs(keys, scheme=True):
    return [kc.new_data_object(('kiv://%s/%s' if scheme else '/%s/%s') % (B, k), 0, 'L' + k) for k in keys]


def log_text(store):
    return (store.base / 'log' / 'connector.log_0').read_text()


def finishes(fn, seconds=120):
    """Runs fn in a thread; whether it returned within the time (a hang fails the test
    instead of stalling the run)."""
    t = threading.Thread(target=fn, daemon=True)
    t.start()
    t.join(seconds)
    return not t.is_alive()


@pytest.mark.parametrize('prefetch', [False, True])
def test_objects_come_in_list_order(kivstore_vhosts, prefetch):
    store = kivstore_vhosts
    objs = put_objects(store, 'ord/', 40, size_of=lambda i: 1000 * (i % 7) + 10)
    keys = sorted(objs)
    # the first entries answer late, so that later loads finish first
    for k in keys[:3]:
        store.add_rule(op='GetObject', key=k, delay_ms=400, count=10)
    ds = dataset(store, **SMALL_POOL)
    # both key forms name the same object
    uris = descs(keys[::2]) + descs(keys[1::2], scheme=False)
    want = keys[::2] + keys[1::2]
    it = ds.list_from_uris(uris, prefetch, False)
    assert len(it) == 0
    got = [(o.key, o.label, o.read()) for o in it]
    assert got == [('/%s/%s' % (B, k), 'L' + k, objs[k]) for k in want]
    if prefetch:
        assert 'init global prefetch resources ' in log_text(store)
        assert 'get python iterator with prefetch' in log_text(store)


def test_empty_list_ends_at_once(kivstore_vhosts):
    ds = dataset(kivstore_vhosts, **SMALL_POOL)
    for prefetch in (False, True):
        assert list(ds.list_from_uris([], prefetch, True)) == []


def test_a_str_in_the_list_is_the_cast_error(kivstore_vhosts):
    ds = dataset(kivstore_vhosts)
    with pytest.raises(RuntimeError):
        ds.list_from_uris([kc.new_data_object('/kiv-test/x'), 'kiv://kiv-test/y'], True, False)


def test_failed_items_in_the_middle(kivstore_vhosts):
    store = kivstore_vhosts
    objs = put_objects(store, 'err/', 6)
    keys = sorted(objs)
    store.add_rule(op='GetObject', key=keys[3], status=403, count=1000)
    ds = dataset(store, **SMALL_POOL)
    entries = keys[:2] + ['err/missing'] + keys[2:]
    good = [objs[k] for k in keys if k != keys[3]]

    # prefetch with errors included: one error object each, in place
    got = [(o.key, o.err()) if o.size < 0 else o.read() for o in ds.list_from_uris(descs(entries), True, True)]
    assert got[2] == ('/kiv-test/err/missing', 2)
    assert got[4][0] == '/kiv-test/' + keys[3] and got[4][1] not in (0, 2)
    assert got[:2] + got[3:4] + got[5:] == good

    def read_all(it, fails_on_read):
        it = iter(it)
        read, raised = [], 0
        while True:
            try:
                o = next(it)
            except StopIteration:
                return read, raised
            except RuntimeError as e:
                assert str(e).startswith('failed to get next object, key=/kiv-test/' + keys[3])
                raised += 1
                continue
            try:
                read.append(o.read())
            except RuntimeError:
                assert fails_on_read
                raised += 1

    # prefetch without: the missing object is skipped with an ERROR line, the other
    # failure is one RuntimeError that iteration goes on past
    assert read_all(ds.list_from_uris(descs(entries), True, False), False) == (good, 1)
    assert 'failed to get next object, key: /kiv-test/err/missing, err: No such file or directory' \
        in log_text(store)
    # without prefetch objects open when read: both fail there, the rest reads
    assert read_all(ds.list_from_uris(descs(entries), False, False), True) == (good, 2)


def make_shard(store, tmp_path, name, count, size_of=lambda i: 50 + 37 * i):
    """A tar archive of count files with its index in the store; member k holds files[k]."""
    src = tmp_path / name
    src.mkdir()
    data = {}
    for i in range(count):
        p = src / ('f%05d' % i)
        p.write_bytes(b'%05d' % i + os.urandom(size_of(i)))
        data[str(p)] = p.read_bytes()
    ds = dataset(store)
    tar_key, idx_key = 'shard/%s.tar' % name, 'shard/%s.idx' % name
    assert ds.gen_tar_archive('kiv://%s/%s' % (B, tar_key), 'kiv://%s/%s' % (B, idx_key), str(src)) == 0
    members = {}
    for k in range(count):
        o = ds.open_ro(B, tar_key, k, 3, idx_key)
        members[k] = (o.key, o.read())
        assert data[o.key] == members[k][1]
    return tar_key, idx_key, members


def labels_of(it, members):
    out = []
    for o in it:
        k = int(o.label)
        assert (o.key, o.read()) == members[k]
        out.append(k)
    return out


def test_tar_shares_and_ranges(kivstore_vhosts, tmp_path):
    store = kivstore_vhosts
    tar_key, idx_key, members = make_shard(store, tmp_path, 'shares', 50)
    for total in (1, 3, 4, 7, 60):
        for prefetch in (False, True):
            seen = []
            for rank in range(total):
                ds = dataset(store, id=rank, total=total, **SMALL_POOL)
                it = ds.list_from_tar(B, tar_key, idx_key, [], [], prefetch)
                got = labels_of(it, members)
                assert len(it) == len(got)
                seen += got
            assert sorted(seen) == list(range(50)), (total, prefetch)  # disjoint and complete
    ds = dataset(store, **SMALL_POOL)
    # one range without prefetch, in archive order, cut at the member count
    assert labels_of(ds.list_from_tar(B, tar_key, idx_key, [45], [100]), members) == list(range(45, 50))
    # members by number (chunks without sizes) go through the host-list iterator, in order
    assert labels_of(ds.list_from_tar(B, tar_key, idx_key, [10, 0, 49], [], True), members) == [10, 0, 49]
    assert 'list from tar indices with prefetch' in log_text(store)
    for chunks, sizes, prefetch, text in [
            ([0, 10], [], False, 'Invalid argument'),     # numbers are only served with prefetch
            ([0, 10], [5, 5], False, 'Invalid argument'),  # several ranges need prefetch
            ([0, 10], [5], True, 'Invalid argument'),
            ([50, 70], [5, 5], True, 'Numerical result out of range'),
    ]:
        with pytest.raises(RuntimeError, match='^list_from_tar failed, failed to create tarfile iterator: ' + text):
            ds.list_from_tar(B, tar_key, idx_key, chunks, sizes, prefetch)
    # the store opens lazily: the missing index shows when the archive reads it
    with pytest.raises(RuntimeError, match="^list_from_tar failed, failed to .*No such file or directory"):
        ds.list_from_tar(B, tar_key, 'shard/none.idx', [], [])


def test_shuffle_yields_every_member_once(kivstore_vhosts, tmp_path):
    store = kivstore_vhosts
    tar_key, idx_key, members = make_shard(store, tmp_path, 'shuf', 120, size_of=lambda i: 3000)
    ds = dataset(store, prefetchConcurrency=4, prefetchMB=256)  # 16 buffers
    orders = []
    for _ in range(3):
        it = ds.list_from_tar(B, tar_key, idx_key, [0, 40, 80], [40, 40, 40], True)
        got = labels_of(it, members)
        assert collections.Counter(got) == collections.Counter(range(120))
        orders.append(got)
    # each run seeds its own generator: the orders differ
    assert len({tuple(o) for o in orders}) == 3
    assert 'TarFileIterator need shuffle, set shuffle size ' in log_text(store)


def test_drop_after_two_of_a_thousand(kivstore_vhosts):
    store = kivstore_vhosts
    objs = put_objects(store, 'drop/', 20, size_of=lambda i: 64 << 10)
    keys = sorted(objs)
    ds = dataset(store, prefetchConcurrency=8, prefetchMB=128)
    it = ds.list_from_uris(descs(keys * 50), True, False)
    first = [next(it), next(it)]
    assert [o.read() for o in first] == [objs[keys[0]], objs[keys[1]]]
    del first
    holder = [it]
    del it
    t0 = time.monotonic()
    assert finishes(holder.clear)
    print('dropped after 2 of 1000 in %.3f s' % (time.monotonic() - t0))
    del ds
    # the pool saw every buffer home when the dataset stopped it
    assert 'delete allocator in stop' in log_text(store)


def test_drop_while_the_host_holds_every_buffer(kivstore_vhosts, tmp_path):
    store = kivstore_vhosts
    objs = put_objects(store, 'hold/', 10, size_of=lambda i: 1000)
    keys = sorted(objs)
    tar_key, idx_key, members = make_shard(store, tmp_path, 'hold', 40)
    ds = dataset(store, **SMALL_POOL)
    for make in (lambda: ds.list_from_uris(descs(keys * 3), True, False),
                 lambda: ds.list_from_tar(B, tar_key, idx_key, [], [], True),
                 lambda: ds.list_from_tar(B, tar_key, idx_key, [0, 20], [20, 20], True)):
        it = make()
        held = [next(it) for _ in range(4)]  # the whole pool
        holder = [it]
        del it
        assert finishes(holder.clear)
        assert all(o.size > 0 for o in held)
        del held
    del ds
    assert 'delete allocator in stop' in log_text(store)


@pytest.mark.parametrize('count', [2, 3])
def test_zip_of_prefetching_iterators(kivstore_vhosts, tmp_path, count):
    store = kivstore_vhosts
    objs = put_objects(store, 'zip/', 30, size_of=lambda i: 2000)
    keys = sorted(objs)
    tar_key, idx_key, members = make_shard(store, tmp_path, 'zip', 60)
    ds = dataset(store, **SMALL_POOL)
    rows = []

    def run():
        a = ds.list_from_uris(descs(keys), True, False)
        time.sleep(0.5)  # alone, the first fills the whole pool before the others start
        others = [ds.list_from_tar(B, tar_key, idx_key, [0, 30], [30, 30], True)]
        if count == 3:
            others.append(ds.list_from_uris(descs(keys[::-1]), True, False))
        for x, *ys in zip(a, *others):
            rows.append([x.read()] + [y.read() if y.label.startswith('L') else int(y.label) for y in ys])
    assert finishes(run)
    assert [r[0] for r in rows] == [objs[k] for k in keys]
    assert len({r[1] for r in rows}) == 30
    if count == 3:
        assert [r[2] for r in rows] == [objs[k] for k in keys[::-1]]


def loads_in_flight(store, prefix, size, declared, pool, delay_ms, **call):
    """GETs in flight at once when 12 objects of `size` (declared as `declared`) are read through
    a pool of `pool` buffers and a 1 MiB budget: every answer waits `delay_ms`, so every GET
    the store sees before the first answer was in flight."""
    objs = put_objects(store, prefix, 12, size_of=lambda i: size)
    keys = sorted(objs)
    ds = dataset(store, prefetchConcurrency=pool, prefetchMB=1)
    uris = [kc.new_data_object('kiv://%s/%s' % (B, k), declared) for k in keys]
    store.reset_counters()
    store.settings(first_byte_delay_ms=delay_ms)
    try:
        got = [o.read() for o in ds.list_from_uris(uris, True, False, **call)]
    finally:
        store.settings(first_byte_delay_ms=0)
    assert got == [objs[k] for k in keys]
    times = [r['time'] for r in store.requests() if r['op'] == 'GetObject']
    assert len(times) == 12
    return sum(t < times[0] + (delay_ms - 100) / 1000 for t in times)


@pytest.mark.parametrize('size, declared, in_flight', [
    (1000, 1000, 8),        # small objects: the whole pool
    (1000, 0, 4),           # sizes not known yet: the fair share
    (512 << 10, 512 << 10, 4),  # 8 x 512 KiB would pass the 1 MiB budget: the fair share
])
def test_a_lone_iterator_loads_into_the_pool_within_the_budget(kivstore_vhosts, size, declared, in_flight):
    """Alone on a pool of 8 buffers (budget 1 MiB), an iterator of small objects has a load
    in flight per buffer."""
    assert loads_in_flight(kivstore_vhosts, 'lone/', size, declared, pool=8, delay_ms=800) == in_flight


@pytest.mark.parametrize('size, declared, concurrency, in_flight', [
    (1000, 1000, 12, 12),   # small objects of known size: buffers of their size beyond the pool's 4
    (1000, 1000, 0, 4),     # the configured concurrency
    (1000, 1000, 300, 12),  # bounded: at most 256, and no more than the entries
    (1000, 0, 12, 2),       # sizes unknown: the pool's buffers, the fair share until one loads
    (200 << 10, 200 << 10, 12, 4),  # 12 x 200 KiB would pass the 1 MiB budget: the pool's
])
def test_a_call_sets_its_own_concurrency(kivstore_vhosts, size, declared, concurrency, in_flight):
    """A pool of 4 buffers and a budget of 1 MiB."""
    assert loads_in_flight(kivstore_vhosts, 'call/', size, declared, pool=4, delay_ms=600,
                           concurrency=concurrency) == in_flight


def test_a_slow_object_holds_up_no_later_loads(kivstore_vhosts):
    """Two loads at a time and the first object slow: the loads after it finish and wait to be
    queued in order without keeping the next ones from starting, up to the 8 buffers."""
    store = kivstore_vhosts
    objs = put_objects(store, 'slow/', 12, size_of=lambda i: 1000)
    keys = sorted(objs)
    store.add_rule(op='GetObject', key=keys[0], delay_ms=1500, count=1)
    ds = dataset(store, prefetchConcurrency=2, prefetchMB=128)
    uris = [kc.new_data_object('kiv://%s/%s' % (B, k), 1000) for k in keys]
    store.reset_counters()
    assert [o.read() for o in ds.list_from_uris(uris, True, False)] == [objs[k] for k in keys]
    times = [r['time'] for r in store.requests() if r['op'] == 'GetObject']
    assert len(times) == 12
    assert sum(t < times[0] + 1.2 for t in times) == 8


def test_prefetch_again_in_a_forked_child(kivstore_vhosts, env):
    store = kivstore_vhosts
    objs = put_objects(store, 'fork/', 12, size_of=lambda i: 5000)
    keys = sorted(objs)
    cfg = store.write_config(datasetConfig=SMALL_POOL)
    r = env.run_py(f"""
        import os, kiv_connector as kc
        ds = kc.new_kiv_dataset({store.endpoint!r}, cred_path={store.cred_path!r}, config_path={cfg!r})
        uris = [kc.new_data_object('kiv://{B}/' + k) for k in {keys!r}]
        first = [o.read() for o in ds.list_from_uris(uris, True, False)]
        pid = os.fork()
        if pid == 0:
            again = [o.read() for o in ds.list_from_uris(uris, True, False)]
            os._exit(0 if again == first and len(again) == {len(keys)} else 3)
        _, status = os.waitpid(pid, 0)
        print("child status", status, "pid", pid, flush=True)
        assert [o.read() for o in ds.list_from_uris(uris, True, False)] == first
    """)
    assert 'child status 0' in r.stdout, r.stdout + r.stderr
    child = int(r.stdout.split('pid ')[1].split()[0])
    text = log_text(store)
    assert text.count('init global prefetch resources ') == 2
    assert 'reset dataset global resources' in text
    assert 'destruct dataset global resources' in text
    assert child


def test_memory_stays_within_the_pool(kivstore_vhosts, env):
    store = kivstore_vhosts
    distinct, total = 100, 20000
    objs = put_objects(store, 'mem/', distinct, size_of=lambda i: 256 << 10)
    keys = sorted(objs)
    cfg = store.write_config(datasetConfig={'prefetchConcurrency': 8, 'prefetchMB': 128})  # 8 x 16 MiB
    r = env.run_py(f"""
        import time, kiv_connector as kc
        def rss():
            return int(open('/proc/self/statm').read().split()[1]) * 4096
        ds = kc.new_kiv_dataset({store.endpoint!r}, cred_path={store.cred_path!r}, config_path={cfg!r})
        uris = [kc.new_data_object('kiv://{B}/' + k, {256 << 10}) for k in {keys!r}] * {total // distinct}
        base = rss()
        peak, n, size = base, 0, 0
        t0 = time.monotonic()
        for o in ds.list_from_uris(uris, True, False):
            size += len(o.read())
            n += 1
            if n % 100 == 0:
                peak = max(peak, rss())
        print("objects", n, "bytes", size, "base", base, "peak", peak, "growth", peak - base,
              "seconds", round(time.monotonic() - t0, 2), flush=True)
    """)
    print(r.stdout)
    f = r.stdout.split()
    n, growth = int(f[f.index('objects') + 1]), int(f[f.index('growth') + 1])
    assert n == total
    pool = 8 * (16 << 20)
    assert growth <= pool + (32 << 20), growth


@pytest.mark.parametrize('source', ['uris', 'tar'])
def test_a_loop_holding_the_only_pool_buffer_goes_on(kivstore_vhosts, tmp_path, source):
    """A pool of one buffer, and a plain loop whose variable holds it while it asks for the
    next object: every object still comes (a buffer of its own when the pool has none).
    In a child process, so that a hang holding the interpreter lock fails the test."""
    store = kivstore_vhosts
    if source == 'uris':
        objs = put_objects(store, 'one/', 6)
        want = [('/%s/%s' % (B, k), objs[k]) for k in sorted(objs)]
    else:
        tar_key, idx_key, members = make_shard(store, tmp_path, 'one', 6)
        want = [members[k] for k in range(6)]
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.close(r)
            ds = dataset(store, prefetchConcurrency=1, prefetchMB=1)
            if source == 'uris':
                it = ds.list_from_uris(descs(sorted(objs)), True, False)
            else:
                it = ds.list_from_tar(B, tar_key, idx_key, [0], [6], True)
            got = []
            for o in it:
                got.append((o.key, o.read()))
                os.write(w, b'.')
            os.write(w, b'ok' if got == want else b'wrong')
        finally:
            os._exit(0)
    os.close(w)
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline and os.waitpid(pid, os.WNOHANG) == (0, 0):
        time.sleep(0.1)
    try:
        os.kill(pid, 9)
        os.waitpid(pid, 0)
    except (ProcessLookupError, ChildProcessError):
        pass
    verdict = os.read(r, 64)
    os.close(r)
    assert verdict == b'......ok', 'objects before the end: %d' % verdict.count(b'.')

"""Fast listing (the parallel lister behind DataSet.list) against the local store."""

import collections
import os
import signal
import time

import pytest

import kiv_connector as kc

FAST = {'enableFastList': True, 'listConcurrency': 16, 'listWorker': 2}


def dataset(store, name='config.json', **ds):
    groups = {'datasetConfig': ds} if ds else {}
    return kc.new_kiv_dataset(store.endpoint, cred_path=store.cred_path,
                              config_path=store.write_config(name=name, **groups))


def index_keys(store, keys, size=3):
    """Listed-only keys of the given size, added in one control call."""
    added = store.control('POST', '/index-keys', {'bucket': store.bucket, 'keys': keys, 'size': size})['added']
    assert added == len(keys)


def mixed_keys(prefix):
    """Numeric keys (whose midpoints are keys themselves), then Hangul, emoji, fullwidth and CJK
    keys, 200,000 in all under prefix."""
    keys = ['%s/%d' % (prefix, i) for i in range(100000)]
    for base in (0xAC00, 0x1F600, 0xFF01, 0x4E00):
        for i in range(25000):
            keys.append(prefix + chr(base + i % 80) + chr(base + i // 80 % 80) + str(i // 6400))
    return keys


def test_fast_listing_is_the_plain_listing(kivstore_vhosts):
    store = kivstore_vhosts
    prefix = 'set'
    c = store.client()
    # real objects among the listed-only ones: the key equal to the prefix, and a Hangul key
    real = {prefix: b'the prefix itself', prefix + '\ud55c\uae00': b'hangul'}
    for k, v in real.items():
        assert c.put(k, v).status == 200
    index_keys(store, mixed_keys(prefix) + ['se', 'seu', 'sea/1'])

    plain = [o.key for o in dataset(store).list(store.bucket, prefix)]
    assert len(plain) == 200002
    store.reset_counters()
    fast_objects = {}
    fast = collections.Counter()
    for o in dataset(store, 'fast.json', **FAST).list(store.bucket, prefix):
        fast[o.key] += 1
        if o.key[len('/kiv-test/'):] in real:
            fast_objects[o.key] = o
    assert sorted(fast) == sorted(plain)
    assert [k for k, n in fast.items() if n != 1] == []
    # the ranges were really split (a single page-by-page walk needs 201 requests)
    assert store.count('ListObjectsV2') > 201
    for k, v in real.items():
        assert fast_objects['/kiv-test/' + k].read() == v


@pytest.mark.parametrize('mode', [{}, FAST], ids=['plain', 'fast'])
@pytest.mark.parametrize('status, code, errno_text', [
    (403, 'AccessDenied', '1(Operation not permitted)'),
    (500, 'InternalError', '5(Input/output error)'),
    # an error document answered as a success is no empty last page
    (200, 'InternalError', '5(Input/output error)'),
])
def test_failing_page_raises_after_the_objects_before_it(local_store, status, code, errno_text, mode):
    store = local_store
    keys = ['fail/%05d' % i for i in range(20000)]
    index_keys(store, keys)
    ds = dataset(store, **mode)
    store.add_rule(op='ListObjectsV2', skip=4, status=status, code=code, count=100)
    it = ds.list(store.bucket, 'fail/')
    got = []
    with pytest.raises(RuntimeError) as e:
        for o in it:
            got.append(o.key)
    assert len(got) < len(keys)
    text = str(e.value)
    base = 'failed to get next object, key=, errno=%s, msg=failed to list objects' % errno_text
    said = ': HTTP %d, Code: %s, Message: injected fault, RequestId: ' % (status, code)
    assert text.startswith(base + said) and len(text) > len(base + said), text
    with pytest.raises(StopIteration):
        next(it)


@pytest.mark.parametrize('mode', [{}, FAST], ids=['plain', 'fast'])
def test_a_page_said_truncated_without_a_token_fails_the_listing(local_store, mode):
    store = local_store
    index_keys(store, ['trunc/%05d' % i for i in range(3000)])
    ds = dataset(store, **mode)
    # S3's namespace on the root, as both dialects' listing pages may carry it
    store.add_rule(op='ListObjectsV2', skip=1, status=200, count=100,
                   body='<ListBucketResult xmlns="http://s3.amazonaws.com/doc/2006-03-01/">'
                        '<IsTruncated>true</IsTruncated></ListBucketResult>')
    got = []
    with pytest.raises(RuntimeError, match=r'errno=5\(Input/output error\), msg=failed to list objects'):
        for o in ds.list(store.bucket, 'trunc/'):
            got.append(o.key)
    assert len(got) < 3000


@pytest.mark.parametrize('mode', [{}, FAST], ids=['plain', 'fast'])
def test_chunked_pages_and_a_page_cut_short_list_every_key(local_store, mode):
    store = local_store
    keys = ['cut/%05d' % i for i in range(5000)]
    index_keys(store, keys)
    ds = dataset(store, **mode)
    store.add_rules([{'op': 'ListObjectsV2', 'skip': 1, 'count': 1, 'reset_after': 500},
                     {'op': 'ListObjectsV2', 'count': 1000, 'chunked': True, 'chunk_size': 1000}])
    got = collections.Counter(o.key for o in ds.list(store.bucket, 'cut/'))
    assert sorted(got) == ['/kiv-test/' + k for k in keys]
    assert set(got.values()) == {1}


def test_dropping_a_fast_iterator_mid_listing(kivstore_vhosts):
    store = kivstore_vhosts
    index_keys(store, ['drop/%05d' % i for i in range(30000)])
    ds = dataset(store, **FAST)
    store.settings(list_page_delay_ms=200)
    it = ds.list(store.bucket, 'drop/')
    first = [next(it) for _ in range(3)]
    t0 = time.monotonic()
    del it  # workers are still listing
    assert time.monotonic() - t0 < 10
    store.settings(list_page_delay_ms=0)
    assert len(first) == 3 and all(o.key.startswith('/kiv-test/drop/') for o in first)


@pytest.mark.parametrize('mode', [{}, FAST], ids=['plain', 'fast'])
def test_a_listing_copied_by_fork_ends_in_the_child(kivstore_vhosts, mode):
    # The child has none of the listing threads: it gets what was queued before the fork, then
    # an error, never a wait for objects that cannot come; the parent's listing goes on whole.
    store = kivstore_vhosts
    index_keys(store, ['fk/%05d' % i for i in range(5000)])
    ds = dataset(store, **mode)
    store.settings(list_page_delay_ms=300)
    it = ds.list(store.bucket, 'fk/')
    got = [next(it).key]
    pid = os.fork()
    if pid == 0:
        code = 3
        try:
            signal.alarm(20)
            try:
                n = sum(1 for _ in it)
            except RuntimeError as e:
                code = 0 if 'interrupted by fork' in str(e) else 4
            else:
                code = 5 if n < 4999 else 6
        finally:
            os._exit(code)
    _, status = os.waitpid(pid, 0)
    store.settings(list_page_delay_ms=0)
    got += [o.key for o in it]
    assert os.waitstatus_to_exitcode(status) == 0
    assert sorted(got) == ['/kiv-test/fk/%05d' % i for i in range(5000)]


@pytest.mark.parametrize('mode', [{}, FAST], ids=['plain', 'fast'])
def test_keep_empty_lists_zero_size_objects(object_store, mode):
    store = object_store
    for key, body in [('ke/data', b'abc'), ('ke/empty', b''), ('ke/sub/empty', b''), ('ke/dir/', b'')]:
        if store.keeps_directory_keys or not key.endswith('/'):
            store.put(key, body)
    ds = dataset(store, **mode)

    def listed(**kw):
        return {o.key: (o.size, o.read()) for o in ds.list(store.bucket, 'ke/', **kw)}

    data = {'/kiv-test/ke/data': (3, b'abc')}
    empty = {'/kiv-test/ke/empty': (0, b''), '/kiv-test/ke/sub/empty': (0, b'')}
    assert listed() == data
    assert listed(keep_empty=False) == data
    assert listed(keep_empty=True) == {**data, **empty}
    with pytest.raises(TypeError):
        ds.list(store.bucket, 'ke/', True)

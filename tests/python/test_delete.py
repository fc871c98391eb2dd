"""DataSet.delete and DataSet.delete_many against the local store: what goes, what stays, and
failures that name the bucket and the key."""

import threading

import pytest

import kiv_connector as kc
from test_dataset_ops import fill

B = 'kiv-test'
ODD = 'del/odd a+b&c<d>%20\u00e9/x'


def dataset(store, **groups):
    return kc.new_kiv_dataset(store.endpoint, cred_path=store.cred_path, config_path=store.write_config(**groups))


def status(store, key):
    return store.client().get(key).status


# (case, key, stored before)
DELETE_ONE = [
    ('existing key', 'del/a', True),
    ('missing key', 'del/never-stored', False),
    ('special characters', ODD, True),
    ('zero-size object', 'del/empty', True),
]


def test_delete_and_delete_many_on_every_store(object_store):
    store = object_store
    for key in ('del/a', 'del/b', 'del/c', 'del/keep'):
        store.put(key, b'data of ' + key.encode())
    ds = store.dataset()
    ds.delete(B, 'del/a')
    ds.delete(B, 'del/never-stored')
    ds.delete_many(B, ['del/b', 'del/never-stored', 'del/c'])
    assert store.keys('del/') == ['del/keep']


@pytest.mark.parametrize('name,key,present', DELETE_ONE, ids=[c[0] for c in DELETE_ONE])
def test_delete_one(kivstore_vhosts, name, key, present):
    store = kivstore_vhosts
    c = store.client()
    if present:
        c.put(key, b'' if key.endswith('empty') else b'data')
    c.put('del/neighbour', b'n')
    ds = dataset(store)
    store.reset_counters()
    assert ds.delete(B, key) is None
    assert store.count('DeleteObject') == 1
    assert status(store, key) == 404
    assert status(store, 'del/neighbour') == 200


# (case, bucket, key, errno text); nothing is deleted
DELETE_FAILS = [
    ('missing bucket', 'kiv-no-such-bucket', 'del/a', 'errno=2('),
    ('empty key', B, '', 'errno=22('),
    ('key past the length limit', B, 'k' * 1025, 'errno=22('),
]


@pytest.mark.parametrize('name,bucket,key,text', DELETE_FAILS, ids=[c[0] for c in DELETE_FAILS])
def test_delete_failures_name_bucket_and_key(kivstore_vhosts, name, bucket, key, text):
    store = kivstore_vhosts
    store.client().put('del/a', b'kept')
    ds = dataset(store)
    with pytest.raises(RuntimeError) as e:
        ds.delete(bucket, key)
    msg = str(e.value)
    assert msg.startswith('delete failed, ' + text), msg
    assert '[bucket=%s][key=%s]' % (bucket, key) in msg, msg
    assert status(store, 'del/a') == 200


def test_delete_refused_by_the_store(kivstore_vhosts):
    store = kivstore_vhosts
    store.client().put('del/a', b'kept')
    store.add_rule(op='DeleteObject', status=403, count=100)
    with pytest.raises(RuntimeError, match=r'errno=1\(.*\[bucket=kiv-test\]\[key=del/a\]'):
        dataset(store).delete(B, 'del/a')
    store.clear_rules()
    assert status(store, 'del/a') == 200


def test_delete_many_pages_by_1000_and_takes_missing_and_odd_keys(kivstore_vhosts):
    store = kivstore_vhosts
    keys = fill(store, 'many/', 2500, size=1)
    store.client().put(ODD, b'odd')
    store.client().put('many-not/kept', b'k')
    ds = dataset(store)
    store.reset_counters()
    ds.delete_many(B, keys + ['many/never-stored', ODD])
    assert store.count('DeleteMultipleObjects') == 3
    left = store.client().request('GET', '', query=[('list-type', '2'), ('prefix', 'many')])
    assert b'many/' not in left.body and b'many-not/kept' in left.body
    assert status(store, ODD) == 404
    # nothing to delete sends nothing
    store.reset_counters()
    ds.delete_many(B, [])
    assert store.count('total') == 0


# (case, the store's answer to the second request, errno text, the key named)
BODY = '<?xml version="1.0"?><DeleteResult><Error><Key>%s</Key><Code>%s</Code><Message>m</Message></Error></DeleteResult>'
DELETE_MANY_FAILS = [
    ('a key refused', dict(status=200, body=BODY % ('many/k01500', 'AccessDenied')), 'errno=1(', 'many/k01500'),
    ('a key the store could not delete', dict(status=200, body=BODY % ('many/k01200', 'InternalError')), 'errno=5(',
     'many/k01200'),
    # a batch refused whole is named by its first key (keys[1000])
    ('the request refused', dict(status=403), 'errno=1(', 'many/k00999'),
]


@pytest.mark.parametrize('name,answer,text,key', DELETE_MANY_FAILS, ids=[c[0] for c in DELETE_MANY_FAILS])
def test_delete_many_failures_name_the_key(kivstore_vhosts, name, answer, text, key):
    store = kivstore_vhosts
    keys = fill(store, 'many/', 2100, size=1)
    ds = dataset(store)
    store.add_rule(op='DeleteMultipleObjects', skip=1, count=1, **answer)
    with pytest.raises(RuntimeError) as e:
        ds.delete_many(B, keys)
    msg = str(e.value)
    assert msg.startswith('delete_many failed, ' + text), msg
    assert '[bucket=kiv-test][key=%s]' % key in msg, msg
    # the first batch went, the failing one and those after it did not
    assert status(store, keys[0]) == 404 and status(store, keys[999]) == 404
    assert status(store, keys[2099]) == 200


def test_delete_many_takes_only_a_list_of_keys(kivstore_vhosts):
    ds = dataset(kivstore_vhosts)
    with pytest.raises(TypeError):
        ds.delete_many(B, 'del/a')


def test_deletes_from_host_threads_at_once(kivstore_vhosts):
    store = kivstore_vhosts
    keys = ['th/%d/%d' % (t, i) for t in range(4) for i in range(5)]
    for k in keys:
        store.client().put(k, b'x')
    ds = dataset(store, datasetConfig={'releaseGil': True})
    errors = []

    def work(t):
        try:
            mine = [k for k in keys if k.startswith('th/%d/' % t)]
            ds.delete(B, mine[0])
            ds.delete_many(B, mine[1:])
        except BaseException as e:  # noqa: B902 - reported below
            errors.append(e)

    threads = [threading.Thread(target=work, args=(t,)) for t in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert errors == []
    assert all(status(store, k) == 404 for k in keys)

"""The shared listing seen from one host process: the process serves itself (total 1), and
two processes of one job (this one as id 0, a forked child as id 1) split a listing."""

import collections
import multiprocessing
import os

import kiv_connector as kc

B = 'kiv-test'
FORK = multiprocessing.get_context('fork')


def put(store, prefix, n):
    c = store.client()
    want = {}
    for i in range(n):
        key = '%sk%03d' % (prefix, i)
        body = (key.encode() + b'.') * (i + 1)
        assert c.put(key, body).status == 200
        want['/%s/%s' % (B, key)] = body
    return want


def dataset(store, config, job, wid, total):
    return kc.new_kiv_dataset(store.endpoint, cred_path=store.cred_path, config_path=config, uuid=job,
                              id=wid, total=total)


def test_alone_every_object_once_with_its_bytes(object_store):
    store = object_store
    want = put(store, 'pre1/', 30)
    ds = dataset(store, store.write_config(), 'pre-alone', 0, 1)
    for it in (ds.list_with_preload(B, 'pre1/'),
               ds.list_from_uris_with_preload([kc.new_data_object('kiv:/' + k) for k in reversed(list(want))])):
        got = {}
        for o in it:
            assert o.key not in got
            got[o.key] = o.read()
        assert got == want
    assert list(ds.list_with_preload(B, 'none-here/')) == []


def child(store, config, job, out):
    try:
        ds = dataset(store, config, job, 1, 2)
        out.put(('keys', [o.key for o in ds.list_with_preload(B, 'pre2/')]))
    except Exception as e:  # reported, not raised: the parent checks
        out.put(('error', repr(e)))
    out.close()
    out.join_thread()
    os._exit(0)


def test_two_processes_split_one_listing(object_store):
    store = object_store
    want = put(store, 'pre2/', 40)
    config = store.write_config(datasetConfig={'prefetchConcurrency': 2})
    out = FORK.Queue()
    p = FORK.Process(target=child, args=(store, config, 'pre-two', out))
    p.start()
    ds = dataset(store, config, 'pre-two', 0, 2)
    mine = [o.key for o in ds.list_with_preload(B, 'pre2/')]
    kind, theirs = out.get(timeout=60)
    p.join(30)
    assert kind == 'keys', theirs
    both = collections.Counter(mine + theirs)
    assert set(both) == set(want)
    assert max(both.values()) == 1


"""Tar archives built from a store prefix (gen_tar_archive with a "kiv://bucket/prefix" source):
the archive holds exactly the listed objects with their bytes, its index is the one generated
from it afterwards, and any failure fails the call and leaves neither archive nor index.

Each gen_tar_archive runs in a forked child with a time limit, so a hang fails the test
instead of stalling the run."""

import io
import multiprocessing
import os
import tarfile
import uuid as uuidlib

import pytest

import kiv_connector as kc

B = 'kiv-test'
FORK = multiprocessing.get_context('fork')
FAILED = 10  # the child's exit code when the call raised "generate tar archive failed"


def dataset(store):
    # a job of its own: the default uuid would share one socket path with every other job here
    return kc.new_kiv_dataset(store.endpoint, cred_path=store.cred_path, config_path=store.write_config(),
                              uuid='tarpfx-' + uuidlib.uuid4().hex[:12])


def gen(store, *args, timeout=120):
    """0 on success, FAILED when the call raised its failure; anything else fails the test."""
    def child():
        code = 12
        try:
            code = 0 if dataset(store).gen_tar_archive(*args) == 0 else 11
        except RuntimeError as e:
            code = FAILED if str(e).startswith('generate tar archive failed: ') else 13
        finally:
            os._exit(code)
    p = FORK.Process(target=child)
    p.start()
    p.join(timeout)
    if p.is_alive():
        p.kill()
        p.join()
        pytest.fail('gen_tar_archive%r did not return in %d s' % (args, timeout))
    assert p.exitcode in (0, FAILED), p.exitcode
    return p.exitcode


def put_objects(store, prefix, sizes):
    c = store.client()
    out = {}
    for i, n in enumerate(sizes):
        key = '%s%s/o%03d' % (prefix, 'ab'[i % 2], i)
        body = os.urandom(n)
        assert c.put(key, body).status == 200
        out['/%s/%s' % (B, key)] = body
    return out


def stored(store, key):
    r = store.client().get(key)
    assert r.status == 200, (key, r)
    return r.body


def tar_members(data):
    with tarfile.open(fileobj=io.BytesIO(data)) as t:
        return [(m.name, t.extractfile(m).read()) for m in t if m.isreg()]


# block edges, and one larger than the 16 MiB buffer an object is loaded into
SIZES = [1, 511, 512, 513, 4096, 100000, 3 << 20, (16 << 20) + 3]


@pytest.mark.parametrize('dest', ['store', 'local'])
def test_archive_from_a_prefix(kivstore_vhosts, tmp_path, dest):
    store = kivstore_vhosts
    objs = put_objects(store, 'tp/', SIZES)
    # names a plain tar header cannot hold: longer than 100 bytes, and not ASCII
    for key in ('tp/' + 'l' * 180 + '/x', 'tp/ünï/名前 1+2.bin'):
        objs['/%s/%s' % (B, key)] = os.urandom(700)
        assert store.client().put(key, objs['/%s/%s' % (B, key)]).status == 200
    # a neighbour whose key starts like the prefix, without its slash
    assert store.client().put('tpx/other', b'not in the archive').status == 200
    if dest == 'store':
        tar, idx, again = ('kiv://%s/out/%s' % (B, n) for n in ('p.tar', 'p.idx', 'again.idx'))
        read = lambda path: stored(store, path.split('/', 3)[3])
    else:
        tar, idx, again = (str(tmp_path / n) for n in ('p.tar', 'p.idx', 'again.idx'))
        read = lambda path: open(path, 'rb').read()
    assert gen(store, tar, idx, 'kiv://%s/tp/' % B) == 0

    members = tar_members(read(tar))
    assert len(members) == len(objs)
    assert dict(members) == objs
    # the index written with the archive is the one generated from it afterwards
    assert gen(store, tar, again, '', True) == 0
    assert read(again) == read(idx)
    if dest == 'store':
        # and it finds every member by number
        ds = dataset(store)
        for k, (name, data) in enumerate(members):
            o = ds.open_ro(B, 'out/p.tar', k, 3, 'out/p.idx')
            assert (o.key, o.read()) == (name, data)


def test_empty_prefix_makes_an_empty_archive(kivstore_vhosts, tmp_path):
    store = kivstore_vhosts
    tar, idx = str(tmp_path / 'e.tar'), str(tmp_path / 'e.idx')
    assert gen(store, tar, idx, 'kiv://%s/nothing/' % B) == 0
    assert tar_members(open(tar, 'rb').read()) == []
    assert gen(store, tar, str(tmp_path / 'again.idx'), '', True) == 0
    assert open(str(tmp_path / 'again.idx'), 'rb').read() == open(idx, 'rb').read()


def test_failures_leave_no_archive(kivstore_vhosts, tmp_path):
    store = kivstore_vhosts
    objs = put_objects(store, 'fp/', [3000] * 12)
    victim = sorted(objs)[7].split('/', 2)[2]
    cases = [
        ('listing denied', [dict(op='ListObjectsV2', status=403, code='AccessDenied', count=100)]),
        ('one object unreadable', [dict(op='GetObject', key=victim, status=403, code='AccessDenied', count=100)]),
        ('no such bucket', []),
    ]
    for name, rules in cases:
        source = 'kiv://%s/fp/' % ('no-such-bucket' if name == 'no such bucket' else B)
        for dest in ('store', 'local'):
            if rules:
                store.add_rules(rules)
            if dest == 'store':
                tar, idx = 'kiv://%s/bad/%s.tar' % (B, dest), 'kiv://%s/bad/%s.idx' % (B, dest)
            else:
                tar, idx = str(tmp_path / 'bad.tar'), str(tmp_path / 'bad.idx')
            assert gen(store, tar, idx, source) == FAILED, (name, dest)
            store.clear_rules()
            if dest == 'store':
                # neither a short archive nor an index
                assert store.client().get('bad/store.tar').status == 404, name
                assert store.client().get('bad/store.idx').status == 404, name
            else:
                assert not os.path.exists(tar) and not os.path.exists(idx), name

    # a stored archive that was there before stays as it was
    assert gen(store, 'kiv://%s/keep/a.tar' % B, 'kiv://%s/keep/a.idx' % B, 'kiv://%s/fp/' % B) == 0
    before = stored(store, 'keep/a.tar'), stored(store, 'keep/a.idx')
    store.add_rule(op='GetObject', key=victim, status=403, code='AccessDenied', count=100)
    assert gen(store, 'kiv://%s/keep/a.tar' % B, 'kiv://%s/keep/a.idx' % B, 'kiv://%s/fp/' % B) == FAILED
    store.clear_rules()
    assert (stored(store, 'keep/a.tar'), stored(store, 'keep/a.idx')) == before


def test_empty_objects_are_empty_members(kivstore_vhosts, tmp_path):
    store = kivstore_vhosts
    objs = put_objects(store, 'zp/', [0, 700, 0, 1, 0])
    tar, idx = str(tmp_path / 'z.tar'), str(tmp_path / 'z.idx')
    assert gen(store, tar, idx, 'kiv://%s/zp/' % B) == 0
    members = tar_members(open(tar, 'rb').read())
    assert dict(members) == objs and len(members) == 5
    # iteration keeps skipping them
    ds = dataset(store)
    assert sorted(o.key for o in ds.list(B, 'zp/')) == sorted(k for k, v in objs.items() if v)


def test_a_bucket_without_a_slash_is_the_whole_bucket_as_source_and_refused_as_target(kivstore_vhosts, tmp_path):
    store = kivstore_vhosts
    objs = put_objects(store, 'wb/', [10, 0, 300])
    objs.update(put_objects(store, 'other/', [5]))
    tar, idx = str(tmp_path / 'w.tar'), str(tmp_path / 'w.idx')
    assert gen(store, tar, idx, 'kiv://%s' % B) == 0
    assert dict(tar_members(open(tar, 'rb').read())) == objs
    src = tmp_path / 'src'
    src.mkdir()
    (src / 'f').write_bytes(b'data')
    for target in ('kiv://%s' % B, 'kiv://%s/' % B):
        assert gen(store, target, 'kiv://%s/wt/a.idx' % B, str(src)) == FAILED, target
        assert gen(store, 'kiv://%s/wt/a.tar' % B, target, str(src)) == FAILED, target
    for key in (B, 'wt/a.tar', 'wt/a.idx'):
        assert store.client().get(key).status == 404, key

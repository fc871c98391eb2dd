"""What only the S3 dialect has: credentials found the way S3 clients find them, and
virtual-host addressing, s3:// URIs; against the local store's S3 dialect and moto."""

import json
import os
import subprocess
import sys
import textwrap

import pytest

READ_BACK = textwrap.dedent('''
    import sys, kiv_connector as kc
    endpoint, config = sys.argv[1], sys.argv[2]
    ds = kc.new_kiv_dataset(endpoint, config_path=config)
    print(ds.open_ro('kiv-test', 'cred/obj', 0, 2).read().decode())
''')


def run_without_cred_path(store, env_vars, tmp_path):
    env = {k: v for k, v in os.environ.items() if not k.startswith('AWS_')}
    env.update(env_vars)
    env['HOME'] = str(tmp_path / 'home')
    return subprocess.run([sys.executable, '-c', READ_BACK, store.endpoint, store.write_config('s3.json')],
                          env=env, capture_output=True, text=True, timeout=120)


@pytest.fixture(params=['s3-local', 's3-moto'])
def s3_store(request, tmp_path):
    from object_stores import _moto_store
    if request.param == 's3-moto':
        return _moto_store(request, tmp_path)
    return request.getfixturevalue('object_store_s3_local')


@pytest.fixture
def object_store_s3_local(kivstore_vhosts):
    from object_stores import ObjectStore, _boto
    store = kivstore_vhosts
    return ObjectStore('s3-local', 'http://127.0.0.1:%d' % store.http_port, store.cred_path, store.base,
                       _boto('http://127.0.0.1:%d' % store.http_port, store.key_id, store.secret),
                       {'endpointDialect': 's3'}, kivstore=store)


def keys_of(store):
    doc = json.load(open(store.cred_path))
    return doc['AccessKeyId'], doc['AccessKeySecret']


def test_credentials_from_the_environment_then_the_shared_file(s3_store, tmp_path):
    store = s3_store
    store.put('cred/obj', b'found')
    key_id, secret = keys_of(store)
    # the environment's keys
    r = run_without_cred_path(store, {'AWS_ACCESS_KEY_ID': key_id, 'AWS_SECRET_ACCESS_KEY': secret}, tmp_path)
    assert r.returncode == 0 and r.stdout.splitlines()[-1:] == ['found'], r.stderr[-2000:]
    # a profile of the shared credentials file, the default one under HOME
    shared = tmp_path / 'shared.ini'
    shared.write_text('[default]\naws_access_key_id = wrong\naws_secret_access_key = wrong\n\n'
                      '[train]\naws_access_key_id = %s\naws_secret_access_key = %s\n' % (key_id, secret))
    r = run_without_cred_path(store, {'AWS_SHARED_CREDENTIALS_FILE': str(shared), 'AWS_PROFILE': 'train'}, tmp_path)
    assert r.returncode == 0 and r.stdout.splitlines()[-1:] == ['found'], r.stderr[-2000:]
    (tmp_path / 'home' / '.aws').mkdir(parents=True)
    (tmp_path / 'home' / '.aws' / 'credentials').write_text(shared.read_text().replace('[train]', '[default2]')
                                                            .replace('[default]', '[train]')
                                                            .replace('[default2]', '[default]'))
    r = run_without_cred_path(store, {}, tmp_path)
    assert r.returncode == 0 and r.stdout.splitlines()[-1:] == ['found'], r.stderr[-2000:]
    # an id without its secret is refused, not passed over for the file
    r = run_without_cred_path(store, {'AWS_ACCESS_KEY_ID': key_id}, tmp_path)
    assert r.returncode != 0
    assert 'no secret access key in the environment' in r.stderr


def test_virtual_host_addressing(kivstore_vhosts):
    from object_stores import ObjectStore, _boto
    store = kivstore_vhosts
    s3 = ObjectStore('s3-local', store.endpoint, store.cred_path, store.base,
                     _boto('http://127.0.0.1:%d' % store.http_port, store.key_id, store.secret),
                     {'endpointDialect': 's3', 'addressingStyle': 'virtual'}, kivstore=store)
    s3.put('vh/a', b'by its bucket name')
    ds = s3.dataset()
    seq = store.requests()[-1]['seq']
    assert ds.open_ro('kiv-test', 'vh/a', 0, 2).read() == b'by its bucket name'
    assert [o.key for o in ds.list('kiv-test', 'vh/')] == ['/kiv-test/vh/a']
    seen = [e for e in store.requests(seq) if e['op'] in ('GetObject', 'HeadObject', 'ListObjectsV2')]
    assert seen and all(e['dialect'] == 'boto' and e['headers']['host'].startswith('kiv-test.') for e in seen), seen


def test_virtual_host_addressing_against_moto(request, tmp_path):
    # moto takes the bucket from a Host header that is a name under its own (not an address);
    # a request it read path-style would name bucket "vh" and fail
    from kivstore_fixture import ENDPOINT, vhost_names_resolve
    from object_stores import _moto_store
    if vhost_names_resolve([ENDPOINT, 'kiv-test.' + ENDPOINT]) is not None:
        pytest.fail('run the tests under tools/vhost-run', pytrace=False)
    moto = _moto_store(request, tmp_path)
    moto.endpoint = 'http://%s:%d' % (ENDPOINT, request.getfixturevalue('moto_server').port)
    moto.config['addressingStyle'] = 'virtual'
    moto.put('vh/a', b'by its bucket name')
    ds = moto.dataset()
    assert ds.open_ro('kiv-test', 'vh/a', 0, 2).read() == b'by its bucket name'
    assert [o.key for o in ds.list('kiv-test', 'vh/')] == ['/kiv-test/vh/a']
    with ds.open_wo('kiv-test', 'vh/b') as w:
        w.write(b'written by host name')
    assert moto.get('vh/b') == b'written by host name'


def test_s3_uris_name_objects_on_s3_stores_and_are_refused_on_the_others(local_store, tmp_path, monkeypatch):
    import kiv_connector as kc
    store = local_store
    # where an s3:// URI taken for a local path would land, relative to the working directory
    monkeypatch.chdir(tmp_path)
    (tmp_path / 's3:').mkdir()
    src = tmp_path / 'src'
    src.mkdir()
    (src / 'x.jpg').write_bytes(b'jpeg bytes')
    store.client().put('s3u/in/obj', b'stored bytes')
    ds = kc.new_kiv_dataset(store.endpoint, cred_path=store.cred_path, config_path=store.write_config())
    tar, idx = 's3://kiv-test/s3u/a.tar', 's3://kiv-test/s3u/a.idx'
    calls = {
        'archive from a directory': lambda: ds.gen_tar_archive(tar, idx, str(src)),
        'index of a stored archive': lambda: ds.gen_tar_archive(tar, 's3://kiv-test/s3u/b.idx', '', True),
        'archive from a prefix': lambda: ds.gen_tar_archive('kiv://kiv-test/s3u/c.tar', 'kiv://kiv-test/s3u/c.idx',
                                                            's3://kiv-test/s3u/in/'),
        'listed objects': lambda: [o.read() for o in ds.list_from_uris([kc.new_data_object('s3://kiv-test/s3u/in/obj')],
                                                                       True, False)],
    }
    for name, call in calls.items():
        if store.s3:
            call()
        else:
            with pytest.raises(RuntimeError, match=r"'s3://kiv-test/s3u/[^']+' is an s3:// URI but the store speaks "
                                                   r"the 'kiv' endpoint dialect: use kiv:// URIs"):
                call()
    if store.s3:
        assert calls['listed objects']() == [b'stored bytes']
        assert store.client().get('s3u/b.idx').body == store.client().get('s3u/a.idx').body
        for key, member in (('s3u/a.tar', b'jpeg bytes'), ('s3u/c.tar', b'stored bytes')):
            assert member in store.client().get(key).body, key
    else:
        for key in ('s3u/a.tar', 's3u/a.idx', 's3u/b.idx', 's3u/c.tar'):
            assert store.client().get(key).status == 404, key
    assert list((tmp_path / 's3:').rglob('*')) == []

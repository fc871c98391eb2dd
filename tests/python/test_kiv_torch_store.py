"""kiv_torch's StoreInfo as a new user meets it: where credentials come from, a terminal left
quiet (as a user who may not write the system log directory), and errors of Python's types
that name the bucket and key."""

import json
import os
import pickle
import pwd
import shutil
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import pytest

from kiv_torch import StoreInfo

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
B = 'kiv-test'
USER = 'kivtorch-user'


def module_path():
    import kiv_connector
    return os.path.dirname(kiv_connector.__file__)


# -- credentials ---------------------------------------------------------------------------

def test_credentials_come_from_the_first_source_given(kivstore_vhosts, tmp_path, monkeypatch):
    store = kivstore_vhosts
    store.client().put('cred/a', b'alpha')
    good = {'AccessKeyId': store.key_id, 'AccessKeySecret': store.secret}
    bad = {'AccessKeyId': 'nobody', 'AccessKeySecret': 'wrong-secret'}
    good_file, bad_file = tmp_path / 'good.json', tmp_path / 'bad.json'
    good_file.write_text(json.dumps(good))
    bad_file.write_text(json.dumps(bad))

    class Provider:
        def __init__(self, doc):
            self.doc = doc

        def get_credentials(self):
            return type('C', (), {'access_key_id': self.doc['AccessKeyId'],
                                  'access_key_secret': self.doc['AccessKeySecret'], 'security_token': None})()

    monkeypatch.setenv('KIV_ACCESS_KEY_ID', bad['AccessKeyId'])
    monkeypatch.setenv('KIV_ACCESS_KEY_SECRET', bad['AccessKeySecret'])
    config = store.write_config()
    # each row: the sources given; the first in the documented order is the one used
    cases = [
        (dict(access_key_id=store.key_id, access_key_secret=store.secret, cred_path=str(bad_file),
              cred_provider=Provider(bad)), True),
        (dict(cred_provider=Provider(good), cred_path=str(bad_file)), True),
        (dict(cred_provider=Provider(bad), cred_path=str(good_file)), False),
        (dict(cred_path=str(good_file)), True),
        (dict(), False),  # the environment's (wrong) keys
    ]
    for kw, ok in cases:
        info = StoreInfo(store.endpoint, config_path=config, **kw)
        if ok:
            assert info.open().open_ro(B, 'cred/a').read() == b'alpha', kw
        else:
            with pytest.raises(PermissionError, match='kiv://kiv-test/cred/a'):
                read_one(info, 'cred/a')
    monkeypatch.setenv('KIV_ACCESS_KEY_ID', store.key_id)
    monkeypatch.setenv('KIV_ACCESS_KEY_SECRET', store.secret)
    monkeypatch.setenv('KIV_ENDPOINT', store.endpoint)
    from_env = StoreInfo(config_path=config)
    assert read_one(from_env, 'cred/a') == b'alpha'
    # the secret stays out of the repr; the store description still pickles whole
    given = StoreInfo(store.endpoint, access_key_id='id', access_key_secret='s3cr3t-value')
    assert 's3cr3t-value' not in repr(given) and pickle.loads(pickle.dumps(given)) == given

    for kw, error, match in [
        (dict(cred_path=str(tmp_path / 'none.json')), FileNotFoundError, 'credential file not found'),
        (dict(cred_path=str(tmp_path / 'half.json')), ValueError, 'AccessKeySecret is missing'),
        (dict(access_key_id='only-the-id'), ValueError, 'give both'),
    ]:
        (tmp_path / 'half.json').write_text(json.dumps({'AccessKeyId': 'x'}))
        with pytest.raises(error, match=match):
            StoreInfo(store.endpoint, config_path=config, **kw).open()
    monkeypatch.delenv('KIV_ENDPOINT')
    with pytest.raises(ValueError, match='KIV_ENDPOINT'):
        StoreInfo(cred_path=str(good_file)).open()


def read_one(info, key):
    from kiv_torch import ObjectMapDataset
    pytest.importorskip('torch')
    return ObjectMapDataset(info, B, keys=[key])[0][1]


# -- a quiet terminal ------------------------------------------------------------------------

EPOCH_SCRIPT = r'''
import json, sys, logging
import torch
from torch.utils.data import DataLoader
from kiv_torch import StoreInfo, ObjectMapDataset, ShardedIterableDataset
args = json.loads(sys.argv[1])
store_info = StoreInfo(args['endpoint'], cred_path=args['cred'], config_path=args.get('config', ''))
objects = ObjectMapDataset(store_info, 'kiv-test', prefix='quiet/')
n = 0
for batch in DataLoader(objects, batch_size=8, num_workers=2, collate_fn=list):
    n += len(batch)
stream = ShardedIterableDataset(objects, shuffle=True)
for batch in DataLoader(stream, batch_size=8, num_workers=2, collate_fn=list, multiprocessing_context='spawn'):
    n += len(batch)
sys.stderr.write('samples %d\n' % n)
'''


def ensure_user():
    try:
        return pwd.getpwnam(USER)
    except KeyError:
        subprocess.run(['useradd', '--create-home', '--shell', '/bin/sh', USER], check=True)
        return pwd.getpwnam(USER)


def user_python(user, env):
    """(interpreter, PYTHONPATH) the user may run with this session's packages: this
    interpreter, or the system's one of the same version over our site-packages."""
    import site
    paths = [module_path(), os.path.join(REPO, 'python')]
    candidates = [(sys.executable, paths)]
    if os.path.exists('/usr/bin/python3'):
        candidates.append(('/usr/bin/python3', paths + site.getsitepackages()))
    want = '%d.%d' % sys.version_info[:2]
    for exe, pp in candidates:
        r = as_user(user, [exe, '-c', 'import sys, torch; print("%d.%d" % sys.version_info[:2])'],
                    dict(env, PYTHONPATH=os.pathsep.join(pp)))
        if r.returncode == 0 and r.stdout.decode().strip() == want:
            return exe, os.pathsep.join(pp)
    pytest.skip('no Python %s with torch that the user %s may run' % (want, user.pw_name))


def as_user(user, argv, env):
    return subprocess.run(['setpriv', '--reuid', str(user.pw_uid), '--regid', str(user.pw_gid), '--init-groups',
                           '--', 'env', '-i'] + ['%s=%s' % kv for kv in env.items()] + argv,
                          capture_output=True, timeout=300)


@pytest.mark.skipif(os.geteuid() != 0, reason='makes a user of its own: needs root')
@pytest.mark.parametrize('with_config', [False, True])
def test_a_dataloader_epoch_as_a_user_writes_nothing_on_stdout(kivstore_vhosts, request, with_config):
    pytest.importorskip('torch')
    store = kivstore_vhosts
    for i in range(40):
        store.client().put('quiet/o%03d' % i, b'x' * (100 + i))
    user = ensure_user()
    # files the user may read: outside pytest's private temporary directory
    shared = Path(tempfile.mkdtemp(prefix='kivtorch-user-'))
    request.addfinalizer(lambda: shutil.rmtree(shared, ignore_errors=True))
    os.chmod(shared, 0o755)
    cred = shared / 'creds.json'
    cred.write_text(json.dumps({'AccessKeyId': store.key_id, 'AccessKeySecret': store.secret}))
    os.chmod(cred, 0o644)
    args = {'endpoint': store.endpoint, 'cred': str(cred)}
    if with_config:
        # a configuration of the user's own that asks for INFO lines in its log file
        logs = shared / 'logs'
        logs.mkdir()
        os.chown(logs, user.pw_uid, user.pw_gid)
        conf = shared / 'config.json'
        conf.write_text(json.dumps({'logLevel': 1, 'logPath': str(logs) + '/'}))
        os.chmod(conf, 0o644)
        args['config'] = str(conf)
    state = os.path.join(user.pw_dir, '.local', 'state', 'kiv-connector')
    subprocess.run(['rm', '-rf', state], check=True)
    env = {'HOME': user.pw_dir, 'PATH': '/usr/bin:/bin'}
    exe, env['PYTHONPATH'] = user_python(user, env)
    r = as_user(user, [exe, '-c', EPOCH_SCRIPT, json.dumps(args)], env)
    assert r.returncode == 0, r.stderr.decode()[-3000:]
    assert b'samples 80' in r.stderr
    assert r.stdout == b''
    if with_config:
        assert 'set log path' in (logs / 'connector.log_0').read_text()
    else:
        # the user's own log directory, since the system one is not theirs to write
        assert os.path.exists(os.path.join(state, 'connector.log_0'))


# -- errors -----------------------------------------------------------------------------------

def test_errors_are_pythons_types_and_name_the_object(kivstore_vhosts, tmp_path, kivstore_tls_dir):
    torch = pytest.importorskip('torch')
    from kiv_torch import ObjectMapDataset, TarShards, checkpoint
    from kivstore_fixture import KivStore
    store = kivstore_vhosts
    store.client().put('err/a', b'alpha')
    config = store.write_config(checkpointConfig={'uploadIoSizeMB': 1, 'writeIoSizeMB': 1, 'uploadBufferSizeMB': 8})
    good = StoreInfo(store.endpoint, cred_path=store.cred_path, config_path=config)
    wrong = tmp_path / 'wrong.json'
    wrong.write_text(json.dumps({'AccessKeyId': store.key_id, 'AccessKeySecret': 'not-the-secret'}))
    refused = StoreInfo(store.endpoint, cred_path=str(wrong), config_path=config)
    # a second store without the bucket kiv-test-2, whose name still resolves
    other = KivStore(tmp_path / 'other', buckets=('kiv-test',), tls_dir=kivstore_tls_dir)
    no_bucket = StoreInfo(other.endpoint, cred_path=other.cred_path, config_path=config)
    with socket.socket() as s:
        s.bind(('127.0.0.1', 0))
        port = s.getsockname()[1]  # nobody listens there
    down = StoreInfo('http://kiv-local.kivstore.test:%d' % port, cred_path=store.cred_path, config_path=config)
    unknown_host = StoreInfo('http://no-such-host.invalid:80', cred_path=store.cred_path, config_path=config)
    cases = [
        (lambda: ObjectMapDataset(no_bucket, 'kiv-test-2', prefix='x/'), FileNotFoundError, 'kiv://kiv-test-2/x/'),
        (lambda: ObjectMapDataset(good, B, keys=['err/none'])[0], FileNotFoundError, 'kiv://kiv-test/err/none'),
        (lambda: ObjectMapDataset(good, B, keys=['err/a', 'err/none']).__getitems__([0, 1]), FileNotFoundError,
         'kiv://kiv-test/err/none'),
        (lambda: ObjectMapDataset(good, 'kiv://kiv-test/err/typo/'), FileNotFoundError,
         r'no objects under the prefix .*kiv://kiv-test/err/typo/'),
        (lambda: TarShards(good, B, ['err/a.tar']), FileNotFoundError,
         r"no tar shard kiv://kiv-test/err/a\.tar \(nor its index kiv://kiv-test/err/a\.idx\)"),
        (lambda: ObjectMapDataset(refused, B, prefix='err/'), PermissionError, 'kiv://kiv-test/err/'),
        (lambda: ObjectMapDataset(refused, B, keys=['err/a'])[0], PermissionError, 'kiv://kiv-test/err/a'),
        (lambda: ObjectMapDataset(down, B, prefix='err/'), ConnectionError, 'kiv://kiv-test/err/'),
        (lambda: ObjectMapDataset(unknown_host, B, prefix='err/'), ConnectionError, 'does not resolve'),
        (lambda: checkpoint.load('kiv://kiv-test/err/none.pt', store=good), FileNotFoundError,
         'kiv://kiv-test/err/none.pt'),
    ]
    try:
        for call, error, match in cases:
            with pytest.raises(error, match=match) as info:
                call()
            # code written against the connector's RuntimeError keeps catching them
            assert isinstance(info.value, RuntimeError), info.value
    finally:
        other.stop()
    # a bucket that is a URI or a path: refused at once, before any request
    for bucket in ('kiv://kiv-test/x', 'kiv-test/x', ''):
        t0 = time.monotonic()
        with pytest.raises(ValueError, match='not a bucket name|already names|give no prefix'):
            ObjectMapDataset(good, bucket, prefix='err/')
        assert time.monotonic() - t0 < 1
    assert len(ObjectMapDataset(good, B, prefix='err/typo/', allow_empty=True)) == 0
    # the URI form stands for bucket and prefix
    assert ObjectMapDataset(good, 'kiv://kiv-test/err/').keys == ['err/a']

    # a failed upload inside torch.save names the object, not torch's stream position
    store.add_rule(op='UploadPart', skip=1, status=403, count=1000)
    with pytest.raises(OSError, match=r'saving kiv://kiv-test/err/c\.pt failed: EIO') as info:
        checkpoint.save({'v': torch.ones(4 << 20)}, 'kiv://kiv-test/err/c.pt', store=good)
    assert 'unexpected pos' not in str(info.value) and info.value.filename == 'kiv://kiv-test/err/c.pt'
    store.clear_rules()
    store.add_rule(op='CompleteMultipartUpload', status=403, count=1000)
    with pytest.raises(PermissionError, match=r'saving kiv://kiv-test/err/c\.pt failed'):
        checkpoint.save({'v': torch.ones(4 << 20)}, 'kiv://kiv-test/err/c.pt', store=good)


def test_a_uri_of_the_other_dialect_is_refused_before_any_request(local_store, tmp_path):
    pytest.importorskip('torch')
    from kiv_torch import KivStorageReader, KivStorageWriter, ObjectMapDataset, TarShards, checkpoint, index_shards, \
        upload_shard
    store = local_store
    info = StoreInfo(store.endpoint, cred_path=store.cred_path, config_path=store.write_config())
    ours, other = ('s3', 'kiv') if store.s3 else ('kiv', 's3')
    assert info.endpoint_dialect == ours and info.open().endpoint_dialect == ours
    tar = tmp_path / 'a.tar'
    tar.write_bytes(b'\0' * 1024)
    uri = '%s://%s/run/x' % (other, B)
    # what takes a StoreInfo or an open DataSet is tried with both; the datasets take a StoreInfo
    either = {
        'checkpoint.save': lambda s: checkpoint.save({'a': 1}, uri, store=s),
        'checkpoint.save_async': lambda s: checkpoint.save_async({'a': 1}, uri, store=s),
        'checkpoint.load': lambda s: checkpoint.load(uri, store=s),
        'list_checkpoints': lambda s: checkpoint.list_checkpoints(uri, store=s),
        'delete_checkpoint': lambda s: checkpoint.delete_checkpoint(uri, store=s),
        'keep_last': lambda s: checkpoint.keep_last(uri, 1, store=s),
        'KivStorageWriter': lambda s: KivStorageWriter(uri, s),
        'KivStorageReader': lambda s: KivStorageReader(uri, s),
        'upload_shard': lambda s: upload_shard(tar, uri + '.tar', store=s, progress=False),
        'index_shards': lambda s: index_shards(uri + '.tar', store=s, progress=False),
    }
    datasets = {
        'ObjectMapDataset': lambda s: ObjectMapDataset(s, uri),
        'TarShards by prefix': lambda s: TarShards(s, uri + '/', ['a.tar']),
        'TarShards by URIs': lambda s: TarShards(s, [uri + '.tar']),
    }
    cases = [(n, c, s) for n, c in either.items() for s in (info, info.open())] + \
        [(n, c, info) for n, c in datasets.items()]
    store.reset_counters()
    for name, call, s in cases:
        with pytest.raises(ValueError, match=r"is a %s:// URI but the store speaks the '%s' endpoint dialect"
                           % (other, ours)):
            call(s)
    assert store.counters().get('total', 0) == 0

"""kiv_torch's StoreInfo as a new user meets it: where credentials come from, a terminal left
quiet (as a user who may not write the system log directory), and errors of Python's types
that name the bucket and key."""

import json
import os
import pickle
import pwd
import re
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


def test_s3_stores_take_the_credentials_and_endpoint_s3_clients_find(kivstore_vhosts, tmp_path, monkeypatch):
    from object_stores import LocalS3View
    from kiv_torch import _store
    kiv, s3 = kivstore_vhosts, LocalS3View(kivstore_vhosts)
    kiv.client().put('cred/a', b'alpha')
    home = tmp_path / 'home'
    (home / '.aws').mkdir(parents=True)
    shared = tmp_path / 'shared.ini'
    shared.write_text('[default]\naws_access_key_id = wrong\naws_secret_access_key = wrong\n\n'
                      '[train]\naws_access_key_id = %s\naws_secret_access_key = %s\n' % (kiv.key_id, kiv.secret))
    for name in list(os.environ):
        if name.startswith(('AWS_', 'KIV_')):
            monkeypatch.delenv(name)
    monkeypatch.setenv('HOME', str(home))
    # nothing of the store's own sources exists here, so the error lists every source tried
    monkeypatch.setattr(_store, '_DEFAULT_CRED_PATH', str(tmp_path / 'no-default.json'))
    keys = {'AWS_ACCESS_KEY_ID': kiv.key_id, 'AWS_SECRET_ACCESS_KEY': kiv.secret}
    profile = {'AWS_SHARED_CREDENTIALS_FILE': str(shared), 'AWS_PROFILE': 'train'}
    s3_config, kiv_config = s3.write_config('s3.json'), kiv.write_config('kiv.json')
    # each row: the store's dialect, the environment, the file ~/.aws/credentials, and None when the
    # object reads back, else the error and what it says
    cases = [
        ('s3', keys, None, None),
        ('s3', profile, None, None),
        ('s3', {}, shared.read_text().replace('[default]', '[old]').replace('[train]', '[default]'), None),
        ('s3', dict(keys, AWS_SHARED_CREDENTIALS_FILE=str(tmp_path / 'none.ini')), None, None),
        ('s3', {'AWS_ACCESS_KEY_ID': kiv.key_id}, None, (ValueError, 'AWS_ACCESS_KEY_ID is set without '
                                                                     'AWS_SECRET_ACCESS_KEY')),
        ('s3', dict(profile, AWS_PROFILE='eval'), None, (ValueError, "no profile 'eval' in the shared credentials")),
        ('s3', {}, '[default]\naws_access_key_id = x\n', (ValueError, 'aws_secret_access_key is missing')),
        ('s3', {}, None, (FileNotFoundError, r"tried StoreInfo's access_key_id.*KIV_ACCESS_KEY_ID.*"
                                             r"AWS_ACCESS_KEY_ID.*profile 'default' of the shared credentials file "
                                             r".*home/\.aws/credentials.*no-default\.json")),
        # the service's own dialect keeps to its own sources
        ('kiv', keys, None, (FileNotFoundError, r'KIV_ACCESS_KEY_ID.*no-default\.json')),
    ]
    for dialect, env_vars, home_file, failure in cases:
        with monkeypatch.context() as m:
            for k, v in env_vars.items():
                m.setenv(k, v)
            cred = home / '.aws' / 'credentials'
            if home_file is not None:
                cred.write_text(home_file)
            elif cred.exists():
                cred.unlink()
            endpoint, config = (s3.endpoint, s3_config) if dialect == 's3' else (kiv.endpoint, kiv_config)
            info = StoreInfo(endpoint, config_path=config)
            if failure is None:
                assert info.open().open_ro(B, 'cred/a').read() == b'alpha', (dialect, env_vars)
            else:
                with pytest.raises(failure[0], match=failure[1]):
                    info.open()
    # the endpoint, when none is given, as boto3 finds it: on the S3 dialect only
    for dialect, env_vars, found in [
        ('s3', {'AWS_ENDPOINT_URL_S3': s3.endpoint, 'AWS_ENDPOINT_URL': 'http://127.0.0.1:1'}, s3.endpoint),
        ('s3', {'AWS_ENDPOINT_URL': s3.endpoint}, s3.endpoint),
        ('s3', {'KIV_ENDPOINT': s3.endpoint, 'AWS_ENDPOINT_URL_S3': 'http://127.0.0.1:1'}, s3.endpoint),
        ('s3', {}, 'KIV_ENDPOINT or AWS_ENDPOINT_URL_S3 or AWS_ENDPOINT_URL'),
        ('kiv', {'AWS_ENDPOINT_URL': s3.endpoint}, r'set KIV_ENDPOINT$'),
    ]:
        with monkeypatch.context() as m:
            for k, v in dict(keys, **env_vars).items():
                m.setenv(k, v)
            info = StoreInfo(config_path=s3_config if dialect == 's3' else kiv_config)
            if found == s3.endpoint:
                assert info.resolved_endpoint() == found
                assert info.open().open_ro(B, 'cred/a').read() == b'alpha'
            else:
                with pytest.raises(ValueError, match=found):
                    info.open()


def test_configuration_keys_and_values_the_connector_does_not_know_are_refused(tmp_path):
    import kiv_connector
    from kiv_torch import ObjectMapDataset
    assert 'prefetchMB' in kiv_connector.config_keys()['datasetConfig']
    assert 'readAheadMB' in kiv_connector.config_keys()['datasetConfig']
    # each row: a configuration, and what the error names (the key and the nearest known one, or
    # the values allowed)
    cases = [
        ({'endpointDialect': 'S3'}, r"endpointDialect 'S3' is not one of 'kiv', 's3'"),
        ({'addressingStyle': 'virtual-host'}, r"addressingStyle 'virtual-host' is not one of 'path', 'virtual'"),
        ({'datasetConfig': {'prefetchMb': 64}}, r"unknown configuration key 'prefetchMb' in datasetConfig; did you "
                                                r"mean 'prefetchMB'"),
        ({'datasetConfig': {'readAheadMb': 64}}, r"'readAheadMb' in datasetConfig; did you mean 'readAheadMB'"),
        ({'checkpointConfig': {'uploadConcurency': 8}}, r"'uploadConcurency' in checkpointConfig; did you mean "
                                                        r"'uploadConcurrency'"),
        ({'logLvel': 2}, r"unknown configuration key 'logLvel'; did you mean 'logLevel'"),
        ({'datasetconfig': {}}, r"'datasetconfig'; did you mean 'datasetConfig'"),
        ({'zzz': 1}, r"'zzz'; known keys: .*endpointDialect"),
    ]
    for config, match in cases:
        with pytest.raises(ValueError, match='StoreInfo config: .*' + match):
            StoreInfo('http://127.0.0.1:1', config=config)
        path = tmp_path / 'config.json'
        path.write_text(json.dumps(config))
        info = StoreInfo('http://127.0.0.1:1', config_path=str(path), access_key_id='a', access_key_secret='b')
        # before any request: a URI of either scheme, and the store opened
        with pytest.raises(ValueError, match=r"configuration file .*config\.json'?: .*" + match):
            ObjectMapDataset(info, 's3://kiv-test/x/')
        with pytest.raises(ValueError, match=match):
            info.open()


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
        # the user's own log directory, since the system one is not theirs to write: one file
        # per process, the DataLoader workers' beside their parent's, of one job
        names = os.listdir(state)
        jobs = {n.split('-')[1] + '-' + n.split('-')[2] for n in names if n.startswith('connector-')}
        assert len(jobs) == 1 and len([n for n in names if n.startswith('connector-')]) > 1, names
        assert (os.stat(state).st_mode & 0o777) == 0o700
        assert {os.stat(os.path.join(state, n)).st_mode & 0o777 for n in names} == {0o600}


TAKEN_SCRIPT = '''
import json, multiprocessing as mp, os, sys
import kiv_connector as kc
from torch.utils.data import DataLoader
from kiv_torch import StoreInfo, ObjectMapDataset
args = json.loads(sys.argv[1])

def dataset(rank):
    return kc.new_kiv_dataset(args['endpoint'], cred_path=args['cred'], config_path=args['config'], uuid='job',
                              id=rank, total=2)

def share(ds):
    return sorted(o.key for o in ds.list_with_preload('kiv-test', 'taken/'))

def worker(q):
    q.put(share(dataset(1)))

if __name__ == '__main__':
    objects = ObjectMapDataset(StoreInfo(args['endpoint'], cred_path=args['cred']), 'kiv-test', prefix='taken/')
    n = sum(len(b) for b in DataLoader(objects, batch_size=4, num_workers=2, collate_fn=list))
    # a listing shared with a worker spawned after this process made its dataset: it meets this
    # process in the run directory it was handed
    ds = dataset(0)
    ctx = mp.get_context('spawn')
    q = ctx.Queue()
    p = ctx.Process(target=worker, args=(q,))
    p.start()
    mine = share(ds)
    theirs = q.get(timeout=120)
    p.join(60)
    sys.stderr.write('samples %d listed %s\\n' % (n, json.dumps(sorted(mine + theirs))))
'''


@pytest.mark.skipif(os.geteuid() != 0, reason='makes a user of its own: needs root')
def test_another_user_taking_the_per_user_directories_first_redirects_and_stops_nothing(kivstore_vhosts, request):
    """Another user made kiv-connector-<uid> in the temporary directory first, open to all,
    with links at the log names: the job neither writes through them nor stops; its log
    files go to a private directory named in a warning, and its run directory to another,
    where a spawned worker meets it."""
    pytest.importorskip('torch')
    store = kivstore_vhosts
    keys = ['taken/o%02d' % i for i in range(12)]
    for k in keys:
        store.client().put(k, b'x' * 50)
    user = ensure_user()
    shared = Path(tempfile.mkdtemp(prefix='kivtorch-taken-'))
    request.addfinalizer(lambda: shutil.rmtree(shared, ignore_errors=True))
    os.chmod(shared, 0o755)
    tmp = shared / 'tmp'
    tmp.mkdir()
    os.chmod(tmp, 0o1777)
    victim = shared / 'victim'
    victim.write_text('victim\n')
    os.chown(victim, user.pw_uid, user.pw_gid)
    taken = tmp / ('kiv-connector-%d' % user.pw_uid)
    taken.mkdir()
    for name in ['connector.log_0', 'audit.log_0']:
        os.symlink(victim, taken / name)
    os.chmod(taken, 0o777)
    os.chown(taken, 65534, 65534)
    before = sorted(os.listdir(taken))
    # a state directory the user may not create: the temporary directory is next
    state = shared / 'state'
    state.mkdir(mode=0o755)
    cred = shared / 'creds.json'
    cred.write_text(json.dumps({'AccessKeyId': store.key_id, 'AccessKeySecret': store.secret}))
    conf = shared / 'config.json'
    conf.write_text(json.dumps({'logLevel': 2, 'logPath': str(shared / 'raw') + '/', 'auditPath': ''}))
    (shared / 'raw').mkdir()
    os.chown(shared / 'raw', user.pw_uid, user.pw_gid)
    for f in (cred, conf):
        os.chmod(f, 0o644)
    env = {'HOME': user.pw_dir, 'PATH': '/usr/bin:/bin', 'TMPDIR': str(tmp), 'XDG_STATE_HOME': str(state)}
    exe, env['PYTHONPATH'] = user_python(user, env)
    args = {'endpoint': store.endpoint, 'cred': str(cred), 'config': str(conf)}
    script = shared / 'taken.py'
    script.write_text(TAKEN_SCRIPT)
    os.chmod(script, 0o644)
    r = as_user(user, [exe, str(script), json.dumps(args)], env)
    err = r.stderr.decode()
    assert r.returncode == 0, err[-3000:]
    assert ('samples %d listed %s' % (len(keys), json.dumps(['/kiv-test/' + k for k in keys]))) in err, err[-3000:]
    assert r.stdout == b''
    assert victim.read_text() == 'victim\n'
    assert sorted(os.listdir(taken)) == before
    made = sorted(p for p in tmp.iterdir() if p != taken)
    logs = [p for p in made if p.name.startswith('kiv-connector-%d-log-' % user.pw_uid)]
    assert len(logs) == 1, made
    assert ('the connector logs to %s: ' % logs[0]) in err
    assert (logs[0].stat().st_mode & 0o777) == 0o700 and logs[0].stat().st_uid == user.pw_uid
    pids = {n.name.rsplit('-', 1)[1].split('.')[0] for n in logs[0].iterdir() if n.name.startswith('connector-')}
    assert len(pids) >= 3, sorted(logs[0].iterdir())  # the parent and its two DataLoader workers
    assert {f.stat().st_mode & 0o777 for f in logs[0].iterdir()} == {0o600}


JOB_SCRIPT = '''
import os, sys
from kiv_torch import StoreInfo
store = StoreInfo(sys.argv[1], cred_path=sys.argv[2], config={'logLevel': 1})
store.open().open_ro('kiv-test', 'jobs/o', 0, 2).read()
pid = os.fork()
if pid == 0:  # a worker of this job, forked
    store.open().open_ro('kiv-test', 'jobs/o', 0, 2).read()
    os._exit(0)
os.waitpid(pid, 0)
'''


def test_each_process_logs_to_a_file_of_its_job_and_old_ones_are_pruned(kivstore_vhosts, tmp_path):
    """Two jobs at once: each process writes a file of its own, named after its job and
    itself; a job's workers share its name. Files of all but the last 64 processes kiv_torch
    named are deleted, except a running process's; other files are left alone."""
    store = kivstore_vhosts
    store.client().put('jobs/o', b'x')
    logs = tmp_path / 'logs'
    logs.mkdir(mode=0o700)
    dead = 4194304 + 10  # above any pid_max
    old = time.time() - 3600
    for i in range(70):
        for name in ['connector-20200101T000000-1-%d.log_0' % (dead + i), 'audit-20200101T000000-1-%d.log_0' % (dead + i),
                     'connector-20200101T000000-1-%d.log_0.1' % (dead + i)]:
            (logs / name).write_text('old')
            os.utime(logs / name, (old + i, old + i))
    alive = logs / ('connector-20200101T000000-1-%d.log_0' % os.getpid())
    alive.write_text('running')
    os.utime(alive, (old - 100, old - 100))
    others = ['notes.txt', 'connector.log_0']
    for name in others:
        (logs / name).write_text('mine')
        os.utime(logs / name, (old - 100, old - 100))
    os.symlink(tmp_path / 'nowhere', logs / ('connector-20200101T000000-1-%d.log_0' % (dead + 999)))
    env = {k: v for k, v in os.environ.items() if k not in ('KIV_LOG_JOB', 'KIV_JOB_TOKEN')}
    env['KIV_LOG_DIR'] = str(logs)
    jobs = [subprocess.Popen([sys.executable, '-c', JOB_SCRIPT, store.endpoint, store.cred_path], env=env,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE) for _ in range(2)]
    for j in jobs:
        out, err = j.communicate(timeout=120)
        assert j.returncode == 0 and out == b'', err.decode()[-2000:]
    fresh = [f for f in logs.iterdir() if f.name.startswith('connector-') and not f.name.startswith('connector-2020')]
    by_job = {}
    for f in fresh:
        kind, day, first, pid = f.name[:-len('.log_0')].split('-')
        by_job.setdefault(day + '-' + first, []).append(int(pid))
        # a process's own lines only
        assert set(re.findall(r'construct dataset, id: 0, total: 1, pid: (\d+)', f.read_text())) == {pid}, f.name
        assert (f.stat().st_mode & 0o777) == 0o600
    assert len(by_job) == 2 and sorted(len(p) for p in by_job.values()) == [2, 2], by_job
    for label, pids in by_job.items():
        assert int(label.split('-')[1]) in pids  # named after the job's first process
    kept = {f.name for f in logs.iterdir()}
    old_kept = sorted(int(n.split('-')[3].split('.')[0]) - dead for n in kept
                      if n.startswith('connector-2020') and n.endswith('.log_0') and not os.path.islink(logs / n))
    # the newest old ones: 64 processes less the new ones each process saw when it pruned (its
    # own file was not made yet), the running one besides
    first = old_kept[1]
    assert old_kept == [os.getpid() - dead] + list(range(first, 70)) and 6 <= first <= 9, old_kept
    assert all(('audit-20200101T000000-1-%d.log_0' % (dead + i) in kept) == (i >= first) for i in range(70))
    assert set(others) <= kept and os.path.islink(logs / ('connector-20200101T000000-1-%d.log_0' % (dead + 999)))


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

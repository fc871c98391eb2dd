"""Reads that never return wrong bytes, errors that say what happened, and read objects that
behave as binary files, against the local store (its fault rules and journal show what
reached the server)."""

import gc
import io
import os
import pickle
import subprocess
import sys
import textwrap
import zipfile

import pytest

import kiv_connector as kc

BUCKET = 'kiv-test'


def dataset(store, endpoint=None, **groups):
    return kc.new_kiv_dataset(endpoint or store.endpoint, cred_path=store.cred_path,
                              config_path=store.write_config(**groups))


def store_put(store, key, data):
    assert store.client().put(key, data).status == 200


def gets(store, since=0):
    return [e for e in store.requests(since) if e['op'] == 'GetObject']


def last_seq(store):
    entries = store.requests()
    return entries[-1]['seq'] if entries else 0


@pytest.fixture
def store(kivstore_vhosts):
    return kivstore_vhosts


# ---- reads at a negative position -------------------------------------------

@pytest.mark.parametrize('kind', [0, 2], ids=['streaming', 'memory'])
def test_negative_position_read_fails_with_einval(store, kind):
    data = bytes(range(256)) * 4
    store_put(store, 'neg/a', data)
    ds = dataset(store)
    obj = ds.open_ro(BUCKET, 'neg/a', 0, kind)
    since = last_seq(store)
    for offset, count in [(-64, 72), (-10, 20), (-2 ** 30, None), (-1, 1)]:
        assert obj.seek(offset) == offset  # seek itself stays unchecked
        with pytest.raises(RuntimeError, match=r'^read failed, errno=22\(Invalid argument\)'):
            obj.read() if count is None else obj.read(count)
        with pytest.raises(RuntimeError, match=r'^readinto failed, errno=22\('):
            obj.readinto(bytearray(8))
    # nothing reached the server for those reads, and the object is still good
    assert not [e for e in gets(store, since) if 'range' in e.get('headers', {})
                and e['headers']['range'].startswith('bytes=18')]
    obj.seek(1000)
    assert obj.read(30) == data[1000:]
    assert obj.size == len(data)


# ---- answers that are not the range asked for --------------------------------

def test_range_ignored_by_the_server_still_gives_the_range(local_store):
    store = local_store
    data = os.urandom(5000)
    store_put(store, 'rng/a', data)
    ds = dataset(store)
    store.add_rule(op='GetObject', ignore_range=True, count=100)
    obj = ds.open_ro(BUCKET, 'rng/a', len(data), 0)
    for offset, count in [(503, 10), (0, 7), (4990, 100), (4999, 1)]:
        obj.seek(offset)
        assert obj.read(count) == data[offset:offset + count]
    assert all(e['status'] == 200 for e in gets(store))


@pytest.mark.parametrize('served, errno', [('0-9', 5), ('503-505', 5)],
                         ids=['other-range', 'short-range'])
def test_answer_for_another_range_is_an_error(local_store, served, errno):
    store = local_store
    data = os.urandom(5000)
    store_put(store, 'rng/b', data)
    ds = dataset(store)
    store.add_rule(op='GetObject', serve_range=served, count=100)
    obj = ds.open_ro(BUCKET, 'rng/b', len(data), 0)
    obj.seek(503)
    # a short answer is an I/O error, not an errno some earlier call left behind
    with pytest.raises(RuntimeError, match=r'^read failed, errno=%d\(' % errno):
        obj.read(10)


def test_object_replaced_while_read_is_an_error(local_store):
    store = local_store
    mib = 1 << 20
    a, b = b'A' * (17 * mib), b'B' * (17 * mib)
    store_put(store, 'ver/a', a)
    ds = dataset(store)
    # a memory object holds its first 16 MiB and streams the rest
    mem = ds.open_ro(BUCKET, 'ver/a', 0, 2)
    stream = ds.open_ro(BUCKET, 'ver/a', 0, 0)
    assert stream.read(mib) == a[:mib]
    store_put(store, 'ver/a', b)
    with pytest.raises(RuntimeError, match=r'errno=116\(Stale file handle\)'):
        mem.read()
    with pytest.raises(RuntimeError, match=r'errno=116\('):
        stream.read()
    # later chunks asked for the version read first
    assert any('if-match' in e['headers'] for e in gets(store))
    # a fresh object reads the new version whole
    assert ds.open_ro(BUCKET, 'ver/a', 0, 0).read() == b


@pytest.mark.parametrize('kind', [0, 2], ids=['streaming', 'memory'])
def test_prefix_only_key_is_enoent(local_store, kind):
    store = local_store
    store_put(store, 'pfx/dir/a', b'a')
    ds = dataset(store)
    with pytest.raises(RuntimeError, match=r'errno=2\(No such file or directory\)'):
        obj = ds.open_ro(BUCKET, 'pfx/dir', 0, kind)
        obj.read()


def test_accelerated_endpoint_with_port_signs_its_region(store):
    ds = dataset(store, 'http://local.kiv-accelerate.zorvex.test:%d' % store.http_port)
    store_put(store, 'acc/a', b'accelerated')
    assert ds.open_ro(BUCKET, 'acc/a', 0, 0).read() == b'accelerated'


# ---- error texts ---------------------------------------------------------------

def test_errors_carry_the_errno_of_the_failed_call(store):
    store_put(store, 'err/a', b'abc')
    ds = dataset(store)
    with pytest.raises(RuntimeError, match=r'^read failed, errno=38\(Function not implemented\)'):
        ds.open_wo(BUCKET, 'err/w').read()
    huge = ds.open_ro(BUCKET, 'err/a', 2 ** 62, 0)
    with pytest.raises(RuntimeError, match=r'^read failed, errno=12\(Cannot allocate memory\)'):
        huge.read()
    with pytest.raises(RuntimeError, match=r'^open_ro failed, errno=22\(Invalid argument\), msg=invalid size'):
        ds.open_ro(BUCKET, 'err/a', 2 ** 63, 0)
    with pytest.raises(RuntimeError, match='larger than 2'):
        kc.new_data_object('/b/k', 2 ** 64 - 5)
    assert kc.new_data_object('/b/k', 2 ** 63 - 1).size == 2 ** 63 - 1


def test_with_block_close_failure_names_the_object(local_store):
    store = local_store
    ds = dataset(store)
    # an object smaller than a part is stored with one PUT at close
    store.add_rule(op='PutObject', status=403, count=10)
    with pytest.raises(RuntimeError) as e:
        with ds.open_wo(BUCKET, 'err/with') as w:
            w.write(b'x' * 100)
    text = str(e.value)
    assert text.startswith('close failed, ret: -1, msg=')
    assert '/kiv-test/err/with' in text


# ---- read objects as binary files ----------------------------------------------

@pytest.mark.parametrize('kind', [0, 2], ids=['streaming', 'memory'])
def test_read_object_is_a_binary_file(store, kind):
    lines = b''.join(b'line %d\n' % i for i in range(2000)) + b'tail without newline'
    store_put(store, 'file/lines', lines)
    ds = dataset(store)
    obj = ds.open_ro(BUCKET, 'file/lines', 0, kind)
    assert (obj.readable(), obj.seekable(), obj.writable()) == (True, True, False)
    # the end is found before any read, with one request for the size
    since = last_seq(store)
    assert obj.seek(0, 2) == len(lines)
    assert obj.tell() == len(lines)
    assert len(store.requests(since)) <= 1
    obj.seek(0)
    assert obj.readline() == b'line 0\n'
    assert obj.readline(3) == b'lin'
    assert obj.readline() == b'e 1\n'
    assert obj.read(5) == b'line '
    obj.seek(0)
    assert list(iter(obj.readline, b'')) == lines.splitlines(keepends=True)
    obj.seek(-4, 2)
    assert obj.read(-1) == b'line'
    obj.seek(100)
    assert obj.read(None) == lines[100:]
    buf = bytearray(10)
    obj.seek(7)
    assert obj.readinto(buf) == 10 and bytes(buf) == lines[7:17]
    r = io.BufferedReader(obj)
    r.seek(0)
    assert r.read() == lines
    assert r.readlines()[:0] == []
    obj.close()
    assert obj.closed


def test_pickle_zipfile_and_torch_load_read_objects(store):
    torch = pytest.importorskip('torch')
    ds = dataset(store)
    value = {'ints': list(range(1000)), 'text': 'x' * 5000, 'nested': [(1, 2.5), None]}
    store_put(store, 'file/v.pkl', pickle.dumps(value, protocol=0))
    store_put(store, 'file/v5.pkl', pickle.dumps(value, protocol=5))
    zbuf = io.BytesIO()
    with zipfile.ZipFile(zbuf, 'w', compression=zipfile.ZIP_DEFLATED) as z:
        z.writestr('a.txt', b'alpha' * 1000)
        z.writestr('b/c.bin', os.urandom(70000))
    store_put(store, 'file/z.zip', zbuf.getvalue())
    tensors = {'w': torch.arange(10000, dtype=torch.float32).reshape(100, 100), 'b': torch.ones(7)}
    tbuf = io.BytesIO()
    torch.save(tensors, tbuf)
    store_put(store, 'file/t.pt', tbuf.getvalue())
    for kind in (0, 2):
        for key in ('file/v.pkl', 'file/v5.pkl'):
            assert pickle.load(ds.open_ro(BUCKET, key, 0, kind)) == value
        with zipfile.ZipFile(ds.open_ro(BUCKET, 'file/z.zip', 0, kind)) as z:
            assert z.testzip() is None
            with zipfile.ZipFile(io.BytesIO(zbuf.getvalue())) as ref:
                assert {n: z.read(n) for n in z.namelist()} == {n: ref.read(n) for n in ref.namelist()}
        back = torch.load(ds.open_ro(BUCKET, 'file/t.pt', 0, kind))
        assert set(back) == set(tensors) and all(torch.equal(back[k], tensors[k]) for k in tensors)


# ---- iterators and host API ------------------------------------------------------

def test_listing_iterator_is_true_while_its_length_is_unknown(store):
    store_put(store, 'it/a', b'a')
    ds = dataset(store)
    it = ds.list(BUCKET, 'it/')
    assert len(it) == 0 and bool(it)
    assert [o.key for o in it] == ['/kiv-test/it/a']


def test_help_shows_docs_and_keyword_names():
    for cls in (kc.DataObject, kc.IDataObjectIterator, kc.DataSet):
        assert cls.__doc__
        for name, member in vars(cls).items():
            if callable(member) and not name.startswith('_') or name in ('__next__', '__enter__', '__exit__'):
                assert member.__doc__ and member.__doc__.strip(), (cls.__name__, name)
    for fn in (kc.new_kiv_dataset, kc.new_data_object):
        assert fn.__doc__
    assert 'offset' in kc.DataObject.seek.__doc__ and 'whence' in kc.DataObject.seek.__doc__
    assert 'cred_provider' in kc.new_kiv_dataset.__doc__
    assert 'bucket' in kc.DataSet.open_ro.__doc__ and 'label' in kc.DataSet.open_ro.__doc__
    # positional-only methods show their names but refuse them as keywords
    assert 'bucket' in kc.DataSet.list.__doc__
    with pytest.raises(TypeError):
        kc.DataSet().list(bucket='b', prefix='p')


# ---- fork and collection ----------------------------------------------------------

def test_iterator_listing_at_fork_is_dropped_in_the_child(store):
    for i in range(30):
        store_put(store, 'fork/%02d' % i, b'x')
    store.settings(list_page_delay_ms=3000)
    ds = dataset(store, datasetConfig={'timeoutMs': 20000})
    it = ds.list(BUCKET, 'fork/')
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            try:
                next(it)
                code = 2  # nothing was listed before the fork
            except RuntimeError as e:
                code = 0 if 'errno=125' in str(e) else 3
            del it  # must not wait for listing threads that are not here
            gc.collect()
        finally:
            os._exit(code)
    deadline = 30
    import time
    t0 = time.monotonic()
    while True:
        r, status = os.waitpid(pid, os.WNOHANG)
        if r == pid:
            break
        if time.monotonic() - t0 > deadline:
            os.kill(pid, 9)
            os.waitpid(pid, 0)
            pytest.fail('child hung dropping an iterator whose listing ran at the fork')
        time.sleep(0.05)
    assert os.waitstatus_to_exitcode(status) == 0
    store.settings(list_page_delay_ms=0)
    assert len(list(it)) == 30


def test_dataset_collected_on_its_credential_refresh_thread(env, kivstore_vhosts):
    """A reference cycle holding the dataset is collected inside get_credentials, on the
    provider's own refresh thread (the first refresh comes after 30 s)."""
    store = kivstore_vhosts
    log = env.root / 'log' / 'connector.log_0'
    config = env.config({'logLevel': 1, 'logPath': str(log.parent) + '/', 'auditPath': ''})
    code = """
        import gc, time, kiv_connector as kc
        class Creds:
            calls = 0
            holder = None
            def get_credentials(self):
                Creds.calls += 1
                if Creds.calls == 3:  # the first refresh (validation asked twice)
                    Creds.holder = None
                    gc.collect()
                class C: pass
                c = C(); c.access_key_id = %r; c.access_key_secret = %r; c.security_token = None
                return c
        gc.disable()
        ds = kc.new_kiv_dataset(%r, cred_provider=Creds(), config_path=%r)
        cycle = [ds]; cycle.append(cycle)
        Creds.holder = cycle
        del ds, cycle
        deadline = time.monotonic() + 60
        while Creds.calls < 3 and time.monotonic() < deadline:
            time.sleep(0.2)
        # the dataset and its provider must be gone soon after, not waiting for themselves
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            if "destruct PythonCredentialProvider done" in open(%r).read():
                print("destroyed", flush=True)
                break
            time.sleep(0.2)
        print("calls", Creds.calls, flush=True)
    """ % (store.key_id, store.secret, store.endpoint, config, str(log))
    r = env.run_py(code, check=False)
    assert r.returncode == 0, r.stderr + r.stdout
    assert "calls 3" in r.stdout
    text = log.read_text()
    assert 'destroyed' in r.stdout, text[-3000:]
    assert 'destruct dataset done' in text


@pytest.mark.parametrize('kind', [0, 2])
def test_untrusted_certificate_fails_at_once_with_its_reason(env, kivstore_vhosts, kind):
    """A store whose certificate does not verify: the read fails without retries, and the
    host's message carries the verification failure (not a time-out), streamed or loaded."""
    store = kivstore_vhosts
    store_put(store, 'tls/a', b'secret')
    untrusted = env.root / 'empty-ca.pem'
    untrusted.write_text('')
    config = env.config({'logLevel': 1, 'logPath': str(env.root / 'log') + '/', 'auditPath': '',
                         'datasetConfig': {'timeoutMs': 20000}})
    code = '''
        import time, kiv_connector as kc
        ds = kc.new_kiv_dataset(%r, cred_path=%r, config_path=%r)
        t0 = time.monotonic()
        try:
            ds.open_ro("kiv-test", "tls/a", 0, %d).read()
            print("read it")
        except RuntimeError as e:
            print("error", e)
        print("seconds %%.1f" %% (time.monotonic() - t0))
    ''' % (store.https_endpoint, store.cred_path, config, kind)
    r = subprocess.run([sys.executable, '-c', textwrap.dedent(code)], capture_output=True, text=True,
                       timeout=300, env=dict(os.environ, SSL_CERT_FILE=str(untrusted)))
    out = r.stdout
    # a loaded object fails at open, a streamed one at its first read
    assert ('error read failed, errno=129(' if kind == 0 else 'error open_ro failed, errno=129(') in out, \
        out + r.stderr
    assert 'TLS peer verification failed' in out and 'certificate' in out
    assert float(out.split('seconds ')[1].split()[0]) < 10
    # one attempt reached the store at most (the handshake, no request)
    assert not [e for e in store.requests() if e.get('key') == 'tls/a' and e['op'] == 'GetObject']

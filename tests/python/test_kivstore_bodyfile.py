"""Request bodies a front (nginx) stored in a file and passes to the local store by name."""

import hashlib
import os
import re
import shutil
import socket
import subprocess
import time
from pathlib import Path

import pytest

pytest.register_assert_rewrite("kivstore_fixture")

from forked_ranks import free_port
from kivstore_fixture import ENDPOINT, KivStore

pytest_plugins = ['kivstore_fixture']

REPO = Path(__file__).resolve().parents[2]
FILE, LENGTH = 'X-Kivstore-Body-File', 'X-Kivstore-Body-Length'


@pytest.fixture
def fronted(tmp_path, kivstore_tls_dir):
    """A store that takes bodies from files in body/ (and a directory outside it)."""
    body_dir = tmp_path / 'body'
    body_dir.mkdir()
    store = KivStore(tmp_path / 'kivstore', tls_dir=kivstore_tls_dir, extra_args=['--body-dir', str(body_dir)])
    try:
        yield store, body_dir
    finally:
        store.stop()


def code(r):
    m = re.search(rb'<Code>([^<]*)</Code>', r.body)
    return m.group(1).decode() if m else None


def test_bodies_from_files_are_stored_as_sent(fronted):
    store, body_dir = fronted
    c = store.client()
    data = os.urandom(3 << 20)
    (body_dir / 'put').write_bytes(data)
    r = c.put('obj', b'', unsigned=[(FILE, str(body_dir / 'put')), (LENGTH, str(len(data)))])
    assert r.status == 200, r
    assert r.header('ETag') == '"%s"' % hashlib.md5(data).hexdigest().upper()
    got = c.get('obj')
    assert (got.status, got.body) == (200, data)
    # the front removes its file, not the store
    assert (body_dir / 'put').read_bytes() == data

    # a part, and a Content-MD5 the client signed that does not match the file
    r = c.request('POST', 'mp', query=[('uploads', '')])
    uid = re.search(rb'<UploadId>([^<]+)', r.body).group(1).decode()
    part = os.urandom(1 << 20)
    (body_dir / 'part').write_bytes(part)
    r = c.request('PUT', 'mp', query=[('partNumber', '1'), ('uploadId', uid)],
                  unsigned=[(FILE, str(body_dir / 'part')), (LENGTH, str(len(part)))])
    assert r.status == 200 and r.header('ETag') == '"%s"' % hashlib.md5(part).hexdigest().upper(), r
    import base64
    wrong = base64.b64encode(hashlib.md5(b'other').digest()).decode()
    r = c.put('md5', b'', headers=[('Content-MD5', wrong)], unsigned=[(FILE, str(body_dir / 'part'))])
    assert (r.status, code(r)) == (400, 'BadDigest')
    assert c.get('md5').status == 404


def test_body_files_the_store_refuses(fronted, tmp_path, kivstore):
    store, body_dir = fronted
    secret = tmp_path / 'secret'
    secret.write_bytes(b'not for clients')
    (body_dir / 'ok').write_bytes(b'12345')
    (body_dir / 'link').symlink_to(secret)
    (body_dir / 'sub').mkdir()
    (body_dir / 'sub' / 'deeper').write_bytes(b'12345')
    cases = [
        ('outside the directory', [(FILE, str(secret))], b''),
        ('out by ..', [(FILE, str(body_dir / '..' / 'secret'))], b''),
        ('a link out', [(FILE, str(body_dir / 'link'))], b''),
        ('a directory', [(FILE, str(body_dir / 'sub'))], b''),
        ('below the directory', [(FILE, str(body_dir / 'sub' / 'deeper'))], b''),
        ('missing', [(FILE, str(body_dir / 'missing'))], b''),
        ('a relative name', [(FILE, 'ok')], b''),
        ('length not the file\'s', [(FILE, str(body_dir / 'ok')), (LENGTH, '6')], b''),
        ('malformed length', [(FILE, str(body_dir / 'ok')), (LENGTH, '5x')], b''),
        ('a length without a file', [(LENGTH, '5')], b''),
        ('a body of its own as well', [(FILE, str(body_dir / 'ok'))], b'wire'),
    ]
    c = store.client()
    for name, headers, body in cases:
        r = c.put('k', body, unsigned=headers)
        assert r.status == 400, (name, r)
        assert c.get('k').status == 404, name
    # a store not told of a directory takes no file at all
    r = kivstore.client().put('k', b'', unsigned=[(FILE, str(body_dir / 'ok'))])
    assert r.status == 400, r
    assert kivstore.client().get('k').status == 404


@pytest.mark.skipif(shutil.which('nginx') is None and not os.path.exists('/usr/sbin/nginx'),
                    reason='nginx is not installed (tools/setup.sh installs it)')
def test_puts_through_the_benchmarks_nginx_front(tmp_path, kivstore_tls_dir):
    prefix = tmp_path / 'nginx'
    (prefix / 'www').mkdir(parents=True)
    (prefix / 'tmp').mkdir()
    (prefix / 'body').mkdir()
    store = KivStore(tmp_path / 'kivstore', tls_dir=kivstore_tls_dir,
                     extra_args=['--body-dir', str(prefix / 'body')])
    port = free_port()
    text = (REPO / 'bench' / 'client' / 'nginx.conf.in').read_text()
    for name, value in (('PREFIX', str(prefix)), ('WWW', str(prefix / 'www')), ('PORT', str(port)),
                        ('STORE_PORT', str(store.http_port)), ('ENDPOINT_RE', re.escape(ENDPOINT)),
                        ('HOST', '127.0.0.1')):
        text = text.replace('@%s@' % name, value)
    (prefix / 'nginx.conf').write_text(text)
    nginx = subprocess.Popen(['nginx', '-c', str(prefix / 'nginx.conf'), '-p', str(prefix)],
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        deadline = time.monotonic() + 10
        while True:
            assert nginx.poll() is None, nginx.stderr.read()
            try:
                socket.create_connection(('127.0.0.1', port), timeout=0.2).close()
                break
            except OSError:
                assert time.monotonic() < deadline, 'nginx did not start'
                time.sleep(0.02)
        front = store.client()
        front.port = port
        for size in (0, 1, 5 << 20):
            data = os.urandom(size)
            r = front.put('via-front-%d' % size, data)
            assert r.status == 200, r
            assert r.header('ETag').lower() == '"%s"' % hashlib.md5(data).hexdigest(), size
            got = store.client().get('via-front-%d' % size)
            assert (got.status, got.body) == (200, data), size
        # the bodies went by file, and nginx removed each one after the answer
        puts = [e['headers'] for e in store.requests() if e['op'] == 'PutObject']
        assert ['x-kivstore-body-file' in h for h in puts] == [False, True, True]
        assert list((prefix / 'body').iterdir()) == []
    finally:
        nginx.terminate()
        nginx.wait(10)
        store.stop()


def test_a_body_file_with_another_name_is_copied(fronted):
    store, body_dir = fronted
    c = store.client()
    data = os.urandom(100000)
    (body_dir / 'shared').write_bytes(data)
    os.link(body_dir / 'shared', body_dir.parent / 'other-name')
    r = c.put('k', b'', unsigned=[(FILE, str(body_dir / 'shared'))])
    assert r.status == 200, r
    # whoever holds the other name may write to it later: the object keeps its own bytes
    with open(body_dir.parent / 'other-name', 'r+b') as f:
        f.write(b'X' * 100)
    assert c.get('k').body == data


@pytest.mark.skipif(not os.path.isdir('/dev/shm'), reason='no second file system at /dev/shm')
def test_body_files_on_another_file_system_are_copied(tmp_path, kivstore_tls_dir):
    import tempfile
    with tempfile.TemporaryDirectory(dir='/dev/shm') as body_dir:
        store = KivStore(tmp_path / 'kivstore', tls_dir=kivstore_tls_dir, extra_args=['--body-dir', body_dir])
        try:
            c = store.client()
            data = os.urandom(300000)
            Path(body_dir, 'b').write_bytes(data)
            r = c.put('k', b'', unsigned=[(FILE, os.path.join(body_dir, 'b'))])
            assert r.status == 200, r
            os.unlink(os.path.join(body_dir, 'b'))
            got = c.get('k', headers=[('Range', 'bytes=70000-')])
            assert (got.status, got.body) == (206, data[70000:])
        finally:
            store.stop()

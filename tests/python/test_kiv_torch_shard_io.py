"""Tar shards made elsewhere: archives written by GNU tar and Python's tarfile, stored by
upload_shard, indexed by index_shards and read by TarShards member for member; the errors
for a missing archive, a missing index and a file that is no tar; the progress bars, on
standard error only and only on a terminal."""

import fcntl
import gzip
import io
import json
import os
import pty
import struct
import subprocess
import sys
import tarfile
import termios

import pytest

from kiv_torch import StoreInfo, index_shards, upload_shard

torch = pytest.importorskip('torch')
from kiv_torch import TarShards  # noqa: E402
from test_kiv_torch_data import samples_by_tarfile  # noqa: E402

B = 'kiv-test'


def store_info(store):
    return StoreInfo(store.endpoint, cred_path=store.cred_path, config_path=store.write_config())


def sample_files(root):
    """A directory "train" of samples as a user keeps them: several extensions, one of them
    empty, a multi-dot extension, a name too long for a plain tar header, a non-ASCII one."""
    train = root / 'train'
    train.mkdir()
    files = {}
    for n in range(40):
        stem = 's%03d' % n if n != 7 else 'ü' * 30 + 'x' * 80
        for ext, body in (('jpg', os.urandom(100 + 97 * n)), ('cls', b'%d' % (n % 5)),
                          ('txt', b'' if n % 10 == 3 else b'caption %d' % n), ('seg.png', os.urandom(64))):
            files['%s.%s' % (stem, ext)] = body
    for name, body in files.items():
        (train / name).write_bytes(body)
    return train, files


def gnu_tar(root, out):
    subprocess.run(['tar', '--format=gnu', '--sort=name', '-cf', str(out), '-C', str(root), 'train'], check=True)


def python_tar(root, out):
    # tarfile's default format (pax), members in the order the names sort
    with tarfile.open(out, 'w') as t:
        for name in sorted(os.listdir(root / 'train')):
            t.add(root / 'train' / name, arcname='train/' + name)


@pytest.mark.parametrize('maker', [gnu_tar, python_tar])
def test_archives_made_elsewhere_are_uploaded_indexed_and_read_member_for_member(kivstore_vhosts, tmp_path, maker):
    store = kivstore_vhosts
    info = store_info(store)
    _, files = sample_files(tmp_path)
    uris = []
    for s in range(2):
        local = tmp_path / ('%s-%d.tar' % (maker.__name__, s))
        maker(tmp_path, local)
        uri = 'kiv://%s/byo/%s-%d.tar' % (B, maker.__name__, s)
        assert upload_shard(local, uri, store=info) == local.stat().st_size
        assert store.client().get(uri[len('kiv://%s/' % B):]).body == local.read_bytes()
        uris.append(uri)
    assert index_shards(uris, store=info) == [u[:-4] + '.idx' for u in uris]

    shards = TarShards(info, uris)
    want = []
    for uri in uris:
        want += samples_by_tarfile(store.client().get(uri[len('kiv://%s/' % B):]).body, uri)
    # what tarfile reads is every file of the directory, in each shard
    for uri in uris:
        assert {s['__key__'][len('train/'):] + '.' + ext: body for s in want if s['__url__'] == uri
                for ext, body in s.items() if not ext.startswith('__')} == files
    assert [shards[i] for i in range(len(want))] == want
    assert shards.__getitems__(list(range(len(want)))[::-1]) == want[::-1]


def test_a_shard_is_uploaded_indexed_and_read_on_every_store(object_store, tmp_path):
    store = object_store
    info = store_info(store)
    _, files = sample_files(tmp_path)
    local = tmp_path / 'shard.tar'
    python_tar(tmp_path, local)
    uri = '%s://%s/byo/shard.tar' % ('s3' if store.s3 else 'kiv', B)
    assert upload_shard(local, uri, store=info, progress=False) == local.stat().st_size
    assert index_shards([uri], store=info, progress=False) == [uri[:-4] + '.idx']
    shards = TarShards(info, [uri])
    want = samples_by_tarfile(local.read_bytes(), uri)
    assert len(want) == 40 and [shards[i] for i in range(len(want))] == want


def test_a_missing_archive_a_missing_index_and_no_tar_are_told_apart(kivstore_vhosts, tmp_path):
    store = kivstore_vhosts
    info = store_info(store)
    c = store.client()
    local = tmp_path / 'a.tar'
    with tarfile.open(local, 'w') as t:
        for name in ('x.cls', 'x.txt', 'y.cls', 'y.txt'):
            ti = tarfile.TarInfo(name)
            ti.size = 1
            t.addfile(ti, io.BytesIO(b'1'))
    upload_shard(local, 'kiv://kiv-test/errs/a.tar', store=info)
    # an archive whose index is there but which is gone itself
    upload_shard(local, 'kiv://kiv-test/errs/gone.tar', store=info)
    index_shards('kiv://kiv-test/errs/gone.tar', store=info)
    assert c.request('DELETE', 'errs/gone.tar').status == 204
    c.put('errs/text.tar', b'not an archive at all ' * 40)
    gz = tmp_path / 'a.tar.gz'
    gz.write_bytes(gzip.compress(local.read_bytes()))
    (tmp_path / 'empty.tar').write_bytes(b'')
    cases = [
        (lambda: TarShards(info, ['kiv://kiv-test/errs/typo.tar']), FileNotFoundError,
         r'no tar shard kiv://kiv-test/errs/typo\.tar \(nor its index kiv://kiv-test/errs/typo\.idx\)'),
        (lambda: TarShards(info, ['kiv://kiv-test/errs/a.tar']), FileNotFoundError,
         r"no tar index kiv://kiv-test/errs/a\.idx for the shard kiv://kiv-test/errs/a\.tar: .*"
         r"index_shards\(\['kiv://kiv-test/errs/a\.tar'\]"),
        (lambda: TarShards(info, ['kiv://kiv-test/errs/gone.tar']), FileNotFoundError,
         r'no tar shard kiv://kiv-test/errs/gone\.tar \(its index kiv://kiv-test/errs/gone\.idx is there'),
        (lambda: TarShards(info, ['kiv://kiv-test/errs/gone.tar'], members_per_sample=2), FileNotFoundError,
         r'no tar shard kiv://kiv-test/errs/gone\.tar \(its index'),
        (lambda: index_shards(['kiv://kiv-test/errs/typo.tar'], store=info), FileNotFoundError,
         r'no tar shard kiv://kiv-test/errs/typo\.tar'),
        (lambda: index_shards(['kiv://kiv-test/errs/text.tar'], store=info), ValueError,
         r'kiv://kiv-test/errs/text\.tar is not an uncompressed tar archive'),
        (lambda: upload_shard(gz, 'kiv://kiv-test/errs/gz.tar', store=info), ValueError,
         'is not an uncompressed tar archive'),
        (lambda: upload_shard(tmp_path / 'empty.tar', 'kiv://kiv-test/errs/e.tar', store=info), ValueError,
         'is not an uncompressed tar archive'),
        (lambda: upload_shard(tmp_path / 'none.tar', 'kiv://kiv-test/errs/n.tar', store=info), FileNotFoundError,
         'none.tar'),
        (lambda: upload_shard(local, 'kiv://kiv-test/', store=info), ValueError, 'kiv://bucket/key'),
        (lambda: index_shards([('kiv://kiv-test/errs/a.tar', 'kiv://other/a.idx')], store=info), ValueError,
         'in one bucket'),
    ]
    for call, error, match in cases:
        with pytest.raises(error, match=match) as caught:
            call()
        if error is FileNotFoundError and 'kiv://' in match:
            assert caught.value.filename.startswith('kiv://kiv-test/errs/')
    # nothing was stored for the refused uploads
    for key in ('errs/gz.tar', 'errs/e.tar', 'errs/n.tar'):
        assert c.get(key).status == 404
    # once indexed, the shard reads
    index_shards(['kiv://kiv-test/errs/a.tar'], store=info)
    assert [s['txt'] for s in TarShards(info, ['kiv://kiv-test/errs/a.tar'])] == [b'1', b'1']


PROGRESS_SCRIPT = r'''
import json, sys
from kiv_torch import StoreInfo, index_shards, upload_shard
a = json.loads(sys.argv[1])
info = StoreInfo(a["endpoint"], cred_path=a["cred"], config_path=a["config"])
upload_shard(a["local"], a["uri"], store=info, progress=a["progress"])
index_shards([a["uri"]], store=info, progress=a["progress"])
'''


def run_with_stderr(args, terminal):
    """(stdout, stderr) of the script, its standard error a terminal or a pipe."""
    if not terminal:
        r = subprocess.run([sys.executable, '-c', PROGRESS_SCRIPT, json.dumps(args)], capture_output=True,
                           timeout=120)
        assert r.returncode == 0, r.stderr[-3000:]
        return r.stdout, r.stderr
    master, slave = pty.openpty()
    # a terminal of no width shows no bar
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack('HHHH', 24, 100, 0, 0))
    p = subprocess.Popen([sys.executable, '-c', PROGRESS_SCRIPT, json.dumps(args)], stdout=subprocess.PIPE,
                         stderr=slave)
    os.close(slave)
    err = b''
    while True:
        try:
            chunk = os.read(master, 65536)
        except OSError:  # the terminal's other end closed
            break
        if not chunk:
            break
        err += chunk
    out = p.stdout.read()
    assert p.wait(timeout=120) == 0, err[-3000:]
    os.close(master)
    return out, err


def test_progress_bars_go_to_a_terminal_on_standard_error_only(kivstore_vhosts, tmp_path):
    pytest.importorskip('tqdm')
    store = kivstore_vhosts
    local = tmp_path / 'p.tar'
    with tarfile.open(local, 'w') as t:
        ti = tarfile.TarInfo('x.bin')
        ti.size = 3 << 20
        t.addfile(ti, io.BytesIO(os.urandom(ti.size)))
    args = dict(endpoint=store.endpoint, cred=store.cred_path, config=store.write_config(), local=str(local),
                uri='kiv://kiv-test/progress/p.tar', progress=True)
    out, err = run_with_stderr(args, terminal=True)
    assert out == b''
    assert b'upload p.tar' in err and b'index shards' in err
    # not a terminal, or not asked for: nothing anywhere
    for terminal, progress in ((False, True), (True, False)):
        out, err = run_with_stderr(dict(args, progress=progress), terminal)
        assert out == b'' and err == b''

"""Members of stored tar archives as the common tools see them: sparse files stored by GNU tar
(every map format) read as the files they stand for, an archive of an empty directory walks
as empty, and keys that a normalising reader would fold together stay apart."""

import io
import os
import subprocess
import tarfile

import pytest

import kiv_connector as kc

B = 'kiv-test'


def dataset(store):
    return kc.new_kiv_dataset(store.endpoint, cred_path=store.cred_path, config_path=store.write_config())


def sparse_file(path, size, runs):
    """A file with holes; its bytes as they read back."""
    data = bytearray(size)
    with open(path, 'wb') as f:
        for off, n in runs:
            piece = bytes((off + i * 7) % 251 for i in range(n))
            f.seek(off)
            f.write(piece)
            data[off:off + n] = piece
        f.truncate(size)
    return bytes(data)


@pytest.mark.parametrize('fmt', ['--format=gnu', '--format=posix --sparse-version=0.0',
                                 '--format=posix --sparse-version=0.1', '--format=posix --sparse-version=1.0'])
def test_sparse_members_of_gnu_tar_read_expanded(kivstore_vhosts, tmp_path, fmt):
    store = kivstore_vhosts
    src = tmp_path / 'src'
    src.mkdir()
    want = []
    for i in range(11):
        name = 'f%02d' % i
        if i == 4:
            # thirty runs: four in an old GNU header, the rest in two extension blocks
            data = sparse_file(src / name, 30 * 40960, [(k * 40960 + 4096, 50 + k) for k in range(30)])
        elif i == 7:
            data = sparse_file(src / name, 1 << 20, [(100000, 1000), (300000, 5000)])
        else:
            data = os.urandom(300 * i + 1)
            (src / name).write_bytes(data)
        want.append((name, data))
    archive = subprocess.run('tar --sparse %s -C %s -cf - %s' % (fmt, src, ' '.join(n for n, _ in want)),
                             shell=True, check=True, stdout=subprocess.PIPE).stdout
    # tarfile, the reference, expands them alike
    with tarfile.open(fileobj=io.BytesIO(archive)) as t:
        assert [(m.name, t.extractfile(m).read()) for m in t] == want
    assert store.client().put('sp/a.tar', archive).status == 200
    ds = dataset(store)
    assert ds.gen_tar_archive('kiv://%s/sp/a.tar' % B, 'kiv://%s/sp/a.idx' % B, '', True) == 0

    got = [(o.key, o.read()) for o in ds.list_from_tar(B, 'sp/a.tar', 'sp/a.idx', [], [], False)]
    assert got == want
    # prefetched ranges arrive in the order they complete
    got = [(o.key, o.read()) for o in ds.list_from_tar(B, 'sp/a.tar', 'sp/a.idx', [], [], True, True)]
    assert sorted(got) == want
    for k, (name, data) in enumerate(want):
        obj = ds.open_ro(B, 'sp/a.tar', k, 3, 'sp/a.idx')
        assert (obj.key, obj.size) == (name, len(data))
        assert obj.read() == data


def test_archive_of_an_empty_directory_walks_as_empty(kivstore_vhosts, tmp_path):
    store = kivstore_vhosts
    (tmp_path / 'empty').mkdir()
    ds = dataset(store)
    assert ds.gen_tar_archive('kiv://%s/em/a.tar' % B, 'kiv://%s/em/a.idx' % B, str(tmp_path / 'empty')) == 0
    assert store.client().get('em/a.tar').body == b'\0' * 1024
    for prefetch in (False, True):
        assert list(ds.list_from_tar(B, 'em/a.tar', 'em/a.idx', [], [], prefetch)) == []


def test_member_names_are_read_as_written(kivstore_vhosts, tmp_path):
    store = kivstore_vhosts
    names = ['p/dot', 'p/./dot', 'p//dot', './p/dot', 'p/x/../dot']
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode='w', format=tarfile.GNU_FORMAT) as t:
        for i, n in enumerate(names):
            info = tarfile.TarInfo(n)
            info.size = 1
            t.addfile(info, io.BytesIO(b'%d' % i))
    assert store.client().put('nm/a.tar', buf.getvalue()).status == 200
    ds = dataset(store)
    assert ds.gen_tar_archive('kiv://%s/nm/a.tar' % B, 'kiv://%s/nm/a.idx' % B, '', True) == 0
    want = [(n, b'%d' % i) for i, n in enumerate(names)]
    assert [(o.key, o.read()) for o in ds.list_from_tar(B, 'nm/a.tar', 'nm/a.idx', [], [], False)] == want
    assert sorted((o.key, o.read()) for o in ds.list_from_tar(B, 'nm/a.tar', 'nm/a.idx', [], [], True)) == sorted(want)

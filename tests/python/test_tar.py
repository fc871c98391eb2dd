"""Tar archives against the local store: building archives and indexes, members by number
(open_ro type 3), archives kept per name, and failures that must not pass for success."""

import io
import os
import tarfile

import pytest

import kiv_connector as kc

B = 'kiv-test'


def dataset(store):
    return kc.new_kiv_dataset(store.endpoint, cred_path=store.cred_path, config_path=store.write_config())


def make_tree(root, deep=True):
    """A source directory: nested directories, an empty file, long and non-ASCII names,
    a path of more than 4096 bytes, and links that must not be archived."""
    files = {
        'a.txt': b'alpha\n',
        'empty': b'',
        'sub/block': b'B' * 512,
        'sub/big': os.urandom(3 * 1024 * 1024 + 5),
        'sub/' + 'n' * 150: os.urandom(1000),
        'ünïcødé/名前.bin': os.urandom(777),
    }
    for name, data in files.items():
        p = root / name
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_bytes(data)
    if not deep:
        return {str(root / name): data for name, data in files.items()}
    # longer than PATH_MAX: made one directory at a time
    parts = ['d' * 200] * 22 + ['leaf']
    fd = os.open(root, os.O_RDONLY | os.O_DIRECTORY)
    for part in parts[:-1]:
        os.mkdir(part, dir_fd=fd)
        inner = os.open(part, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
        os.close(fd)
        fd = inner
    leaf = os.open(parts[-1], os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd)
    os.write(leaf, b'deep')
    os.close(leaf)
    os.close(fd)
    files['/'.join(parts)] = b'deep'
    os.symlink('a.txt', root / 'link-to-file')
    os.symlink('sub', root / 'link-to-dir')
    os.symlink('/etc', root / 'sub' / 'link-outside')
    return {str(root / name): data for name, data in files.items()}


def stored(store, key):
    r = store.client().get(key)
    assert r.status == 200, r
    return r.body


def tar_members(data):
    """(name, bytes) of every regular member, as tarfile extracts them."""
    with tarfile.open(fileobj=io.BytesIO(data)) as t:
        return [(m.name, t.extractfile(m).read()) for m in t if m.isreg()]


def open_member(ds, tar_key, index_key, k):
    return ds.open_ro(B, tar_key, k, 3, index_key)


def test_archive_from_a_directory_to_the_store(kivstore_vhosts, tmp_path):
    store = kivstore_vhosts
    files = make_tree(tmp_path / 'src')
    ds = dataset(store)
    assert ds.gen_tar_archive('kiv://%s/t/a.tar' % B, 'kiv://%s/t/a.idx' % B, str(tmp_path / 'src') + '/') == 0

    members = tar_members(stored(store, 't/a.tar'))
    # names keep the source path as given (tarfile shows the leading '/'); no link is archived
    assert {n: d for n, d in members} == files
    assert len(members) == len(files)
    for k, (name, data) in enumerate(members):
        obj = open_member(ds, 't/a.tar', 't/a.idx', k)
        assert (obj.key, obj.size, obj.label) == (name, len(data), str(k))
        assert obj.read() == data

    # the index generated afterwards from the stored archive is the one written with it
    assert ds.gen_tar_archive('kiv://%s/t/a.tar' % B, 'kiv://%s/t/again.idx' % B, '', True) == 0
    assert stored(store, 't/again.idx') == stored(store, 't/a.idx')


def test_local_archive_and_index_only_over_local_and_stored_archives(kivstore_vhosts, tmp_path):
    store = kivstore_vhosts
    files = make_tree(tmp_path / 'src')
    ds = dataset(store)
    tar_path, idx_path = str(tmp_path / 'l.tar'), str(tmp_path / 'l.idx')
    assert ds.gen_tar_archive(tar_path, idx_path, str(tmp_path / 'src')) == 0
    assert dict(tar_members(open(tar_path, 'rb').read())) == files
    assert ds.gen_tar_archive(tar_path, str(tmp_path / 'again.idx'), '', True) == 0
    assert open(str(tmp_path / 'again.idx'), 'rb').read() == open(idx_path, 'rb').read()

    # an archive written by tarfile, stored, indexed from the store into a local file
    make_tree(tmp_path / 'src2', deep=False)
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode='w', format=tarfile.GNU_FORMAT) as t:
        t.add(str(tmp_path / 'src2'), arcname='src')
    store.client().put('t/tf.tar', buf.getvalue())
    assert ds.gen_tar_archive('kiv://%s/t/tf.tar' % B, str(tmp_path / 'tf.idx'), '', True) == 0
    store.client().put('t/tf.idx', open(str(tmp_path / 'tf.idx'), 'rb').read())
    want = tar_members(buf.getvalue())
    for k, (name, data) in enumerate(want):
        obj = open_member(ds, 't/tf.tar', 't/tf.idx', k)
        assert obj.key == name and obj.read() == data


def test_each_archive_name_is_served_by_its_own_archive(kivstore_vhosts, tmp_path):
    store = kivstore_vhosts
    ds = dataset(store)
    for name in ('x', 'y'):
        src = tmp_path / name
        src.mkdir()
        (src / 'only').write_bytes(name.encode() * 10)
        assert ds.gen_tar_archive('kiv://%s/c/%s.tar' % (B, name), 'kiv://%s/c/%s.idx' % (B, name), str(src)) == 0
    for _ in range(2):
        assert open_member(ds, 'c/x.tar', 'c/x.idx', 0).read() == b'x' * 10
        assert open_member(ds, 'c/y.tar', 'c/y.idx', 0).read() == b'y' * 10
    # more names than the cache keeps: each is still served by its own archive
    for i in range(20):
        src = tmp_path / ('m%d' % i)
        src.mkdir()
        (src / 'f').write_bytes(b'%d' % i)
        assert ds.gen_tar_archive('kiv://%s/m/%d.tar' % (B, i), 'kiv://%s/m/%d.idx' % (B, i), str(src)) == 0
    for i in list(range(20)) + [0, 19, 3]:
        assert open_member(ds, 'm/%d.tar' % i, 'm/%d.idx' % i, 0).read() == b'%d' % i


def open_error(ds, tar_key, index_key, k):
    with pytest.raises(RuntimeError) as e:
        open_member(ds, tar_key, index_key, k)
    return str(e.value)


def test_members_that_cannot_be_read_are_errors(kivstore_vhosts, tmp_path):
    store = kivstore_vhosts
    src = tmp_path / 'src'
    src.mkdir()
    for i in range(6):
        (src / ('f%d' % i)).write_bytes(os.urandom(3000 + i))
    ds = dataset(store)
    assert ds.gen_tar_archive('kiv://%s/e/a.tar' % B, 'kiv://%s/e/a.idx' % B, str(src)) == 0
    index = stored(store, 'e/a.idx')
    archive = stored(store, 'e/a.tar')

    msg = open_error(ds, 'e/a.tar', 'e/a.idx', 6)
    assert msg.startswith('open_ro failed, errno=34('), msg
    assert "failed to open tar file with index '6'" in msg

    msg = open_error(ds, 'e/a.tar', 'e/missing.idx', 0)
    assert msg.startswith('open_ro failed, errno=2('), msg

    hostile = {
        'random bytes': os.urandom(2048),
        'zero index_num': index[:28] + b'\0' * 8 + index[36:],
        'huge counts': index[:28] + (1 << 40).to_bytes(8, 'little') + index[36:],
        'empty': b'',
    }
    for name, image in hostile.items():
        store.client().put('e/h.idx', image)
        ds = dataset(store)  # a fresh cache for the replaced object
        msg = open_error(ds, 'e/a.tar', 'e/h.idx', 0)
        assert msg.startswith('open_ro failed, errno=') and not msg.startswith('open_ro failed, errno=0('), name

    # the archive cut inside its fourth member: the index no longer fits it, and neither
    # the generator nor a read past the cut passes for success
    store.client().put('e/cut.tar', archive[:512 * 3 * 8 + 700])
    ds = dataset(store)
    for k in (3, 4, 5):
        msg = open_error(ds, 'e/cut.tar', 'e/a.idx', k)
        assert msg.startswith('open_ro failed, errno=22('), msg
    with pytest.raises(RuntimeError, match='generate tar archive failed'):
        ds.gen_tar_archive('kiv://%s/e/cut.tar' % B, 'kiv://%s/e/cut.idx' % B, '', True)
    assert store.client().get('e/cut.idx').status == 404


def test_archive_failures_are_reported(kivstore_vhosts, tmp_path):
    store = kivstore_vhosts
    ds = dataset(store)
    src = tmp_path / 'src'
    src.mkdir()
    (src / 'f').write_bytes(os.urandom(100000))
    cases = [
        ('no source', ('kiv://%s/f/a.tar' % B, 'kiv://%s/f/a.idx' % B, '')),
        ('source is a prefix of a missing bucket', ('kiv://%s/f/a.tar' % B, 'kiv://%s/f/a.idx' % B,
                                                    'kiv://no-such-bucket/src/')),
        ('source missing', ('kiv://%s/f/a.tar' % B, 'kiv://%s/f/a.idx' % B, str(tmp_path / 'nope'))),
        ('tar path unwritable', (str(tmp_path / 'no-dir' / 'a.tar'), str(tmp_path / 'a.idx'), str(src))),
        ('index of a missing archive', ('kiv://%s/f/none.tar' % B, 'kiv://%s/f/none.idx' % B, '', True)),
    ]
    for name, args in cases:
        with pytest.raises(RuntimeError, match='^generate tar archive failed$'):
            ds.gen_tar_archive(*args)
    assert store.client().get('f/a.idx').status == 404

    # the upload of the archive, then of the index, fails: no success, and no index stored
    for name, failing in (('up', 'f/up.tar'), ('ix', 'f/ix.idx')):
        store.add_rules([dict(op=op, key=failing, status=500, count=100)
                         for op in ('PutObject', 'UploadPart', 'CompleteMultipartUpload')])
        with pytest.raises(RuntimeError, match='generate tar archive failed'):
            ds.gen_tar_archive('kiv://%s/f/%s.tar' % (B, name), 'kiv://%s/f/%s.idx' % (B, name), str(src))
        store.clear_rules()
        assert store.client().get('f/%s.idx' % name).status == 404, name


def test_forked_children_read_over_connections_of_their_own(kivstore_vhosts, tmp_path):
    # A walk without prefetch reads on the calling thread, whose idle connections a fork
    # inherits; a child that used them would share one stream with its parent and siblings.
    store = kivstore_vhosts
    src = tmp_path / 'src'
    src.mkdir()
    files = {'f%02d' % i: os.urandom(20000 + 997 * i) for i in range(40)}
    for name, data in files.items():
        (src / name).write_bytes(data)
    ds = dataset(store)
    assert ds.gen_tar_archive('kiv://%s/fk/a.tar' % B, 'kiv://%s/fk/a.idx' % B, str(src)) == 0

    order = []

    def walk(count):
        for _ in range(count):
            for start in (0, 13, 26):
                got = [(o.key.rsplit('/', 1)[-1], o.read())
                       for o in ds.list_from_tar(B, 'fk/a.tar', 'fk/a.idx', [start], [14])]
                assert [d for _, d in got] == [files[k] for k, _ in got]
                if len(order) < 40:
                    order.extend(k for k, _ in got[len(order) - start:])
                assert [k for k, _ in got] == order[start:start + 14]

    walk(1)
    assert sorted(order) == sorted(files)
    children = []
    for _ in range(3):
        pid = os.fork()
        if pid == 0:
            code = 1
            try:
                walk(50)
                code = 0
            finally:
                os._exit(code)
        children.append(pid)
    walk(50)
    for pid in children:
        _, status = os.waitpid(pid, 0)
        assert os.waitstatus_to_exitcode(status) == 0

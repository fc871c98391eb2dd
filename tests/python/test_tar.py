"""Tar archives against the local store: building archives and indexes, members by number
(open_ro type 3), archives kept per name, and failures that must not pass for success."""

import errno
import io
import os
import re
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


def test_archive_from_a_directory_to_the_store(object_store, tmp_path):
    store = object_store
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


def test_archive_from_a_directory_is_in_name_order(kivstore, tmp_path):
    # made in an order that is not the names' (a file system lists in its own order: creation,
    # reverse creation, a hash): the archive of the same files is the same on any machine
    src = tmp_path / 'src'
    made = ['z.txt', 'a.txt', 'm/2.txt', 'm/10.txt', 'm/1.txt', 'B.txt', 'b.txt', 'k/x.txt']
    for rel in made:
        (src / rel).parent.mkdir(parents=True, exist_ok=True)
        (src / rel).write_bytes(rel.encode())
    ds = dataset(kivstore)
    tar_path = str(tmp_path / 'sorted.tar')
    assert ds.gen_tar_archive(tar_path, str(tmp_path / 'sorted.idx'), str(src)) == 0
    names = [n[len(str(src)) + 1:] for n, _ in tar_members(open(tar_path, 'rb').read())]
    assert names == ['B.txt', 'a.txt', 'b.txt', 'k/x.txt', 'm/1.txt', 'm/10.txt', 'm/2.txt', 'z.txt']


def test_local_archive_and_index_only_over_local_and_stored_archives(object_store, tmp_path):
    store = object_store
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


def test_each_archive_name_is_served_by_its_own_archive(object_store, tmp_path):
    store = object_store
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
        with pytest.raises(RuntimeError, match='^generate tar archive failed: .'):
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


def checksummed(header):
    """A 512-byte tar header block with its chksum field made right again."""
    block = bytearray(header)
    block[148:156] = b' ' * 8
    block[148:156] = b'%06o\0 ' % sum(block)
    return bytes(block)


def hostile_archives():
    """(name, archive bytes, what the error says): a valid archive of three members, then
    each made hostile in one place."""
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode='w', format=tarfile.USTAR_FORMAT) as t:
        for name, size in (('a', 700), ('b', 100), ('c', 3000)):
            info = tarfile.TarInfo(name)
            info.size = size
            t.addfile(info, io.BytesIO(b'x' * size))
    good = buf.getvalue()
    second, third = 512 * 3, 512 * 5  # after a's header and two blocks, b's header and one block
    beyond = bytearray(good)
    beyond[third:third + 512] = checksummed(good[third:third + 124] + b'%011o\0' % (1 << 30) + good[third + 136:third + 512])
    bad_sum = bytearray(good)
    bad_sum[second + 1] ^= 0x20
    pax = io.BytesIO()
    with tarfile.open(fileobj=pax, mode='w', format=tarfile.PAX_FORMAT) as t:
        info = tarfile.TarInfo('p')
        info.size = 10
        info.pax_headers = {'comment': 'a pax record'}
        t.addfile(info, io.BytesIO(b'y' * 10))
    bad_pax = pax.getvalue().replace(b'24 comment=a pax record\n', b'99 comment=a pax record\n')
    assert bad_pax != pax.getvalue()
    return [
        ('size beyond the archive', bytes(beyond),
         r'tar entry size 1073741824 runs beyond the archive: it ends at \d+, the archive at %d '
         r'\(tar entry at offset %d\)' % (len(good), third)),
        ('bad header checksum', bytes(bad_sum), r'bad header checksum at offset %d \(tar entry at offset %d\)'
         % (second, second)),
        ('bad pax record', bad_pax, r'bad pax record: invalid pax record length, at 0 \(tar entry at offset 0\)'),
        ('no tar at all', b'just some text'.ljust(2048, b'.'), r'not a tar archive: no valid header block at offset 0'),
    ]


@pytest.mark.parametrize('name,archive,says', hostile_archives(), ids=[h[0] for h in hostile_archives()])
def test_a_hostile_archive_is_refused_with_its_reason_and_offset(kivstore_vhosts, tmp_path, name, archive, says):
    store = kivstore_vhosts
    ds = dataset(store)
    store.client().put('hostile/a.tar', archive)
    (tmp_path / 'a.tar').write_bytes(archive)
    for tar, idx, where in [('kiv://%s/hostile/a.tar' % B, 'kiv://%s/hostile/a.idx' % B, 'kiv://%s/hostile/a.tar' % B),
                            (str(tmp_path / 'a.tar'), str(tmp_path / 'a.idx'), str(tmp_path / 'a.tar'))]:
        with pytest.raises(RuntimeError, match=r'^generate tar archive failed: %s: %s$' % (re.escape(where), says)):
            ds.gen_tar_archive(tar, idx, '', True)
    assert store.client().get('hostile/a.idx').status == 404
    assert not (tmp_path / 'a.idx').exists()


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


def small_archive(store, ds, tmp_path, key, count=8, fill=b'x'):
    """An archive of count members stored as key.tar/key.idx; returns the members' bytes in order."""
    src = tmp_path / ('src-' + key.replace('/', '-') + fill.decode())
    src.mkdir(parents=True)
    bodies = []
    for i in range(count):
        data = fill * (1000 + 37 * i)
        (src / ('f%02d' % i)).write_bytes(data)
        bodies.append(data)
    assert ds.gen_tar_archive('kiv://%s/%s.tar' % (B, key), 'kiv://%s/%s.idx' % (B, key), str(src)) == 0
    got = [d for _, d in tar_members(stored(store, key + '.tar'))]  # in archive order
    assert sorted(got) == sorted(bodies)
    return got


def walk(ds, key, chunks, sizes, prefetch, include_errors=False, **kw):
    it = ds.list_from_tar(B, key + '.tar', key + '.idx', chunks, sizes, prefetch, include_errors, **kw)
    return [o.read() if o.size >= 0 else ('E', o.err()) for o in it]


def test_an_archive_deleted_after_opening_fails_every_walk(kivstore_vhosts, tmp_path):
    store = kivstore_vhosts
    for name, chunks in (('whole', []), ('numbers', [3, 0, 5])):
        ds = dataset(store)
        small_archive(store, ds, tmp_path / name, 'gone/' + name)
        assert open_member(ds, 'gone/%s.tar' % name, 'gone/%s.idx' % name, 0).read()  # opened and cached
        assert store.client().request('DELETE', 'gone/%s.tar' % name).status == 204
        # raised when the walk is made or while it runs: never a walk that ends short and quietly
        with pytest.raises(RuntimeError):
            walk(ds, 'gone/' + name, chunks, [], True)


def test_a_rewritten_archive_is_opened_again(kivstore_vhosts, tmp_path):
    store = kivstore_vhosts
    ds = dataset(store)
    first = small_archive(store, ds, tmp_path, 're/a', fill=b'1')
    assert walk(ds, 're/a', [0], [8], False) == first
    # rewritten by this dataset while its archive is cached: a member by number, then walks
    second = small_archive(store, ds, tmp_path, 're/a', count=6, fill=b'2')
    assert open_member(ds, 're/a.tar', 're/a.idx', 5).read() == second[5]
    third = small_archive(store, ds, tmp_path, 're/a', count=7, fill=b'3')
    for prefetch in (False, True):
        assert walk(ds, 're/a', [0], [7], prefetch) == third
    assert walk(ds, 're/a', [6, 1], [], True) == [third[6], third[1]]


def test_opening_an_archive_asks_once_for_each_file(kivstore_vhosts, tmp_path):
    # its first bytes, and all of a small index: the sizes come with the answers
    store = kivstore_vhosts
    bodies = small_archive(store, dataset(store), tmp_path, 'op/a')
    since = store.requests()[-1]['seq']
    assert walk(dataset(store), 'op/a', [2], [1], False) == bodies[2:3]
    got = [(e['method'], e['key'], e['headers'].get('range')) for e in store.requests(since)]
    assert sorted(got[:2]) == [('GET', 'op/a.idx', 'bytes=0-65535'), ('GET', 'op/a.tar', 'bytes=0-511')]
    assert [g for g in got[2:] if g[1] != 'op/a.tar' or g[0] != 'GET'] == []


def dataset_over(store, transport):
    """A dataset speaking to the store over transport: 'kiv' (the service's dialect), 's3' or 'https'."""
    if transport == 's3':
        return kc.new_kiv_dataset('http://127.0.0.1:%d' % store.http_port, cred_path=store.cred_path,
                                  config_path=store.write_config('config-s3.json', endpointDialect='s3'))
    endpoint = store.https_endpoint if transport == 'https' else store.endpoint
    return kc.new_kiv_dataset(endpoint, cred_path=store.cred_path, config_path=store.write_config())


def tar_gets(store, since, key):
    return [e for e in store.requests(since) if e['method'] == 'GET' and e['key'] == key]


@pytest.mark.parametrize('transport', ['kiv', 's3', 'https'])
def test_a_walk_streams_its_range_with_one_request_asked_on_where_it_was_cut(kivstore_vhosts, tmp_path, transport):
    store = kivstore_vhosts
    ds = dataset_over(store, transport)
    # 48 members of 128 KiB and more: about 6.5 MB, three read-ahead blocks' worth
    src = tmp_path / 'src'
    src.mkdir()
    for i in range(48):
        (src / ('m%02d' % i)).write_bytes(os.urandom((128 << 10) + 4099 * i))
    assert ds.gen_tar_archive('kiv://%s/sw/a.tar' % B, 'kiv://%s/sw/a.idx' % B, str(src)) == 0
    bodies = [d for _, d in tar_members(stored(store, 'sw/a.tar'))]
    assert walk(ds, 'sw/a', [0], [48], True) == bodies  # the archive opened and held
    end = len(stored(store, 'sw/a.tar')) - 1024 - 1  # the last member's span ends before the two end blocks
    since = store.requests()[-1]['seq']
    assert walk(ds, 'sw/a', [0], [48], True) == bodies
    gets = tar_gets(store, since, 'sw/a.tar')
    # one request for the whole walk: none per block, and no request of its own asking whether
    # the held archive is current (the walk's asks for the version held)
    assert [(e['headers'].get('range'), e['status']) for e in gets] == [('bytes=0-%d' % end, 206)]
    assert gets[0]['headers'].get('if-match')
    # cut inside the body: asked on from the byte where it stopped, every member whole
    store.add_rule(op='GetObject', key='sw/a.tar', reset_after=3000000)
    since = store.requests()[-1]['seq']
    assert walk(ds, 'sw/a', [0], [48], True) == bodies
    ranges = [e['headers'].get('range') for e in tar_gets(store, since, 'sw/a.tar')]
    assert len(ranges) == 2 and ranges[0] == 'bytes=0-%d' % end, ranges
    resumed = int(ranges[1].split('=')[1].split('-')[0])
    assert 0 <= resumed <= 3000000 and ranges[1] == 'bytes=%d-%d' % (resumed, end), ranges


def test_a_streamed_walk_asks_with_its_request_whether_the_held_archive_is_current(kivstore_vhosts, tmp_path):
    store = kivstore_vhosts
    ds = dataset(store)
    first = small_archive(store, ds, tmp_path, 'sc/a', count=40, fill=b'1')
    assert walk(ds, 'sc/a', [0], [40], True) == first  # held
    old_etag = tar_gets(store, 0, 'sc/a.tar')[-1]['headers'].get('if-match')
    # replaced by this dataset while held: fewer members, other sizes
    second = small_archive(store, ds, tmp_path, 'sc/a', count=36, fill=b'2')
    since = store.requests()[-1]['seq']
    assert walk(ds, 'sc/a', [0], [36], True) == second
    gets = tar_gets(store, since, 'sc/a.tar')
    assert [e for e in gets if e['headers'].get('range') == 'bytes=0-0'] == []
    # the walk's request, for the version held, was refused; the archive was opened again
    assert (gets[0]['headers'].get('if-match'), gets[0]['status']) == (old_etag, 412)
    assert [e['status'] for e in gets[1:]] == [206, 206]
    # deleted while held: the streamed walk fails as one with a check of its own does
    errors = []
    for sizes in ([36], [8]):
        small_archive(store, ds, tmp_path / str(sizes[0]), 'sc/a', count=36, fill=b'3')
        walk(ds, 'sc/a', [0], [36], True)
        assert store.client().request('DELETE', 'sc/a.tar').status == 204
        with pytest.raises(RuntimeError) as e:
            walk(ds, 'sc/a', [0], sizes, True)
        errors.append(str(e.value))
    assert errors[0] == errors[1] and 'No such file or directory' in errors[0], errors


def test_a_walk_that_skips_the_check_reads_the_held_archive_or_fails(kivstore_vhosts, tmp_path):
    store = kivstore_vhosts
    ds = dataset(store)
    first = small_archive(store, ds, tmp_path, 'nc/a', fill=b'1')

    def checks(since):
        return sum(1 for e in store.requests(since) if e['key'] == 'nc/a.tar' and e['headers'].get('range') == 'bytes=0-0')
    for prefetch in (False, True):  # not held yet, then held: as stored, and nothing asks
        since = store.requests()[-1]['seq']
        assert walk(ds, 'nc/a', [0], [8], prefetch, check_stored=False) == first
        assert checks(since) == 0
    # the same members with other bytes: the held index still fits the archive stored now
    second = small_archive(store, ds, tmp_path, 'nc/a', fill=b'2')
    for prefetch in (False, True):
        got = walk(ds, 'nc/a', [0], [8], prefetch, include_errors=True, check_stored=False)
        assert got and all(g == ('E', errno.ESTALE) for g in got), prefetch
    assert walk(ds, 'nc/a', [0], [8], True) == second


def test_include_errors_is_honoured_with_and_without_prefetch(kivstore_vhosts, tmp_path):
    store = kivstore_vhosts
    ds = dataset(store)
    bodies = small_archive(store, ds, tmp_path, 'ie/a')
    archive = bytearray(stored(store, 'ie/a.tar'))
    with tarfile.open(fileobj=io.BytesIO(bytes(archive))) as t:
        offset = t.getmembers()[2].offset
    archive[offset + 148:offset + 156] = b'0000000\0'  # member 2's header checksum no longer matches
    store.client().put('ie/b.tar', bytes(archive))
    store.client().put('ie/b.idx', stored(store, 'ie/a.idx'))
    for prefetch in (False, True):
        got = walk(ds, 'ie/b', [0], [8], prefetch, include_errors=True)
        assert len(got) == 8, prefetch
        assert got[2][0] == 'E' and got[2][1] > 0, prefetch
        assert got[:2] + got[3:] == bodies[:2] + bodies[3:], prefetch
        with pytest.raises(RuntimeError, match='failed to get next object'):
            walk(ds, 'ie/b', [0], [8], prefetch)


def test_names_that_are_not_utf8_read_as_python_file_names_do(kivstore_vhosts, tmp_path):
    store = kivstore_vhosts
    ds = dataset(store)
    names = [b'caf\xe9.txt', b'plain.txt', b'\xff\xfe/\xc3(']  # Latin-1, ASCII, broken UTF-8
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode='w', format=tarfile.GNU_FORMAT, encoding='latin-1',
                      errors='surrogateescape') as t:
        for i, raw in enumerate(names):
            info = tarfile.TarInfo(raw.decode('latin-1'))
            data = b'%d' % i * 100
            info.size = len(data)
            t.addfile(info, io.BytesIO(data))
    store.client().put('nu/a.tar', buf.getvalue())
    assert ds.gen_tar_archive('kiv://%s/nu/a.tar' % B, 'kiv://%s/nu/a.idx' % B, '', True) == 0
    want = [os.fsdecode(raw) for raw in names]
    assert [os.fsencode(k) for k in want] == names
    assert [open_member(ds, 'nu/a.tar', 'nu/a.idx', k).key for k in range(3)] == want
    for chunks, sizes, prefetch in (([0], [3], False), ([0], [3], True), ([2, 0, 1], [], True), ([], [], True)):
        got = [o.key for o in ds.list_from_tar(B, 'nu/a.tar', 'nu/a.idx', chunks, sizes, prefetch)]
        assert sorted(got) == sorted(want) and (chunks != [2, 0, 1] or got == [want[2], want[0], want[1]])

    # what Python passes in is encoded the same way, and error texts carry the key as it is
    o = kc.new_data_object('/%s/nu/%s' % (B, want[0]), 3, want[2])
    assert (o.key, o.label) == ('/%s/nu/%s' % (B, want[0]), want[2])
    o.key = want[2]
    assert o.key == want[2]
    key = '/%s/nu/%s' % (B, want[0])
    (listed,) = ds.list_from_uris([kc.new_data_object(key)], False, False)
    assert listed.key == key
    with pytest.raises(RuntimeError) as e:
        listed.read()
    assert '[key=%s]' % key in str(e.value)
    (failed,) = ds.list_from_uris([kc.new_data_object(key)], True, True)
    assert failed.key == key and failed.err() > 0 and key in failed.error_msg() + failed.key


def test_a_failed_build_from_a_directory_leaves_what_was_there(kivstore_vhosts, tmp_path):
    store = kivstore_vhosts
    ds = dataset(store)
    src = tmp_path / 'src'
    src.mkdir()
    for i in range(20):
        (src / ('f%02d' % i)).write_bytes(os.urandom(5000 + i))
    tar, idx = 'kiv://%s/fd/a.tar' % B, 'kiv://%s/fd/a.idx' % B
    assert ds.gen_tar_archive(tar, idx, str(src)) == 0
    before = stored(store, 'fd/a.tar'), stored(store, 'fd/a.idx')
    # a file too large for the index stops the walk part-way (sparse: it takes no space)
    (src / 'zz').mkdir()
    with open(src / 'zz' / 'huge', 'wb') as f:
        f.truncate(3 << 40)
    cases = [(tar, idx), ('kiv://%s/fd/new.tar' % B, 'kiv://%s/fd/new.idx' % B),
             (str(tmp_path / 'l.tar'), str(tmp_path / 'l.idx')), ('kiv://%s/fd/m.tar' % B, str(tmp_path / 'm.idx'))]
    for t, i in cases:
        with pytest.raises(RuntimeError, match='^generate tar archive failed: .'):
            ds.gen_tar_archive(t, i, str(src))
    assert (stored(store, 'fd/a.tar'), stored(store, 'fd/a.idx')) == before
    for key in ('fd/new.tar', 'fd/new.idx', 'fd/m.tar'):
        assert store.client().get(key).status == 404, key
    for name in ('l.tar', 'l.idx', 'm.idx'):
        assert not (tmp_path / name).exists(), name


def test_the_same_path_for_archive_and_index_is_refused(kivstore_vhosts, tmp_path):
    store = kivstore_vhosts
    ds = dataset(store)
    src = tmp_path / 'src'
    src.mkdir()
    (src / 'f').write_bytes(b'x' * 3000)
    assert ds.gen_tar_archive('kiv://%s/sp/good.tar' % B, 'kiv://%s/sp/good.idx' % B, str(src)) == 0
    good = stored(store, 'sp/good.tar')
    (tmp_path / 'd').mkdir()
    os.symlink(str(tmp_path / 'd'), str(tmp_path / 'link'))
    (tmp_path / 'd' / 'old').write_bytes(good)
    cases = [
        ('one stored key', 'kiv://%s/sp/x' % B, 'kiv://%s/sp/x' % B, False),
        ('one stored archive indexed onto itself', 'kiv://%s/sp/good.tar' % B, 'kiv://%s/sp/good.tar' % B, True),
        ('one local file', str(tmp_path / 'd' / 'x'), str(tmp_path / 'd' / 'x'), False),
        ('one local file, spelt two ways', str(tmp_path / 'd' / 'x'), str(tmp_path / 'link') + '//./x', False),
        ('one local archive indexed onto itself', str(tmp_path / 'd' / 'old'), str(tmp_path / 'link/old'), True),
    ]
    for name, t, i, index_only in cases:
        with pytest.raises(RuntimeError, match='generate tar archive failed'):
            ds.gen_tar_archive(t, i, '' if index_only else str(src), index_only)
    assert store.client().get('sp/x').status == 404
    assert stored(store, 'sp/good.tar') == good
    assert not (tmp_path / 'd' / 'x').exists()
    assert (tmp_path / 'd' / 'old').read_bytes() == good



# (walk, chunks, sizes, prefetch) over 40 members, so that one range of them reads ahead
CUT_WALKS = [
    ('on the caller', [], [], False),
    ('prefetched in ranges', [], [], True),
    ('prefetched by numbers', [7, 0, 39, 12], [], True),
    ('prefetched with read-ahead', [0], [40], True),
]


@pytest.mark.parametrize('name,chunks,sizes,prefetch', CUT_WALKS, ids=[w[0] for w in CUT_WALKS])
def test_a_read_that_fails_in_a_walk_is_read_again(kivstore_vhosts, tmp_path, name, chunks, sizes, prefetch):
    store = kivstore_vhosts
    ds = dataset(store)
    bodies = small_archive(store, ds, tmp_path, 'cut/a', count=40)
    want = sorted(bodies[k] for k in chunks) if chunks and not sizes else sorted(bodies)
    assert sorted(walk(ds, 'cut/a', chunks, sizes, prefetch)) == want  # opened and cached
    store.reset_counters()
    assert sorted(walk(ds, 'cut/a', chunks, sizes, prefetch)) == want
    reads = store.count('GetObject')
    # each read of the walk in turn, and past its last: a reset in its body, or
    # as many error answers as one request is sent
    for fault in (dict(reset_after=100, count=1), dict(status=500, count=4)):
        for k in range(reads + 1):
            store.clear_rules()
            store.add_rule(op='GetObject', skip=k, **fault)
            # every member once: never one missing, never one twice
            assert sorted(walk(ds, 'cut/a', chunks, sizes, prefetch)) == want, (fault, k)
    # a reset that keeps happening still fails the walk
    store.clear_rules()
    store.add_rule(op='GetObject', reset_after=100, count=1000)
    with pytest.raises(RuntimeError, match='Connection reset by peer'):
        walk(ds, 'cut/a', chunks, sizes, prefetch)

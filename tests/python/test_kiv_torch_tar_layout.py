"""Building TarShards reads no data of members of 64 KiB or more: layouts come from the file
index_shards writes beside each index, or from the member headers the index points at;
indexes and layouts from the store are checked before they are believed. Requests are counted in the store's journal."""

import io
import os
import random
import re
import subprocess
import threading
import time
import tarfile
import zlib
from array import array

import pytest

from kiv_torch import StoreInfo, index_shards
from kiv_torch.tar_layout import INDEX_FIRST_READ, read_index

torch = pytest.importorskip('torch')
from kiv_torch import TarShards  # noqa: E402
from test_kiv_torch_data import samples_by_tarfile, tar_bytes  # noqa: E402

B = 'kiv-test'


def fresh_info(store):
    # a store description of its own: no archive or listing cached from an earlier one
    return StoreInfo(store.endpoint, cred_path=store.cred_path, config_path=store.write_config())


def sample_files(root, count):
    """count samples of a .jpg (64-96 KiB) and a .cls each, some with long or non-ASCII names,
    one with an empty member; written under root, one directory per sample."""
    names = []
    for n in range(count):
        stem = 'd%02d/' % (n % 3) + ('s%03d' % n if n % 5 else 'long-%03d-' % n + 'é' * 60)
        for ext, data in (('jpg', os.urandom((64 << 10) + 997 * n)), ('cls', b'' if n == 7 else b'%d' % (n % 4))):
            path = root / (stem + '.' + ext)
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_bytes(data)
            names.append(stem + '.' + ext)
    return names


def make_archive(tmp_path, maker, names):
    """The archive as maker writes it: GNU tar in its own and in the pax format, or tarfile;
    directory entries stand between the members where a maker writes them."""
    out = tmp_path / (maker + '.tar')
    src = tmp_path / 'src'
    if maker.startswith('gnu-'):
        subprocess.run(['tar', '--format=' + maker[4:], '--sort=name', '-cf', str(out), '-C', str(src)] +
                       sorted({n.split('/')[0] for n in names}), check=True)
    else:
        fmt = {'tarfile-gnu': tarfile.GNU_FORMAT, 'tarfile-pax': tarfile.PAX_FORMAT}[maker]
        with tarfile.open(out, 'w', format=fmt) as t:
            for d in sorted({n.split('/')[0] for n in names}):
                t.add(src / d, arcname=d, recursive=False)
            for n in names:
                t.add(src / n, arcname=n)
    return out.read_bytes()


def tar_gets(store, key, size, since):
    """(requests, bytes asked for) of the GETs of key (size bytes) in the journal after
    since; a GET without a range counts the whole object."""
    n = asked = 0
    for e in store.requests(since):
        if e['method'] != 'GET' or e['key'] != key:
            continue
        n += 1
        rng = {k.lower(): v for k, v in e['headers'].items()}.get('range')
        if rng is None:
            asked += size
        else:
            lo, hi = rng.split('=', 1)[1].split('-')
            asked += int(hi) - int(lo) + 1
    return n, asked


def last_seq(store):
    entries = store.requests()
    return entries[-1]['seq'] if entries else 0


@pytest.mark.parametrize('maker', ['gnu-gnu', 'gnu-posix', 'tarfile-gnu', 'tarfile-pax'])
def test_layouts_are_learnt_from_member_headers_without_their_data(kivstore_vhosts, tmp_path, maker, capfd):
    store = kivstore_vhosts
    names = sample_files(tmp_path / 'src', 24)
    data = make_archive(tmp_path, maker, names)
    key = 'lay/%s.tar' % maker
    store.client().put(key, data)
    index_shards(['kiv://%s/%s' % (B, key)], store=fresh_info(store), layouts=False)
    want = samples_by_tarfile(data, 'kiv://%s/%s' % (B, key))
    assert len(want) == 24

    since = last_seq(store)
    shards = TarShards(fresh_info(store), B, [key], progress=True)
    requests, asked = tar_gets(store, key, len(data), since)
    # a ranged read per member header, or per headers a small member apart (a second one for a
    # long-name or pax header's data and the header after it; a few more: a header read whole for
    # the sum its checksum leaves, the entry after a member whose span holds a directory's), none
    # of the 64 KiB members' data: up to 3 blocks of headers per member and the small member's block
    assert len(shards) == 24 and 24 <= requests <= 2 * 48 + 4
    assert asked <= 3 * 512 * 48 + 512 * 24 and asked < len(data) / 20
    assert [shards[i] for i in range(24)] == want
    assert shards.__getitems__(range(23, -1, -1)) == want[::-1]

    # index_shards writes the layout as it indexes: building reads nothing of the archive
    index_shards(['kiv://%s/%s' % (B, key)], store=fresh_info(store))
    since = last_seq(store)
    again = TarShards(fresh_info(store), B, [key])
    assert tar_gets(store, key, len(data), since) == (0, 0)
    # one listing of the shard's files (their sizes), then its index and its layout, one request each
    assert [(e['op'], e['key']) for e in store.requests(since)] == [
        ('ListObjectsV2', ''), ('GetObject', key[:-4] + '.idx'), ('GetObject', key[:-4] + '.layout')]
    assert again.__getitems__(range(24)) == want
    assert capfd.readouterr().out == ''


@pytest.mark.parametrize('fmt,count,sizes,most_requests,most_share', [
    # small members: the headers and the data between them come with a few large reads
    (tarfile.GNU_FORMAT, 400, (2000, 1), 12, 1.0),
    (tarfile.PAX_FORMAT, 400, (2000, 1), 12, 1.0),
    # members of 64 KiB: each header read alone, under 1% of the archive
    (tarfile.GNU_FORMAT, 16, (64 << 10, 64 << 10), 2 * 32, 0.01),
], ids=['gnu-small', 'pax-small', 'gnu-64k'])
def test_header_reads_join_headers_a_small_member_apart(kivstore_vhosts, fmt, count, sizes, most_requests,
                                                        most_share):
    store = kivstore_vhosts
    members = []
    for n in range(count):
        # long names (GNU) and non-ASCII names (pax) put extension headers in front of some members
        stem = 's%04d' % n + ('-' + 'é' * 80 if n % 37 == 5 else '')
        members += [(stem + '.bin', os.urandom(sizes[0] + n % 7)), (stem + '.cls', os.urandom(sizes[1]))]
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode='w', format=fmt) as t:
        for name, body in members:
            info = tarfile.TarInfo(name)
            info.size = len(body)
            t.addfile(info, io.BytesIO(body))
    data = buf.getvalue()
    key = 'join/%d-%d.tar' % (fmt, sizes[0])
    store.client().put(key, data)
    index_shards(['kiv://%s/%s' % (B, key)], store=fresh_info(store), layouts=False)

    since = last_seq(store)
    shards = TarShards(fresh_info(store), B, [key])
    requests, asked = tar_gets(store, key, len(data), since)
    assert requests <= most_requests and asked <= most_share * len(data)
    assert shards.__getitems__(range(count)) == samples_by_tarfile(data, 'kiv://%s/%s' % (B, key))


def test_indexes_that_do_not_describe_the_archive_are_refused(kivstore_vhosts):
    store = kivstore_vhosts
    c = store.client()
    members = [('s%02d.%s' % (n, ext), os.urandom(700 + 300 * n)) for n in range(6) for ext in ('jpg', 'cls')]
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode='w', format=tarfile.GNU_FORMAT) as t:
        for name, body in members:
            info = tarfile.TarInfo(name)
            info.size = len(body)
            t.addfile(info, io.BytesIO(body))
    c.put('hix/a.tar', buf.getvalue())
    index_shards(['kiv://%s/hix/a.tar' % B], store=fresh_info(store), layouts=False)
    good = c.get('hix/a.idx').body
    head, packed = good[:512], good[512:]
    counts = zlib.decompress(packed)

    def index(counts_raw, n=None, size=None, body=None):
        h = bytearray(head)
        body = zlib.compress(counts_raw) if body is None else body
        h[20:28] = (len(body) if size is None else size).to_bytes(8, 'little')
        h[28:36] = (len(counts_raw) // 4 if n is None else n).to_bytes(8, 'little')
        return bytes(h) + body

    def shifted(k, by):
        # member k's span a block longer or shorter, the next one the other way
        raw = bytearray(counts)
        for at, d in ((k, by), (k + 1, -by)):
            v = int.from_bytes(raw[4 * at:4 * at + 4], 'little') + d
            raw[4 * at:4 * at + 4] = v.to_bytes(4, 'little')
        return bytes(raw)

    cases = [
        (b'TarIdx\0\0' + bytes(600), 'claims -1 members'),
        (index(counts, n=1 << 40), 'claims'),
        (index(counts, size=1 << 30), 'cannot hold'),
        (index(counts, size=len(packed) + 1), 'bytes of counts, its header says'),
        (index(counts, body=b'\x78\x9c' + b'\xff' * 40), 'do not uncompress'),
        (index(counts, n=len(counts) // 4 + 1), 'are not the 14'),
        (index(counts[:-4], n=len(counts) // 4), 'are not the 13'),
        (index(counts, body=zlib.compress(counts) + b'tail'), 'are not the 13'),
        (index(shifted(2, -int.from_bytes(counts[8:12], 'little'))), 'spans no block'),
        # member 2 placed a block into member 1's data: no header there, and member 1's span a
        # block longer than its data, where no other entry stands (whichever is read first)
        (index(shifted(2, 1)), 'member [12] is not where its index says'),
    ]
    for image, match in cases:
        c.put('hix/a.idx', image)
        with pytest.raises(ValueError, match=match):
            TarShards(fresh_info(store), B, ['hix/a.tar'], saved_layouts=False)
    c.put('hix/a.idx', good)
    assert len(TarShards(fresh_info(store), B, ['hix/a.tar'], saved_layouts=False)) == 6

    # a layout file and an index that describes more than the archive holds (the archive
    # written anew, shorter, without a new index)
    index_shards(['kiv://%s/hix/a.tar' % B], store=fresh_info(store))
    c.put('hix/a.tar', buf.getvalue()[:4096])
    with pytest.raises(ValueError, match='the index was made for another archive'):
        TarShards(fresh_info(store), B, ['hix/a.tar'])


def test_the_saved_layouts_of_many_shards_are_looked_for_at_once(kivstore_vhosts):
    # each is three small requests in turn: a cold start waits for them shard after shard
    # otherwise; shards without one read their member headers
    store = kivstore_vhosts
    keys = []
    for n in range(6):
        key = 'many/%d.tar' % n
        store.client().put(key, tar_bytes([('s%d.%s' % (n, ext), b'%d' % n) for ext in ('jpg', 'cls')]))
        keys.append(key)
    index_shards(['kiv://%s/%s' % (B, k) for k in keys[:5]], store=fresh_info(store))
    index_shards(['kiv://%s/%s' % (B, keys[5])], store=fresh_info(store), layouts=False)
    # every listing (one a shard) answered after a second: long enough to see which wait together
    store.add_rule(method='GET', op='ListObjectsV2', key='*', delay_ms=1000, count=6)
    since = last_seq(store)
    built = []
    t = threading.Thread(target=lambda: built.append(TarShards(fresh_info(store), B, keys)))
    t.start()
    most = 0
    while t.is_alive():
        waiting = [e for e in store.requests(since) if e['op'] == 'ListObjectsV2' and not e['status']]
        most = max(most, len(waiting))
        time.sleep(0.01)
    t.join()
    store.clear_rules()
    assert most == 6
    assert [s['__key__'] for s in built[0]] == ['s%d' % n for n in range(6)]


def test_an_index_larger_than_its_first_read_is_read_with_one_more_request(kivstore_vhosts):
    store = kivstore_vhosts
    rng = random.Random(7)
    counts = array('I', [1] + [rng.randrange(1, 256) for _ in range(100000)])
    body = zlib.compress(counts.tobytes())
    assert len(body) > INDEX_FIRST_READ
    head = bytearray(512)
    head[:8] = b'TarIdx\0\0'
    head[20:28] = len(body).to_bytes(8, 'little')
    head[28:36] = len(counts).to_bytes(8, 'little')
    image = bytes(head) + body
    ds = fresh_info(store).open()
    where = 'kiv://%s/big/a.idx' % B
    # (the size a listing gave, if any; the requests)
    rest = [('GET', 'bytes=0-65535'), ('GET', 'bytes=65536-%d' % (len(image) - 1))]
    for size, want in [(None, [('HEAD', None)] + rest), (len(image), rest)]:
        store.client().put('big/a.idx', image)
        since = last_seq(store)
        mark, got = read_index(ds, B, 'big/a.idx', where, size)
        assert mark[0] == 100000 and got == counts
        assert [(e['method'], e['headers'].get('range')) for e in store.requests(since)] == want
    # its counts one byte short or long of what its header says
    for bad in (image[:-1], image + b'x'):
        store.client().put('big/a.idx', bad)
        with pytest.raises(ValueError, match='bytes of counts, its header says'):
            read_index(ds, B, 'big/a.idx', where)


@pytest.mark.parametrize('object_store', ['kiv', 's3-local'], indirect=True)
def test_a_failed_layout_save_names_the_layout_in_the_stores_scheme(object_store):
    store = object_store
    scheme = 's3' if store.s3 else 'kiv'
    store.put('lay/a.tar', tar_bytes([('x.jpg', b'jpg'), ('x.cls', b'1')]))
    info = StoreInfo(store.endpoint, cred_path=store.cred_path, config_path=store.write_config())
    store.kivstore.add_rule(key='lay/a.layout', method='PUT', status=403, count=1000)
    try:
        with pytest.raises(RuntimeError, match='%s://%s/lay/a.layout' % (scheme, B)):
            index_shards(['%s://%s/lay/a.tar' % (scheme, B)], store=info)
        shards = TarShards(info, B, ['lay/a.tar'], saved_layouts=False)
        with pytest.raises(RuntimeError, match='%s://%s/lay/a.layout' % (scheme, B)):
            shards.save_layouts()
    finally:
        store.kivstore.clear_rules()


def cold_samples(count):
    """(stem, {extension: bytes}) of count samples of three members: a .jpg (40-60 KiB, read with the
    headers around it before), a .npy (300-340 KiB) and a .cls; every eighth stem a long path with
    non-ASCII characters (a long name, a pax path or a ustar prefix, as the maker writes it)."""
    rng = random.Random(5)
    out = []
    for n in range(count):
        stem = 'd%02d/s%04d' % (n % 2, n)
        if n % 8 == 5:
            stem = 'd%02d/%s/s%04d-%s' % (n % 2, 'long-directory-name-' * 4, n, 'é' * 20)
        out.append((stem, {'jpg': os.urandom(rng.randrange(40 << 10, 60 << 10)),
                           'npy': os.urandom(rng.randrange(300 << 10, 340 << 10)), 'cls': b'%d' % (n % 4)}))
    return out


def cold_archive(tmp_path, maker, samples):
    """The archive of samples as maker writes it: webdataset's ShardWriter, GNU tar (its gnu, posix
    and ustar formats, from files, directory entries between) or tarfile."""
    if maker == 'webdataset':
        wds = pytest.importorskip('webdataset')
        with wds.ShardWriter(str(tmp_path / 'w-%06d.tar'), maxcount=len(samples), verbose=0) as sink:
            for stem, members in samples:
                sink.write(dict(members, __key__=stem))
        return (tmp_path / 'w-000000.tar').read_bytes()
    src = tmp_path / 'src'
    for stem, members in samples:
        for ext, data in members.items():
            path = src / (stem + '.' + ext)
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_bytes(data)
    out = tmp_path / (maker + '.tar')
    if maker.startswith('gnu-'):
        subprocess.run(['tar', '--format=' + maker[4:], '--sort=name', '-cf', str(out), '-C', str(src), 'd00', 'd01'],
                       check=True)
    else:
        fmt = {'tarfile-gnu': tarfile.GNU_FORMAT, 'tarfile-pax': tarfile.PAX_FORMAT,
               'tarfile-ustar': tarfile.USTAR_FORMAT}[maker]
        with tarfile.open(out, 'w', format=fmt) as t:
            for stem, members in samples:
                for ext in members:
                    t.add(src / (stem + '.' + ext), arcname=stem + '.' + ext)
    return out.read_bytes()


@pytest.mark.parametrize('maker', ['webdataset', 'gnu-gnu', 'gnu-posix', 'gnu-ustar', 'tarfile-gnu', 'tarfile-pax',
                                   'tarfile-ustar'])
def test_a_cold_start_reads_under_1_percent_of_shards_made_elsewhere(kivstore_vhosts, tmp_path, maker):
    # shards stored by any means and indexed without layout files: building reads the member
    # headers without the data between them, and gives the samples the layout files give
    store = kivstore_vhosts
    samples = cold_samples(16)
    data = cold_archive(tmp_path, maker, samples)
    key = 'cold/%s.tar' % maker
    url = 'kiv://%s/%s' % (B, key)
    store.client().put(key, data)
    index_shards([url], store=fresh_info(store), layouts=False)
    want = samples_by_tarfile(data, url)
    assert len(want) == 16 and {s['__key__'] for s in want} == {stem for stem, _ in samples}

    since = last_seq(store)
    cold = TarShards(fresh_info(store), B, [key])
    requests, asked = tar_gets(store, key, len(data), since)
    assert asked <= 0.01 * len(data), '%d of %d bytes asked for' % (asked, len(data))
    # a read or two per member (a long name or pax record: its data and the header after it), and a
    # few headers read whole
    assert requests <= 2 * 48 + 8
    got = cold.__getitems__(range(16))
    assert got == want
    if maker == 'webdataset':
        wds = pytest.importorskip('webdataset')
        theirs = [{k: v for k, v in s.items() if not k.startswith('__') or k == '__key__'}
                  for s in wds.WebDataset(str(tmp_path / 'w-000000.tar'), shardshuffle=False, empty_check=False)]
        assert [{k: v for k, v in s.items() if k != '__url__'} for s in got] == theirs

    # the layout files index_shards writes give the same layout
    index_shards([url], store=fresh_info(store))
    saved = TarShards(fresh_info(store), B, [key])
    assert [saved.sample_info(i) for i in range(16)] == [cold.sample_info(i) for i in range(16)]
    assert saved.__getitems__(range(16)) == want


def with_field(data, at, offset, value):
    """data with the header block at `at` given value at offset, its checksum made anew."""
    b = bytearray(data)
    b[at + offset:at + offset + len(value)] = value
    b[at + 148:at + 156] = b' ' * 8
    b[at + 148:at + 156] = b'%06o\0 ' % sum(b[at:at + 512])
    return bytes(b)


def test_archives_that_lie_about_their_members_fail_the_build_naming_the_shard(kivstore_vhosts):
    # every header checked against the span its index gives: a size that does not fill the span,
    # or fills more than it, an archive shorter than its index, an index of another archive
    store = kivstore_vhosts
    c = store.client()
    rng = random.Random(3)
    members = []
    for n in range(6):
        stem = 's%02d' % n + ('-' + 'x' * 120 if n == 3 else '')  # a GNU long name in front of member 6
        members += [(stem + '.jpg', bytes(rng.randrange(1, 256) for _ in range(2500 + 300 * n))), (stem + '.cls', b'%d' % n)]

    def archive(fmt, pax=None):
        buf = io.BytesIO()
        with tarfile.open(fileobj=buf, mode='w', format=fmt) as t:
            for k, (name, body) in enumerate(members):
                info = tarfile.TarInfo(name)
                info.size = len(body)
                if pax and k in pax:
                    info.pax_headers = {'size': pax[k]}
                t.addfile(info, io.BytesIO(body))
        return buf.getvalue()

    def indexed(key, data):
        c.put(key, data)
        index_shards(['kiv://%s/%s' % (B, key)], store=fresh_info(store), layouts=False)
        return c.get(key[:-4] + '.idx').body

    gnu = archive(tarfile.GNU_FORMAT)
    gnu_index = indexed('hostile/gnu.tar', gnu)
    at = [m.offset for m in tarfile.open(fileobj=io.BytesIO(gnu))]
    # the same archive with the pax size record of member 2 saying 4000 (its data is 3100 bytes)
    honest = archive(tarfile.PAX_FORMAT, {2: str(len(members[2][1]))})
    pax_index = indexed('hostile/pax.tar', honest)
    other = tar_bytes([('t%02d.%s' % (n, e), os.urandom(900 + 700 * n)) for n in range(6) for e in ('jpg', 'cls')])
    other_index = indexed('hostile/other.tar', other)
    cases = [
        ('member 2 says 2048 bytes more than its span holds', gnu, gnu_index,
         with_field(gnu, at[2], 124, b'%011o\0' % (len(members[2][1]) + 2048)), 'member 2 is not where .*more than its span'),
        ('member 2 says 1024 bytes less: its data follows where its span goes on', gnu, gnu_index,
         with_field(gnu, at[2], 124, b'%011o\0' % (len(members[2][1]) - 1024)),
         'member 2 is not where .*no entry of another kind follows'),
        ("member 6's long name says 1 MiB", gnu, gnu_index, with_field(gnu, at[6], 124, b'%011o\0' % (1 << 20)),
         'member 6 is not where its index says'),
        ('a pax size record past the span', honest, pax_index, archive(tarfile.PAX_FORMAT, {2: '4000'}),
         'member 2 is not where .*more than its span'),
        ('the archive cut short of its last member', gnu, gnu_index, gnu[:at[-1] + 512],
         r'holds \d+ bytes, its index places members up to byte'),
        ('the index of another archive', other, other_index, gnu, 'is not where its index says'),
    ]
    for what, good, index, bad, match in cases:
        c.put('hostile/a.tar', good)
        c.put('hostile/a.idx', index)
        assert len(TarShards(fresh_info(store), B, ['hostile/a.tar'], saved_layouts=False)) == 6, what
        c.put('hostile/a.tar', bad)
        failed = []

        def build():
            try:
                TarShards(fresh_info(store), B, ['hostile/a.tar'], saved_layouts=False)
            except Exception as e:  # noqa: BLE001 (the test looks at it)
                failed.append(e)

        t = threading.Thread(target=build)
        t.start()
        t.join(120)
        assert not t.is_alive(), what
        assert failed and isinstance(failed[0], ValueError), (what, failed)
        assert 'kiv://%s/hostile/a.tar' % B in str(failed[0]), (what, failed[0])
        assert re.search(match, str(failed[0])), (what, failed[0])

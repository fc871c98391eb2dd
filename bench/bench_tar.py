#!/usr/bin/env python3
"""Members of a stored tar archive by number: kiv_connector beside what a user can do without
an index, and beside the limit.

Work: one archive of --members members (default 100,000) of 1-100 KiB each (seeded sizes),
written by tarfile (GNU format), stored with the index this system generates for it.

  1. open_ro(type=3) of member k for random k, read whole: latency per call.
  2. boto3 get_object streaming the archive through tarfile (mode 'r|') up to member k: the best
     a user can do without an index. Its cost grows with k; fewer samples (--scan-samples).
  3. boto3 ranged get_object of member k's data bytes, offsets known: the limit.

The same k values are used for 1 and 3, the first --scan-samples of them for 2; every result is
checked against the bytes written. All samples are printed as min / median / p90 / max.

  4. Walking members [0, N) with read-ahead: list_from_tar(chunks=[0], sizes=[N], prefetch) and
     the default share of the whole archive (ranges read in parallel), every member read and
     checked, in MB/s of member bytes; beside tarfile reading the same stored archive
     sequentially through boto3 (get_object streamed through mode 'r|'). --walk-reps runs each,
     all printed.

  5. kiv_torch over tar shards beside webdataset (--ds-shards shards of --ds-samples samples, a
     .jpg of 1 to 2 x --ds-jpg-kib KiB and a .cls each, written by tarfile, indexed here), through
     a DataLoader of --workers workers (fork), batches of --batch, both sides summarising each
     sample (key, length and CRC-32 of the .jpg, the .cls) in the workers, every sample checked:
       - the layout's cost: the bytes and requests of the archives that building TarShards
         without layout files makes, learning the layout from the member headers (the store's
         journal, the shards read from the store itself), and the size of the layout
         files kiv_torch.index_shards writes as it indexes (written here as it writes them);
       - every epoch from a cold start (TarShards made inside the timed run, no layout in
         memory): ours in order with the layouts read from the member headers, ours in order,
         shuffled (streamed) and shuffled (blocks) with layout files; webdataset in order and
         shuffled (shardshuffle, shuffle(1000)), shards split over the workers;
       - --ranks processes (one rank each, --workers workers each) started together: ours split
         by shard, webdataset with split_by_node / split_by_worker; samples/s over all ranks;
       - requests per sample (GETs of the store's counters, untimed runs against the store
         itself): ours in order and mixed at 1 and at --ranks ranks, shuffled by blocks at 1;
       - classes per batch of 64 over a class-sorted layout (4 classes, each on a quarter of the
         shards), every shuffled run.
     Every run is printed, and min / median / max; ratios of medians against webdataset in order;
     each side's CPU seconds per epoch (this process, its workers, the front) and the rate that CPU
     allows on the machine's cores, since the clients and the servers share them.

The store (tools/kivstore) sits behind nginx, which answers GET and HEAD from a copy of the
objects on disk (bench/client/nginx.conf.in, here also HEAD with a query), as in
bench/bench_client.py; the archive and its index are laid out there directly.

Usage: .venv/bin/python bench/bench_tar.py [--members N] [--samples 200] [--scan-samples 5] [--walk-reps 3]
       [--only members,datasets] [--ds-shards 8] [--ds-samples 1000] [--ds-jpg-kib 24] [--workers 2]
       [--batch 64] [--ranks 4] [--reps 3]
"""

import argparse
import io
import os
import random
import shutil
import statistics
import sys
import tarfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
sys.path.insert(0, HERE)
from bench_client import boto_client, make_dataset  # noqa: E402
from bench_kivstore import BUCKET  # noqa: E402
import benchlib  # noqa: E402
from benchlib import load  # noqa: E402
import netmodel  # noqa: E402
import rows  # noqa: E402

KiB = 1 << 10
TAR_KEY = 'shards/bench.tar'
INDEX_KEY = 'shards/bench.idx'


def build_archive(path, members, seed):
    """A GNU-format archive of members m000000.bin...; (data offset, size) of each member."""
    rng = random.Random(seed)
    pool = os.urandom(200 * KiB)
    spans = []
    with open(path, 'wb') as f, tarfile.open(fileobj=f, mode='w', format=tarfile.GNU_FORMAT) as t:
        for i in range(members):
            size = rng.randint(1 * KiB, 100 * KiB)
            start = rng.randint(0, len(pool) - size)
            info = tarfile.TarInfo('m%06d.bin' % i)
            info.size = size
            info.mtime = 0
            offset = f.tell()
            t.addfile(info, io.BytesIO(pool[start:start + size]))
            # short names: one header block, then the data
            spans.append((offset + 512, size, start))
    return pool, spans


def quantiles(values):
    v = sorted(values)
    p90 = v[min(len(v) - 1, int(round(0.9 * (len(v) - 1))))]
    return '%8.2f %8.2f %8.2f %8.2f' % (v[0], statistics.median(v), p90, v[-1])


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument('--members', type=int, default=100000)
    ap.add_argument('--samples', type=int, default=200, help='random member numbers for 1 and 3')
    ap.add_argument('--scan-samples', type=int, default=5, help='of those, how many for 2')
    ap.add_argument('--walk-reps', type=int, default=3, help='runs of each side of the walk (4)')
    ap.add_argument('--seed', type=int, default=1)
    ap.add_argument('--timeout-ms', type=int, default=60000)
    ap.add_argument('--keep', action='store_true')
    ap.add_argument('--only', default='members,datasets', help='members, datasets or both')
    ap.add_argument('--ds-shards', type=int, default=8, help='5: tar shards')
    ap.add_argument('--ds-samples', type=int, default=1000, help='5: samples per shard')
    ap.add_argument('--ds-jpg-kib', type=int, default=24, help='5: a sample is a .jpg of 1 to 2 x this and a .cls')
    ap.add_argument('--workers', type=int, default=2, help='5: DataLoader workers')
    ap.add_argument('--batch', type=int, default=64, help='5: batch size')
    ap.add_argument('--ranks', type=int, default=4, help='5: ranks of the ranks figure')
    ap.add_argument('--reps', type=int, default=3, help='5: repetitions of each side')
    benchlib.add_tls_option(ap)
    benchlib.add_dialect_option(ap)
    args = ap.parse_args()
    benchlib.use_tls(args.tls)
    benchlib.use_dialect(args.dialect)
    # bench_client.make_dataset reads these
    args.write_io_mb, args.upload_io_mb, args.upload_buffer_mb, args.upload_concurrency = 32, 16, 1024, 64
    benchlib.under_vhosts()
    load0 = load()
    # the stat of an archive opened for reading (HEAD with a query) from disk too
    parts = set(args.only.split(','))
    with benchlib.store_and_front('bench-tar-', args.keep, head_query=True) as (tmp, info, port, www):
        if 'members' in parts:
            members(args, tmp, port, www, load0)
        if 'datasets' in parts:
            datasets(args, tmp, info, port, www)


def members(args, tmp, port, www, load0):

    t = time.perf_counter()
    local_tar = os.path.join(tmp, 'bench.tar')
    pool, spans = build_archive(local_tar, args.members, args.seed)
    tar_size = os.path.getsize(local_tar)
    built = time.perf_counter() - t
    ds = make_dataset(tmp, port, args)
    t = time.perf_counter()
    ds.gen_tar_archive(local_tar, os.path.join(tmp, 'bench.idx'), '', True)
    indexed = time.perf_counter() - t
    os.makedirs(os.path.join(www, 'shards'), exist_ok=True)
    shutil.move(local_tar, os.path.join(www, TAR_KEY))
    shutil.copy(os.path.join(tmp, 'bench.idx'), os.path.join(www, INDEX_KEY))
    print('archive: %d members of 1-100 KiB, %.1f MiB, written by tarfile in %.1f s; index %d bytes, '
          'generated here in %.1f s' % (args.members, tar_size / (1 << 20), built,
                                        os.path.getsize(os.path.join(www, INDEX_KEY)), indexed), flush=True)

    def expected(k):
        off, size, start = spans[k]
        return pool[start:start + size]

    rng = random.Random(args.seed + 1)
    ks = [rng.randrange(args.members) for _ in range(args.samples)]

    # 1. this system: the first call also opens the archive (stat of both objects, the index)
    t = time.perf_counter()
    first = ds.open_ro(BUCKET, TAR_KEY, ks[0], 3, INDEX_KEY).read()
    first_ms = (time.perf_counter() - t) * 1e3
    assert first == expected(ks[0])
    # CPU per 1000 members read, each side's loop (benchlib.cpu_now / cpu_since)
    member_cpu = {}
    mark = benchlib.cpu_now()
    kiv_ms = []
    for k in ks:
        t = time.perf_counter()
        data = ds.open_ro(BUCKET, TAR_KEY, k, 3, INDEX_KEY).read()
        kiv_ms.append((time.perf_counter() - t) * 1e3)
        assert data == expected(k), k
    member_cpu['kiv'] = benchlib.cpu_since(mark)

    s3 = boto_client(port)
    # 3. the limit: a ranged GET of the member's bytes
    mark = benchlib.cpu_now()
    ranged_ms = []
    for k in ks:
        off, size, _ = spans[k]
        t = time.perf_counter()
        data = s3.get_object(Bucket=BUCKET, Key=TAR_KEY, Range='bytes=%d-%d' % (off, off + size - 1))['Body'].read()
        ranged_ms.append((time.perf_counter() - t) * 1e3)
        assert data == expected(k), k
    member_cpu['ranged'] = benchlib.cpu_since(mark)

    # 2. without an index: stream the archive through tarfile up to member k
    mark = benchlib.cpu_now()
    scan_ms = []
    for k in ks[:args.scan_samples]:
        t = time.perf_counter()
        body = s3.get_object(Bucket=BUCKET, Key=TAR_KEY)['Body']
        with tarfile.open(fileobj=body, mode='r|') as tf:
            for i, m in enumerate(tf):
                if i == k:
                    data = tf.extractfile(m).read()
                    break
        body.close()
        scan_ms.append((time.perf_counter() - t) * 1e3)
        assert data == expected(k), k
    member_cpu['scan'] = benchlib.cpu_since(mark)

    # 4. walking the members with read-ahead, beside tarfile streaming the archive
    member_bytes = sum(size for _, size, _ in spans)

    def kiv_walk(chunks, sizes):
        def run():
            n = 0
            for o in ds.list_from_tar(BUCKET, TAR_KEY, INDEX_KEY, chunks, sizes, True):
                data = o.read()
                assert data == expected(int(o.label)), o.label
                n += 1
            assert n == args.members, n
        return run

    def tarfile_walk():
        body = s3.get_object(Bucket=BUCKET, Key=TAR_KEY)['Body']
        n = 0
        with tarfile.open(fileobj=body, mode='r|') as tf:
            for i, m in enumerate(tf):
                assert tf.extractfile(m).read() == expected(i), i
                n += 1
        body.close()
        assert n == args.members, n

    walks = [('kiv list_from_tar, one range, read-ahead', kiv_walk([0], [args.members])),
             ('kiv list_from_tar, whole share (parallel ranges)', kiv_walk([], [])),
             ('boto3 get_object streamed through tarfile', tarfile_walk)]
    walk_mbs = {name: [] for name, _ in walks}
    walk_cpu = {name: [] for name, _ in walks}
    walk_loads = []
    for rep in range(args.walk_reps):
        walk_loads.append(load())
        for name, fn in walks[rep % 3:] + walks[:rep % 3]:
            t, mark = time.perf_counter(), benchlib.cpu_now()
            fn()
            walk_mbs[name].append(member_bytes / (time.perf_counter() - t) / 1e6)
            walk_cpu[name].append(benchlib.cpu_since(mark))

    load1 = load()
    print('machine load before / after: %s / %s (shared machine, 2 cores)' % (load0, load1))
    print('member k of a stored archive, random k in [0, %d); ms per member, read whole' % args.members)
    print('%-52s %5s %8s %8s %8s %8s' % ('', 'n', 'min', 'median', 'p90', 'max'))
    print('%-52s %5d %s' % ('kiv open_ro type 3 (index; one ranged GET of the span)', len(kiv_ms), quantiles(kiv_ms)))
    print('%-52s %5d %s' % ('boto3 ranged GET of the member bytes (the limit)', len(ranged_ms), quantiles(ranged_ms)))
    print('%-52s %5d %s' % ('boto3 streaming through tarfile to member k', len(scan_ms), quantiles(scan_ms)))
    print('first open_ro type 3 (opens the archive and its index): %.2f ms' % first_ms)
    print('scan samples: ' + ', '.join('k=%d: %.0f ms' % (k, v) for k, v in zip(ks, scan_ms)))
    print('ratios of medians: kiv / ranged GET %.2f; tarfile scan / kiv %.0f'
          % (statistics.median(kiv_ms) / statistics.median(ranged_ms),
             statistics.median(scan_ms) / statistics.median(kiv_ms)))
    print('kiv all samples (ms): ' + ' '.join('%.2f' % v for v in kiv_ms))
    print('walk of members [0, %d) (%.1f MB of member bytes), MB/s; load at the start of each repetition: %s'
          % (args.members, member_bytes / 1e6, ', '.join(walk_loads)))
    print('%-52s %8s %8s %8s   %s' % ('', 'min', 'median', 'max', 'runs'))
    for name, _ in walks:
        v = walk_mbs[name]
        print('%-52s %8.1f %8.1f %8.1f   %s' % (name, min(v), statistics.median(v), max(v),
                                               ' '.join('%.1f' % x for x in v)))
    tar_med = statistics.median(walk_mbs[walks[2][0]])
    for name, _ in walks[:2]:
        r = statistics.median(walk_mbs[name]) / tar_med
        print('%s / tarfile over boto3: %.2fx (goal 1.5x: %s)' % (name, r, 'met' if r >= 1.5 else 'NOT met'))
    med = statistics.median
    for name, _ in walks[:2]:
        rows.emit('tar', 'walk of %d members with read-ahead (%s)' % (args.members, name.split(', ', 1)[1]),
                  med(walk_mbs[name]), 'boto3 + tarfile stream', tar_med, 'MB/s',
                  note='median of %d; runs ours %s, peer %s; goal 1.5x' % (
                      args.walk_reps, '/'.join('%.0f' % x for x in walk_mbs[name]),
                      '/'.join('%.0f' % x for x in walk_mbs[walks[2][0]])),
                  limit=netmodel.limit(member_bytes, 1, 1, member_bytes / 1e6),
                  cpu=('GiB', *(benchlib.cpu_per(walk_cpu[n], [member_bytes / float(1 << 30)] * len(walk_cpu[n]))
                                for n in (name, walks[2][0]))))
    case = 'member k of %d, read whole (median)' % args.members
    # the modelled network: one request for a member of the mean size
    one = netmodel.limit(member_bytes / args.members, 1, 1, 1000, seconds=True)
    per_k = {side: benchlib.cpu_per([member_cpu[side]], [n / 1000.0])
             for side, n in (('kiv', len(kiv_ms)), ('ranged', len(ranged_ms)), ('scan', len(scan_ms)))}
    rows.emit('tar', case, med(kiv_ms), 'boto3 ranged GET', med(ranged_ms), 'ms', higher_is_better=False,
              note='%d samples' % len(kiv_ms), limit=one, cpu=('1000 members', per_k['kiv'], per_k['ranged']))
    rows.emit('tar', case, med(kiv_ms), 'boto3 + tarfile scan', med(scan_ms), 'ms', higher_is_better=False,
              note='%d scan samples' % len(scan_ms), limit=one, cpu=('1000 members', per_k['kiv'], per_k['scan']))


# -- 5. kiv_torch over tar shards, beside webdataset ------------------------------------------

RANK_RUN = '--rank-run'


def _ds_modules():
    sys.path.insert(0, os.path.join(REPO, 'python'))
    import bench_torch_data as btd
    return btd


def _classes_per_batch(items, batch, shards, samples, classes=4):
    """Classes in a batch of the delivered order, the class of sample s<shard>-<n> being its
    shard's place among `classes` equal parts of the shards (a class-sorted layout)."""
    got = []
    for at in range(0, len(items) - batch + 1, batch):
        got.append(len({int(k[1:4]) * classes // shards for k, *_ in items[at:at + batch]}))
    return sum(got) / len(got) if got else 0.0


def _wds(urls, shuffle, split_nodes=False):
    import webdataset as wds
    ds = wds.WebDataset(urls, shardshuffle=100 if shuffle else False,
                        nodesplitter=wds.split_by_node if split_nodes else None,
                        workersplitter=wds.split_by_worker, seed=1 if shuffle else None)
    if shuffle:
        ds = ds.shuffle(1000)
    return ds


def rank_run(doc):
    """One rank of the ranks figure, in a process of its own: its epoch; prints a JSON line with
    the wall-clock times of its phases (started, torch imported, dataset made, first batch, end)."""
    import json
    started = time.time()
    btd = _ds_modules()
    benchlib.use_tls(doc['tls'])
    from kiv_torch import ShardedIterableDataset, StoreInfo, TarShards
    imported = time.time()
    args = argparse.Namespace(batch=doc['batch'], workers=doc['workers'])
    t = time.perf_counter()
    if doc['side'] == 'ours':
        info = StoreInfo(doc['endpoint'], cred_path=doc['cred'], config_path=doc['config'])
        src = TarShards(info, BUCKET, doc['keys'], transform=btd.sample_summary)
        ds = ShardedIterableDataset(src, rank=doc['rank'], world_size=doc['world'], batch_size=doc['batch'])
    else:
        os.environ.update(RANK=str(doc['rank']), WORLD_SIZE=str(doc['world']))
        ds = _wds(doc['urls'], False, split_nodes=True).map(btd.sample_summary)
    made = time.time()
    items, first = [], None
    for batch in btd.loader(ds, args):
        first = first or time.time()
        items += batch
    print(json.dumps({'keys': [k for k, *_ in items], 'seconds': time.perf_counter() - t,
                      'phases': [started, imported, made, first or time.time(), time.time()]}))


def datasets(args, tmp, info, port, www):
    import json
    import subprocess
    btd = _ds_modules()
    import kiv_connector as kc
    from kiv_torch import ShardedIterableDataset, StoreInfo, TarShards
    from kiv_torch import tar_layout
    cred = benchlib.write_cred(tmp)
    log = os.path.join(tmp, 'log')
    config = benchlib.write_config(os.path.join(tmp, 'config-ds.json'), log, audit=False)
    front = StoreInfo(benchlib.kiv_endpoint(port), cred_path=cred, config_path=config)
    # the store itself (no front): its counters and journal see every request; HTTPS on its TLS port
    direct_port = info['https_port'] if benchlib.tls() else info['http_port']
    direct = StoreInfo(benchlib.kiv_endpoint(direct_port), cred_path=cred, config_path=config)
    shards = btd.Shards(args.ds_shards, args.ds_samples, args.ds_jpg_kib)
    t = time.perf_counter()
    ds = kc.new_kiv_dataset(benchlib.kiv_endpoint(port), cred_path=cred, config_path=config)
    shards.build(www, tmp, ds)
    total = args.ds_shards * args.ds_samples
    # the same objects stored in the store too, for the counted runs
    for key in shards.keys + [k[:-4] + '.idx' for k in shards.keys]:
        with open(os.path.join(www, key), 'rb') as f, ds.open_wo(BUCKET, key) as w:
            while chunk := f.read(8 << 20):
                w.write(chunk)
    print('%d shards of %d samples (%.0f MB, %d members), built in %.1f s' % (
        args.ds_shards, args.ds_samples, shards.bytes / 1e6, 2 * total, time.perf_counter() - t), flush=True)

    def control(method, path):
        # no body: a GET whose body the control port leaves unread is cut off with a reset
        import urllib.request
        req = urllib.request.Request('http://%s:%d%s' % (netmodel.HOST, info['control_port'], path), method=method)
        with urllib.request.urlopen(req, timeout=600) as r:
            return json.loads(r.read() or b'null')

    # layout cost: TarShards built without layout files, one shard at a time (the journal holds
    # 10000 requests), the GETs of each archive counted; each its own store description, so that
    # nothing of an earlier build is held
    control('DELETE', '/counters')
    header_requests = header_bytes = 0
    header_s = 0.0
    for key in shards.keys:
        control('DELETE', '/counters')  # and the journal: it keeps this shard's requests only
        store = StoreInfo(benchlib.kiv_endpoint(direct_port), cred_path=cred, config_path=config)
        t = time.perf_counter()
        TarShards(store, BUCKET, [key], saved_layouts=False)
        header_s += time.perf_counter() - t
        for e in control('GET', '/requests'):
            if e['method'] == 'GET' and e['key'] == key:
                header_requests += 1
                rng = {k.lower(): v for k, v in e['headers'].items()}.get('range')
                lo, hi = rng.split('=', 1)[1].split('-') if rng else (0, -1)
                header_bytes += int(hi) - int(lo) + 1 if rng else os.path.getsize(os.path.join(www, key))
    # the layout files index_shards writes as it indexes (header reads through the front)
    fds = front.open()
    t = time.perf_counter()
    for key in shards.keys:
        mark, counts = tar_layout.read_index(fds, BUCKET, key[:-4] + '.idx', key)
        layout = tar_layout.group_names(tar_layout.header_names(fds, BUCKET, key, counts, key), key)
        tar_layout.save_layout(fds, BUCKET, key[:-4] + '.idx', tar_layout.layout_doc(key, mark, layout))
    written_s = time.perf_counter() - t
    control('DELETE', '/counters')
    TarShards(StoreInfo(benchlib.kiv_endpoint(direct_port), cred_path=cred, config_path=config), BUCKET, shards.keys)
    file_requests = sum(1 for e in control('GET', '/requests') if e['method'] == 'GET')
    layout_file_bytes = 0
    for key in shards.keys:
        layout_file_bytes += len(btd_read(fds, key[:-4] + '.layout'))
    print('layouts of %d shards (%.0f MB): TarShards without layout files %d requests of the archives, %.2f MB '
          '(%.3f%% of the shards), %.2f s; layout files %d bytes in all (%.4f%% of the shards), written in %.2f s, building TarShards from '
          'them made %d GET requests' % (
              args.ds_shards, shards.bytes / 1e6, header_requests, header_bytes / 1e6,
              100 * header_bytes / shards.bytes, header_s, layout_file_bytes, 100 * layout_file_bytes / shards.bytes,
              written_s, file_requests), flush=True)
    rows.emit('tar', 'building TarShards over %d shards of %.0f MB, bytes requested (member headers)' % (
        args.ds_shards, shards.bytes / args.ds_shards / 1e6), 100 * header_bytes / shards.bytes, 'goal',
        1.0, '% of shard bytes', higher_is_better=False,
        note='%d requests; layout files: %.4f%%' % (header_requests, 100 * layout_file_bytes / shards.bytes))

    w = args.workers
    largs = argparse.Namespace(batch=args.batch, workers=w)
    endpoint = benchlib.url(port)
    urls = ['pipe:%s %s/%s/%s' % (benchlib.curl_cmd(), endpoint, BUCKET, k) for k in shards.keys]

    def ours(shuffle, saved, store=front, out=None):
        def run():
            src = TarShards(store, BUCKET, shards.keys, transform=btd.sample_summary, saved_layouts=saved)
            items = btd.flat(btd.loader(ShardedIterableDataset(src, shuffle=shuffle, seed=1, batch_size=args.batch),
                                        largs))
            if out is not None:
                out.append(items)
            return items
        return run

    def theirs(shuffle, out=None):
        def run():
            items = btd.flat(btd.loader(_wds(urls, shuffle).map(btd.sample_summary), largs))
            if out is not None:
                out.append(items)
            return items
        return run

    mixed, blocks, wds_mixed = [], [], []
    figs = [
        (btd.Figure('ours, in order, member headers', 1, shards.check), ours(False, False)),
        (btd.Figure('ours, in order, layout files', 1, shards.check), ours(False, True)),
        (btd.Figure('ours, shuffled (streamed), layout files', 1, shards.check), ours(True, True, out=mixed)),
        (btd.Figure('ours, shuffled (blocks), layout files', 1, shards.check), ours('blocks', True, out=blocks)),
        (btd.Figure('webdataset, in order', 1, shards.check), theirs(False)),
        (btd.Figure('webdataset, shuffled (shards, 1000)', 1, shards.check), theirs(True, wds_mixed)),
    ]
    for rep in range(args.reps):
        print('datasets, repetition %d of %d (load %s)' % (rep + 1, args.reps, load()), flush=True)
        k = rep % len(figs)
        for fig, fn in figs[k:] + figs[:k]:
            fig.run(fn, total)

    # ranks: --ranks processes of --workers workers each, started together
    def ranks_epoch(side):
        def run():
            procs = []
            launched = time.time()
            for r in range(args.ranks):
                doc = {'side': side, 'rank': r, 'world': args.ranks, 'batch': args.batch, 'workers': w,
                       'keys': shards.keys, 'urls': urls, 'endpoint': benchlib.kiv_endpoint(port), 'cred': cred,
                       'config': config, 'tls': bool(benchlib.tls())}
                procs.append(subprocess.Popen([sys.executable, os.path.abspath(__file__), RANK_RUN, json.dumps(doc)],
                                              stdout=subprocess.PIPE, text=True))
            items = []
            marks = []
            for p in procs:
                out, _ = p.communicate(timeout=900)
                if p.returncode:
                    raise RuntimeError('a rank failed (%d)' % p.returncode)
                doc = json.loads(out.strip().splitlines()[-1])
                items += [(k,) for k in doc['keys']]
                marks.append(doc['phases'])
            ended = time.time()
            # the ranks' phases, from the launch: where a run of short epochs spends its time
            phases[side].append([max(m[k] for m in marks) - launched for k in range(5)] + [ended - launched])
            return items
        return run

    def ranks_check(items):
        # every rank the same count (drop): at most ranks - 1 samples left out, none twice
        keys = [k for k, *_ in items]
        if len(set(keys)) != len(keys) or len(keys) < total - args.ranks:
            raise AssertionError('%d samples, %d distinct, of %d' % (len(keys), len(set(keys)), total))
    phases = {'ours': [], 'wds': []}
    rank_figs = [(btd.Figure('ours, %d ranks x %d workers' % (args.ranks, w), 1, ranks_check), ranks_epoch('ours')),
                 (btd.Figure('webdataset, split_by_node/worker', 1, lambda items: None), ranks_epoch('wds'))]
    for rep in range(args.reps):
        print('ranks, repetition %d of %d (load %s)' % (rep + 1, args.reps, load()), flush=True)
        for fig, fn in rank_figs[rep % 2:] + rank_figs[:rep % 2]:
            fig.run(fn, total)

    # requests per sample, against the store itself (untimed): ours at 1 and at --ranks ranks
    def counted(world, shuffle):
        control('DELETE', '/counters')
        src = TarShards(direct, BUCKET, shards.keys, transform=btd.sample_summary)
        n = 0
        for r in range(world):
            ds_r = ShardedIterableDataset(src, shuffle=shuffle, seed=1, batch_size=args.batch, rank=r,
                                          world_size=world)
            n += len(btd.flat(btd.loader(ds_r, largs)))
        return control('GET', '/counters').get('GetObject', 0) / n
    per_sample = {(world, shuffle): counted(world, shuffle) for world in (1, args.ranks) for shuffle in (False, True)}
    per_sample[1, 'blocks'] = counted(1, 'blocks')
    # webdataset reads each shard with one GET (a curl per shard), by construction
    wds_per_sample = args.ds_shards / total

    print()
    print('Tar shards through a DataLoader, %d workers (fork), batches of %d, %d shards x %d samples of %d-%d KiB; '
          'every run from a cold start (TarShards made in the run); load now %s' % (
              w, args.batch, args.ds_shards, args.ds_samples, args.ds_jpg_kib, 2 * args.ds_jpg_kib, load()))
    print('%-44s %10s %10s %10s   %s' % ('samples/s', 'min', 'median', 'max', 'runs'))
    for fig, _ in figs + rank_figs:
        if fig.error:
            print('%-44s FAILED: %s' % (fig.name, fig.error))
        else:
            print('%-44s %10.0f %10.0f %10.0f   %s' % (fig.name, min(fig.rates), fig.median(), max(fig.rates),
                                                      ' '.join('%.0f' % r for r in fig.rates)))
    # the machine as the bound: the client, its workers and the front share these cores, so an
    # epoch takes at least its CPU seconds over them, whatever the overlap
    cores = os.cpu_count() or 1
    cpu_cap = {}
    print('CPU per epoch (this process, its workers and their children, the store and the front; median of the runs), the '
          'cores it kept busy, and the rate that CPU allows on %d cores:' % cores)
    for fig, _ in figs:
        if fig.error or not fig.cpu:
            continue
        cpu = statistics.median(sum(v or 0.0 for v in run) for run in fig.cpu)
        if cpu > 0:
            cpu_cap[fig.name] = total * cores / cpu
            print('  %-40s %6.2f CPU s  %5.2f cores busy  at most %8.0f samples/s' % (
                fig.name, cpu, cpu * fig.median() / total, cpu_cap[fig.name]))
    wds_in_order = figs[4][0]
    case = 'tar shards, %d x %d samples of %d-%d KiB, %d workers, cold start' % (
        args.ds_shards, args.ds_samples, args.ds_jpg_kib, 2 * args.ds_jpg_kib, w)
    for (fig, _), goal, what in ((figs[0], 2, 'in order, layouts from member headers'),
                                 (figs[1], 2, 'in order, layout files'),
                                 (figs[2], 1.5, 'shuffled (streamed), layout files'),
                                 (figs[3], 1.5, 'shuffled (blocks), layout files')):
        om, pm = fig.median(), wds_in_order.median()
        if om and pm:
            bound = cpu_cap.get(fig.name)
            print(benchlib.goal_line('%s / webdataset in order' % fig.name, om / pm, goal) +
                  ('; its CPU allows at most %.2fx' % (bound / pm) if bound else ''))
        rows.emit('tar', '%s, ours %s' % (case, what), om, 'webdataset (curl), in order', pm, 'samples/s',
                  note=benchlib.pair_note(fig, wds_in_order, benchlib.runs_text(fig, wds_in_order)),
                  cpu=benchlib.cpu_pair('1000 samples', fig, wds_in_order))
    om, pm = rank_figs[0][0].median(), rank_figs[1][0].median()
    if om and pm:
        print(benchlib.goal_line('%d ranks: ours / webdataset' % args.ranks, om / pm, 2))
    rows.emit('tar', '%s, %d ranks x %d workers' % (case, args.ranks, w), om, 'webdataset split_by_node/worker', pm,
              'samples/s', note='requests per sample: ours %.4f at 1 rank, %.4f at %d ranks; webdataset %.4f' % (
                  per_sample[1, False], per_sample[args.ranks, False], args.ranks, wds_per_sample),
              cpu=benchlib.cpu_pair('1000 samples', *(f for f, _ in rank_figs)))
    print('requests per sample (GETs of the shards, the store\'s counters): ours in order %.4f at 1 rank, %.4f at %d '
          'ranks (ratio %.2f, goal <= 1.5); shuffled (streamed) %.4f at 1 rank, %.4f at %d ranks; shuffled (blocks) %.4f '
          'at 1 rank; webdataset %.4f' % (
              per_sample[1, False], per_sample[args.ranks, False], args.ranks,
              per_sample[args.ranks, False] / per_sample[1, False], per_sample[1, True], per_sample[args.ranks, True],
              args.ranks, per_sample[1, 'blocks'], wds_per_sample))
    print('%d ranks, seconds from the launch until the last rank has (every run): started Python, imported torch '
          'and the datasets, made its dataset, its first batch, its last batch; all ranks ended' % args.ranks)
    for side, runs in phases.items():
        for run in runs:
            print('  %-4s %s' % (side, ' '.join('%6.2f' % x for x in run)))
    cpb = {name: [_classes_per_batch(items, 64, args.ds_shards, args.ds_samples) for items in runs]
           for name, runs in (('ours shuffled (streamed)', mixed), ('ours shuffled (blocks)', blocks),
                              ('webdataset shardshuffle + shuffle(1000)', wds_mixed))}
    print('classes per batch of 64 (4 classes sorted across the %d shards; every run): %s' % (
        args.ds_shards, '; '.join('%s %s' % (k, ' '.join('%.2f' % x for x in v)) for k, v in cpb.items())))
    for name, v in cpb.items():
        if v and name != 'webdataset shardshuffle + shuffle(1000)':
            rows.emit('tar', 'classes per batch of 64, 4 classes sorted across %d shards, %s' % (args.ds_shards, name),
                      statistics.median(v), 'webdataset shardshuffle + shuffle(1000)',
                      statistics.median(cpb['webdataset shardshuffle + shuffle(1000)'] or [0]), 'classes')


def btd_read(ds, key):
    obj = ds.open_ro(BUCKET, key, 0, 0)
    return obj.read()


if __name__ == '__main__':
    if len(sys.argv) == 3 and sys.argv[1] == RANK_RUN:
        import json
        rank_run(json.loads(sys.argv[2]))
        sys.exit(0)
    main()

#!/usr/bin/env python3
"""kiv_torch datasets beside the datasets a PyTorch user would pick instead, each through a
DataLoader with --workers worker processes (fork) and batches of --batch, against the same local
store front.

1. Small objects (--objects of --size-kib KiB under one prefix), a map-style dataset:
     kiv_torch.ObjectMapDataset over the prefix: DataLoader calls __getitems__ with each batch,
       which loads the batch concurrently inside the worker;
     s3torchconnector.S3MapDataset.from_prefix (S3ClientConfig(force_path_style=True)): one
       object per __getitem__;
     boto3: a map dataset whose __getitem__ is get_object().read() (the listing made once).
   Figure: objects per second per worker, over the whole epoch (dataset creation, listing
   included, to the last batch).
2. Tar shards (--shards shards of --samples webdataset-style samples, a .jpg of 1 to 2 x
   --jpg-kib KiB and a .cls each, written by tarfile with the index this system generates):
     kiv_torch.ShardedIterableDataset over kiv_torch.TarShards, in shard order: with the walk
       that reads the shards' layout (saved_layouts=False) included in the time; with the
       layout files that TarShards.save_layouts wrote when the shards were built (as
       gen_tar_archive wrote their indexes) read instead; with a TarShards made before (as in
       every epoch after the first); and with the layout taken from each index's member count
       (members_per_sample=2, no walk, no file); and shuffled (samples read by number, the
       saved layouts read);
     webdataset.WebDataset over the same stored shards, read with curl ("pipe:" URLs, as its
       users read http shards), shards split over the workers.
   Both sides do the same work per sample inside the workers: sample_summary (key, the .jpg's
   length and CRC-32, the .cls bytes) over the raw member bytes; nothing is decoded on either
   side. The layout walk (TarShards made in the main process, two shards at a time) counts in
   the first kiv_torch figure only; reading the saved layouts counts in the second and in the
   shuffled one.
   Figure: samples per second over the whole epoch.

Every side's every item is checked (key, length, CRC-32) against what was written; a side that
fails is reported as failed. The sides run in turn, starting one further each repetition; the
figures are min / median / max over --reps repetitions, ratios of medians.

The store (tools/kivstore) sits behind nginx as in bench/bench_client.py: GET and HEAD are
answered from a copy of the objects on disk, listings come from the store (the objects are
registered there as index-only keys).

Usage: PYTHONPATH=<build>/src:python .venv-bench/bin/python bench/bench_torch_data.py
       [--objects 8000] [--size-kib 64] [--shards 4] [--samples 2000] [--jpg-kib 24]
       [--workers 2] [--batch 32] [--reps 3] [--only map,tar]
"""

import argparse
import io
import os
import random
import sys
import tarfile
import time
import warnings
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(REPO, 'python'))
from bench_kivstore import BUCKET, KEY_ID, SECRET  # noqa: E402
from bench_mp import Objects  # noqa: E402
import benchlib  # noqa: E402
import netmodel  # noqa: E402
from benchlib import REGION, boto_client, load  # noqa: E402
import rows  # noqa: E402

KiB = 1 << 10


def summary(key, data):
    return key, len(data), zlib.crc32(data)


def s3torch_read(reader):
    return summary(reader.key, reader.read())


class BotoMap:
    """The map dataset a boto3 user writes: one get_object per item, a client per process."""

    def __init__(self, port, keys):
        self.port, self.keys, self.pid, self.s3 = port, keys, None, None

    def __len__(self):
        return len(self.keys)

    def __getitem__(self, i):
        if self.pid != os.getpid():
            self.s3, self.pid = boto_client(self.port), os.getpid()
        key = self.keys[i]
        return summary(key, self.s3.get_object(Bucket=BUCKET, Key=key)['Body'].read())


class Shards:
    """--shards tar shards of --samples samples "<shard>-<n>.jpg" + ".cls", laid out for nginx,
    with indexes generated here."""

    def __init__(self, count, samples, jpg_kib, seed=3):
        self.count, self.samples = count, samples
        rng = random.Random(seed)
        self.sizes = [rng.randint(jpg_kib * KiB, 2 * jpg_kib * KiB) for _ in range(count * samples)]
        self.pool = os.urandom(2 * jpg_kib * KiB + 64 * count * samples)
        self.keys = ['shards/s%03d.tar' % s for s in range(count)]
        self.want = {}
        self.bytes = 0

    def jpg(self, i):
        return self.pool[64 * i:64 * i + self.sizes[i]]

    def build(self, www, tmp, ds):
        for s, key in enumerate(self.keys):
            path = os.path.join(www, key)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, 'wb') as f, tarfile.open(fileobj=f, mode='w', format=tarfile.GNU_FORMAT) as t:
                for n in range(self.samples):
                    i = s * self.samples + n
                    name = 's%03d-%06d' % (s, n)
                    for ext, data in (('jpg', self.jpg(i)), ('cls', b'%d' % (i % 1000))):
                        info = tarfile.TarInfo('%s.%s' % (name, ext))
                        info.size, info.mtime = len(data), 0
                        t.addfile(info, io.BytesIO(data))
                    self.want[name] = (len(self.jpg(i)), zlib.crc32(self.jpg(i)), b'%d' % (i % 1000))
            self.bytes += os.path.getsize(path)
            if ds.gen_tar_archive(path, path[:-4] + '.idx', '', True) != 0:
                raise SystemExit('index generation failed for ' + path)

    def check(self, items):
        seen = set()
        for key, n, crc, cls in items:
            if key in seen:
                raise AssertionError('%s delivered twice' % key)
            seen.add(key)
            if self.want.get(key) != (n, crc, cls):
                raise AssertionError('%s: wrong sample' % key)
        if len(seen) != len(self.want):
            raise AssertionError('%d of %d samples delivered' % (len(seen), len(self.want)))


def sample_summary(sample):
    key = sample['__key__'].rsplit('/', 1)[-1]
    return key, len(sample['jpg']), zlib.crc32(sample['jpg']), bytes(sample['cls'])


class Figure(benchlib.Figure):
    def __init__(self, name, unit_per, check):
        super().__init__(name, 34, '%10.1f')
        self.per, self.check = unit_per, check

    def run(self, fn, count):
        # CPU per 1000 of what the rate counts (objects, samples)
        dt = super().run(fn, self.check, count / 1000.0)
        if dt is None:
            return
        self.rates.append(count / dt / self.per)
        print('  %-34s %8.2f s  %9.1f /s' % (self.name, dt, self.rates[-1]), flush=True)


def goal_cpu(ours, s3t, what):
    """The goal on small objects per worker: our client CPU per 1000 objects <= 0.3x
    s3torchconnector's."""
    benchlib.goal_row('torch_data', '%s, client CPU per 1000 objects, ours / s3torchconnector' % what,
                      benchlib.cpu_ratio(ours.cpu_per(), s3t.cpu_per()), 0.3)


def loader(ds, args, batch=True):
    from torch.utils.data import DataLoader
    warnings.filterwarnings('ignore', message='This DataLoader will create')
    return DataLoader(ds, batch_size=args.batch if batch else None, num_workers=args.workers, collate_fn=list,
                      multiprocessing_context='fork', timeout=600)


def flat(dl):
    return [x for batch in dl for x in batch]


def report(title, ours_figs, peers, case, unit, limit=None, per='1000 samples'):
    print()
    print(title)
    print('%-34s %10s %10s %10s' % (unit, 'min', 'median', 'max'))
    for fig in ours_figs + [p[0] for p in peers]:
        if fig.rates or fig.error:
            print(fig.line())
    ours = ours_figs[0]
    # peers: (figure, name, the ratio ours should reach)
    for peer, peer_name, goal in peers:
        om, pm = ours.median(), peer.median()
        if om and pm:
            print(benchlib.goal_line('%s / %s' % (ours.name, peer.name), om / pm, goal))
        if ours.rates or ours.error or peer.rates or peer.error:
            rows.emit('torch_data', case, om, peer_name, pm, unit,
                      note=benchlib.pair_note(ours, peer, benchlib.runs_text(ours, peer)), limit=limit,
                      cpu=benchlib.cpu_pair(per, ours, peer))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument('--objects', type=int, default=8000)
    ap.add_argument('--size-kib', type=int, default=64)
    ap.add_argument('--shards', type=int, default=4)
    ap.add_argument('--samples', type=int, default=2000, help='samples per shard')
    ap.add_argument('--jpg-kib', type=int, default=24)
    ap.add_argument('--workers', type=int, default=2)
    ap.add_argument('--batch', type=int, default=32)
    ap.add_argument('--reps', type=int, default=3)
    ap.add_argument('--only', default='map,tar', help='map, tar or both')
    ap.add_argument('--keep', action='store_true', help='keep the temporary directory (logs) at the end')
    benchlib.add_tls_option(ap)
    benchlib.add_dialect_option(ap)
    args = ap.parse_args()
    benchlib.use_tls(args.tls)
    benchlib.use_dialect(args.dialect)
    benchlib.under_vhosts()
    import kiv_connector as kc
    from kiv_torch import ObjectMapDataset, ShardedIterableDataset, StoreInfo, TarShards
    parts = set(args.only.split(','))
    load0 = load()
    # the stat of a shard opened for reading (HEAD with a query) from disk too
    with benchlib.store_and_front('bench-torch-data-', args.keep, head_query=True) as (tmp, info, port, www):
        cred = benchlib.write_cred(tmp)
        log = os.path.join(tmp, 'log')
        config = benchlib.write_config(os.path.join(tmp, 'config.json'), log, audit=False)
        store_info = StoreInfo(benchlib.kiv_endpoint(port), cred_path=cred, config_path=config)
        os.environ.update(AWS_ACCESS_KEY_ID=KEY_ID, AWS_SECRET_ACCESS_KEY=SECRET, AWS_REGION=REGION)
        os.environ.pop('AWS_SESSION_TOKEN', None)
        endpoint = benchlib.url(port)

        if 'map' in parts:
            objects = Objects(args.objects, args.size_kib * KiB)
            t = time.perf_counter()
            objects.fill(info['control_port'], www)
            print('%d objects of %d KiB, filled in %.1f s' % (objects.count, args.size_kib, time.perf_counter() - t),
                  flush=True)
            from bench_mp import PREFIX
            w = args.workers
            ours = Figure('kiv_torch ObjectMapDataset', w, objects.check)
            s3t = Figure('s3torchconnector S3MapDataset', w, objects.check)
            boto = Figure('boto3 get_object map dataset', w, objects.check)

            def ours_epoch():
                return flat(loader(ObjectMapDataset(store_info, BUCKET, prefix=PREFIX, transform=summary), args))

            def s3t_epoch():
                from s3torchconnector import S3ClientConfig, S3MapDataset
                ds = S3MapDataset.from_prefix('s3://%s/%s' % (BUCKET, PREFIX), region=REGION, endpoint=endpoint,
                                              transform=s3torch_read,
                                              s3client_config=S3ClientConfig(force_path_style=True))
                return flat(loader(ds, args))

            def boto_epoch():
                s3 = boto_client(port)
                keys = [o['Key'] for page in s3.get_paginator('list_objects_v2').paginate(Bucket=BUCKET, Prefix=PREFIX)
                        for o in page.get('Contents', [])]
                return flat(loader(BotoMap(port, keys), args))

            # the modelled network: the listing's pages one after another, then a GET per object with
            # every worker's batch in flight; per worker, as the figure is
            map_limit = netmodel.limit(objects.count * (args.size_kib << 10), objects.count, w * args.batch,
                                       objects.count / w, serial=(objects.count + 999) // 1000)
            runs = [(ours, ours_epoch), (s3t, s3t_epoch), (boto, boto_epoch)]
            for rep in range(args.reps):
                print('map, repetition %d of %d (load %s)' % (rep + 1, args.reps, load()), flush=True)
                for fig, fn in runs[rep % 3:] + runs[:rep % 3]:
                    fig.run(fn, objects.count)
            report('Map-style DataLoader epoch, %d workers (fork), batches of %d, %d objects of %d KiB; load '
                   'before %s, after %s' % (w, args.batch, objects.count, args.size_kib, load0, load()),
                   [ours], [(s3t, 's3torchconnector S3MapDataset', 3), (boto, 'boto3 get_object', 10)],
                   'map dataset, %d KiB objects, %d workers x batch %d' % (args.size_kib, w, args.batch),
                   'objects/s per worker', map_limit, per='1000 objects')
            goal_cpu(ours, s3t, 'map dataset, %d KiB objects, %d workers' % (args.size_kib, w))

        if 'tar' in parts:
            shards = Shards(args.shards, args.samples, args.jpg_kib)
            t = time.perf_counter()
            shards.build(os.path.join(www), tmp, kc.new_kiv_dataset(benchlib.kiv_endpoint(port), cred_path=cred,
                                                                    config_path=config))
            total = args.shards * args.samples
            print('%d shards of %d samples (%.0f MB), built in %.1f s' % (args.shards, args.samples, shards.bytes / 1e6,
                                                                        time.perf_counter() - t), flush=True)
            ours = Figure('kiv_torch, in order, layout walked', 1, shards.check)
            ours_saved = Figure('kiv_torch, saved layout read', 1, shards.check)
            ours_shuf = Figure('kiv_torch, shuffled, saved layout', 1, shards.check)
            ours_warm = Figure('kiv_torch, layout already read', 1, shards.check)
            ours_fixed = Figure('kiv_torch, 2 members per sample', 1, shards.check)
            wds_fig = Figure('webdataset over curl', 1, shards.check)
            t = time.perf_counter()
            known = TarShards(store_info, BUCKET, shards.keys, transform=sample_summary)
            print('layout of the shards read in %.2f s' % (time.perf_counter() - t), flush=True)
            known.save_layouts()

            def ours_epoch(shuffle, source=None, per_sample=None, saved=True):
                def run():
                    src = source or TarShards(store_info, BUCKET, shards.keys, transform=sample_summary,
                                              members_per_sample=per_sample, saved_layouts=saved)
                    ds = ShardedIterableDataset(src, shuffle=shuffle, seed=1, batch_size=args.batch)
                    return flat(loader(ds, args))
                return run

            def wds_epoch():
                import webdataset as wds
                urls = ['pipe:%s %s/%s/%s' % (benchlib.curl_cmd(), endpoint, BUCKET, k) for k in shards.keys]
                ds = wds.WebDataset(urls, shardshuffle=False, nodesplitter=None,
                                    workersplitter=wds.split_by_worker).map(sample_summary)
                return flat(loader(ds, args))

            runs = [(ours, ours_epoch(False, saved=False)), (wds_fig, wds_epoch), (ours_saved, ours_epoch(False)),
                    (ours_shuf, ours_epoch(True)), (ours_warm, ours_epoch(False, known)),
                    (ours_fixed, ours_epoch(False, per_sample=2))]
            for rep in range(args.reps):
                print('tar, repetition %d of %d (load %s)' % (rep + 1, args.reps, load()), flush=True)
                k = rep % len(runs)
                for fig, fn in runs[k:] + runs[:k]:
                    fig.run(fn, total)
            case = 'tar shards, %d x %d samples of %d-%d KiB, %d workers' % (
                args.shards, args.samples, args.jpg_kib, 2 * args.jpg_kib, args.workers)
            # the modelled network: every shard's bytes, one request per shard, a shard per worker
            tar_limit = netmodel.limit(shards.bytes, args.shards, args.workers, total)
            report('Tar shard epoch, %d workers (fork), %d samples; load before %s, after %s' % (
                args.workers, total, load0, load()),
                [ours], [(wds_fig, 'webdataset (curl)', 2)], case, 'samples/s', tar_limit)
            report('', [ours_saved], [(wds_fig, 'webdataset (curl)', 2)], case + ', ours with saved layouts',
                   'samples/s', tar_limit)
            report('', [ours_shuf], [(wds_fig, 'webdataset (curl), in order', 1.5)],
                   case + ', ours shuffled (saved layouts)', 'samples/s', tar_limit)
            report('', [ours_warm], [(wds_fig, 'webdataset (curl)', 2)], case + ', ours with the layout read',
                   'samples/s', tar_limit)
            report('', [ours_fixed], [(wds_fig, 'webdataset (curl)', 2)], case + ', ours 2 members per sample',
                   'samples/s', tar_limit)
        warn, err = benchlib.log_counts(log)
        print('connector logs: %d WARN, %d ERROR lines' % (warn, err))


if __name__ == '__main__':
    main()

#!/usr/bin/env python3
"""An epoch of a PyTorch DataLoader with 4 worker processes (fork) over every object of one
prefix, three ways, against the same local store front:

  1. kiv_connector: each worker opens its own DataSet (the job's uuid, its id, total 4) and
     iterates DataSet.list_with_preload; worker 0 serves the one listing to all four.
  2. boto3: the main process lists the prefix once (list_objects_v2 paginator, inside the timed
     epoch); worker k reads keys k, k+4, ... with get_object().read().
  3. s3torchconnector: S3IterableDataset.from_prefix(..., enable_sharding=True) with
     S3ClientConfig(force_path_style=True); every worker lists the prefix and keeps its share.

Each worker yields (key, length, crc32) per object; the main process checks that the epoch
delivered every object exactly once with its bytes. The figure is objects per second over the
whole epoch (DataLoader creation to its last item, the workers' start included), min / median /
max over the repetitions, run in turn; the ratios are of medians.

The store (tools/kivstore) sits behind nginx as in bench/bench_client.py: GET and HEAD without a
query are answered from a copy of the objects on disk, listings come from the store. The keys
are registered in the store as index-only keys of the objects' size (listed, not readable there)
and their bytes laid out for nginx, so that filling 20,000 objects takes seconds.

Usage: .venv-bench/bin/python bench/bench_mp.py [--objects 20000] [--size-kib 64] [--reps 3]
       (the module must be importable: PYTHONPATH=<build>/src)
"""

import argparse
import os
import sys
import time
import uuid
import warnings
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
sys.path.insert(0, HERE)
from bench_kivstore import BUCKET, KEY_ID, SECRET  # noqa: E402
import benchlib  # noqa: E402
import netmodel  # noqa: E402
from benchlib import REGION, boto_client, control, load  # noqa: E402
import rows  # noqa: E402

PREFIX = 'mp/'
WORKERS = 4


class Objects:
    """Object i is a window of one random pool, so every object differs."""

    def __init__(self, count, size):
        self.count, self.size = count, size
        self.pool = os.urandom(size + 16 * count)

    def key(self, i):
        return '%s%09d' % (PREFIX, i)

    def body(self, i):
        return self.pool[16 * i:16 * i + self.size]

    def fill(self, cport, www):
        added = control(cport, 'POST', '/index-keys', {'bucket': BUCKET, 'prefix': PREFIX, 'count': self.count,
                                                       'size': self.size})['added']
        assert added == self.count, added
        os.makedirs(os.path.join(www, PREFIX), exist_ok=True)
        self.crc = {}
        for i in range(self.count):
            b = self.body(i)
            with open(os.path.join(www, self.key(i)), 'wb') as f:
                f.write(b)
            self.crc[self.key(i)] = zlib.crc32(b)

    def check(self, items):
        """items: (key, length, crc32) from the workers; raises unless each object came once, whole."""
        seen = set()
        for key, n, crc in items:
            key = key[len(BUCKET) + 2:] if key.startswith('/' + BUCKET + '/') else key
            if key in seen:
                raise AssertionError('%s delivered twice' % key)
            seen.add(key)
            if key not in self.crc or n != self.size or crc != self.crc[key]:
                raise AssertionError('%s: wrong bytes (%d bytes)' % (key, n))
        if len(seen) != self.count:
            raise AssertionError('%d of %d objects delivered' % (len(seen), self.count))


# -- the three datasets (made in the main process, used in the forked workers) ---------------

def summary(key, data):
    return key, len(data), zlib.crc32(data)


def kiv_dataset_class():
    from torch.utils.data import IterableDataset, get_worker_info

    class KivShared(IterableDataset):
        def __init__(self, endpoint, cred, config, job):
            self.endpoint, self.cred, self.config, self.job = endpoint, cred, config, job

        def __iter__(self):
            import kiv_connector as kc
            wid = get_worker_info().id
            ds = kc.new_kiv_dataset(self.endpoint, cred_path=self.cred, config_path=self.config, uuid=self.job,
                                    id=wid, total=WORKERS)
            it = ds.list_with_preload(BUCKET, PREFIX)
            if it is None:
                raise RuntimeError('worker %d: list_with_preload gave no iterator' % wid)
            for o in it:
                yield summary(o.key, o.read())

    return KivShared


def boto_dataset_class():
    from torch.utils.data import IterableDataset, get_worker_info

    class BotoShare(IterableDataset):
        def __init__(self, port, keys):
            self.port, self.keys = port, keys

        def __iter__(self):
            info = get_worker_info()
            s3 = boto_client(self.port)
            for key in self.keys[info.id::info.num_workers]:
                yield summary(key, s3.get_object(Bucket=BUCKET, Key=key)['Body'].read())

    return BotoShare


def s3torch_read(reader):
    return summary(reader.key, reader.read())


# -- epochs ----------------------------------------------------------------------------------

def epoch(dataset):
    from torch.utils.data import DataLoader
    # 4 workers on a smaller machine are the point of the comparison, not a mistake
    warnings.filterwarnings('ignore', message='This DataLoader will create')
    loader = DataLoader(dataset, batch_size=None, num_workers=WORKERS, multiprocessing_context='fork',
                        timeout=300)
    return list(loader)


class Figure(benchlib.Figure):
    def __init__(self, name):
        super().__init__(name, 28, '%10.0f')

    def run(self, fn, objects):
        dt = super().run(fn, objects.check, objects.count / 1000.0)
        if dt is None:
            return
        self.rates.append(objects.count / dt)
        print('  %-28s %8.2f s  %9.0f objects/s  %8.1f MB/s' % (self.name, dt, objects.count / dt,
                                                              objects.count * objects.size / dt / 1e6), flush=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument('--objects', type=int, default=20000)
    ap.add_argument('--size-kib', type=int, default=64)
    ap.add_argument('--reps', type=int, default=3)
    ap.add_argument('--only', default='kiv,boto3,s3torchconnector', help='comma-separated sides to run')
    ap.add_argument('--keep', action='store_true', help='keep the temporary directory (logs) at the end')
    benchlib.add_tls_option(ap)
    benchlib.add_dialect_option(ap)
    args = ap.parse_args()
    benchlib.use_tls(args.tls)
    benchlib.use_dialect(args.dialect)
    benchlib.under_vhosts()
    sides = set(args.only.split(','))
    load0 = load()
    with benchlib.store_and_front('bench-mp-', args.keep) as (tmp, info, port, www):
        objects = Objects(args.objects, args.size_kib << 10)
        t = time.perf_counter()
        objects.fill(info['control_port'], www)
        print('%d objects of %d KiB under %s, filled in %.1f s' % (objects.count, args.size_kib, PREFIX,
                                                                 time.perf_counter() - t), flush=True)

        cred = benchlib.write_cred(tmp)
        log = os.path.join(tmp, 'log')
        config = benchlib.write_config(os.path.join(tmp, 'config.json'), log)
        os.environ.update(AWS_ACCESS_KEY_ID=KEY_ID, AWS_SECRET_ACCESS_KEY=SECRET, AWS_REGION=REGION)
        os.environ.pop('AWS_SESSION_TOKEN', None)

        kiv, boto, s3t = (Figure('kiv list_with_preload'), Figure('boto3, one listing shared'),
                          Figure('s3torchconnector sharded'))
        if 'kiv' in sides:
            KivShared = kiv_dataset_class()
        if 'boto3' in sides:
            BotoShare = boto_dataset_class()

            def boto_epoch():
                s3 = boto_client(port)
                keys = [o['Key'] for page in s3.get_paginator('list_objects_v2').paginate(Bucket=BUCKET, Prefix=PREFIX)
                        for o in page.get('Contents', [])]
                return epoch(BotoShare(port, keys))
        if 's3torchconnector' in sides:
            from s3torchconnector import S3ClientConfig, S3IterableDataset

            def s3t_epoch():
                ds = S3IterableDataset.from_prefix('s3://%s/%s' % (BUCKET, PREFIX), region=REGION,
                                                   endpoint=benchlib.url(port), transform=s3torch_read,
                                                   s3client_config=S3ClientConfig(force_path_style=True),
                                                   enable_sharding=True)
                return epoch(ds)

        for rep in range(args.reps):
            print('repetition %d of %d (load %s)' % (rep + 1, args.reps, load()), flush=True)
            runs = []
            if 'kiv' in sides:
                runs.append((kiv, lambda: epoch(KivShared(benchlib.kiv_endpoint(port), cred, config,
                                                          'bench-mp-' + uuid.uuid4().hex[:12]))))
            if 'boto3' in sides:
                runs.append((boto, boto_epoch))
            if 's3torchconnector' in sides:
                runs.append((s3t, s3t_epoch))
            # in turn, starting one further each repetition: no side always runs first
            for fig, fn in runs[rep % len(runs):] + runs[:rep % len(runs)]:
                fig.run(fn, objects)

        print()
        print('DataLoader epoch, %d workers (fork), %d objects of %d KiB, %d repetitions; load before: %s, '
              'after: %s' % (WORKERS, objects.count, args.size_kib, args.reps, load0, load()))
        print('%-28s %10s %10s %10s' % ('objects/s', 'min', 'median', 'max'))
        for fig in (kiv, boto, s3t):
            if fig.rates or fig.error:
                print(fig.line())
        km = kiv.median()
        case = 'DataLoader epoch, %d workers, %d x %d KiB' % (WORKERS, objects.count, args.size_kib)
        # the modelled network: the listing's pages one after another, then a GET per object, one
        # per worker in flight
        lim = netmodel.limit(objects.count * (args.size_kib << 10), objects.count, WORKERS, objects.count,
                             serial=(objects.count + 999) // 1000)
        for peer, name in ((boto, 'boto3 (shared listing)'), (s3t, 's3torchconnector (sharded)')):
            pm = peer.median()
            if km and pm:
                print(benchlib.goal_line('kiv / ' + name, km / pm, 2))
            if kiv.rates or kiv.error or peer.rates or peer.error:
                rows.emit('mp', case, km, name, pm, 'objects/s', note=benchlib.pair_note(kiv, peer), limit=lim,
                          cpu=benchlib.cpu_pair('1000 objects', kiv, peer))
        warn, err = benchlib.log_counts(log)
        print('connector logs: %d WARN, %d ERROR lines' % (warn, err))


if __name__ == '__main__':
    main()

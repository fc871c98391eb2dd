#!/usr/bin/env python3
"""Resident memory of one process reading map-style batches, by object size.

A batch loads into prefetch buffers whose touched pages stay resident, so how many objects load
at once sets what a DataLoader worker keeps. For each size in --sizes-kib: --objects objects
(default: 20 batches) behind the local store's front, read by kiv_torch.ObjectMapDataset's
__getitems__ in batches of --batch in a fresh interpreter, --passes times. Printed: the process's
USS (psutil) once the store is open, after the first batch and after each pass, and the growth
from the open store.

Under the modelled network (bench/netmodel.py) a batch's loads overlap as they would against a
remote store; PYTHONPATH picks the module and kiv_torch measured.
"""

import argparse
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from bench_kivstore import BUCKET  # noqa: E402
from bench_mp import PREFIX, Objects  # noqa: E402
import benchlib  # noqa: E402
from benchlib import load  # noqa: E402
import netmodel  # noqa: E402

CHILD = r'''
import json, sys, psutil
from kiv_torch import ObjectMapDataset, StoreInfo
endpoint, cred, config, bucket, prefix, batch, passes = sys.argv[1:8]
batch, passes = int(batch), int(passes)
def uss():
    return psutil.Process().memory_full_info().uss / 2**20
store = StoreInfo(endpoint, cred_path=cred, config_path=config)
ds = ObjectMapDataset(store, bucket, prefix=prefix, transform=lambda k, d: len(d))
store.open()
points = [('open', uss())]
n = len(ds)
total = 0
for p in range(passes):
    for start in range(0, n, batch):
        total += sum(ds.__getitems__(range(start, min(start + batch, n))))
        if p == 0 and start == 0:
            points.append(('first batch', uss()))
    points.append(('pass %d' % (p + 1), uss()))
print(json.dumps({'points': points, 'bytes': total}))
'''


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument('--sizes-kib', default='64,4096')
    ap.add_argument('--batch', type=int, default=32)
    ap.add_argument('--objects', type=int, default=None, help='objects per size (default 20 batches)')
    ap.add_argument('--passes', type=int, default=2)
    ap.add_argument('--reps', type=int, default=2)
    args = ap.parse_args()
    benchlib.under_vhosts()
    import json
    print('USS of one process reading batches of %d (%s); load %s' % (args.batch, netmodel.describe(), load()))
    for kib in [int(x) for x in args.sizes_kib.split(',')]:
        count = args.objects or 20 * args.batch
        with benchlib.store_and_front('bench-batch-memory-') as (tmp, info, port, www):
            objects = Objects(count, kib << 10)
            objects.fill(info['control_port'], www)
            cred = benchlib.write_cred(tmp)
            config = benchlib.write_config(os.path.join(tmp, 'config.json'), os.path.join(tmp, 'log'), audit=False)
            for rep in range(args.reps):
                t = time.perf_counter()
                out = subprocess.run([sys.executable, '-c', CHILD, benchlib.kiv_endpoint(port), cred, config, BUCKET,
                                      PREFIX, str(args.batch), str(args.passes)],
                                     check=True, stdout=subprocess.PIPE, text=True).stdout
                res = json.loads(out.strip().splitlines()[-1])
                if res['bytes'] != args.passes * count * (kib << 10):
                    raise AssertionError('read %d bytes' % res['bytes'])
                base = res['points'][0][1]
                pts = ', '.join('%s %.1f (+%.1f)' % (name, v, v - base) for name, v in res['points'])
                print('%5d KiB x %d objects, rep %d (load %s, %.1f s): USS MiB %s' % (
                    kib, count, rep + 1, load(), time.perf_counter() - t, pts), flush=True)


if __name__ == '__main__':
    main()

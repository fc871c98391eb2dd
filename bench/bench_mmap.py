#!/usr/bin/env python3
"""Mapped objects (open_ro type 1) beside streaming reads (type 0) and boto3, against one local
object store front (the store behind nginx, as in bench_client.py).

Work, every figure from the same server in one run:
  1. Time to the first 4 KiB of a 1 GiB object: type 1 (open + read(4096)), type 0 (open +
     readinto of 4 KiB), boto3 get_object with Range bytes=0-4095.
  2. Time to the whole 1 GiB object, two definitions for type 1, both timed from open_ro:
     - readinto: one readinto of the whole object into a preallocated buffer; for type 1 the
       bytes then sit both in the caller's buffer and in the mapping (read() views of them send
       nothing more). Beside it type 0 readinto and boto3 download_fileobj (16 threads) into the
       same buffer.
     - view: one byte of every page of a numpy view read, i.e. every page of the object resident
       in the mapping (no copy out of it), the way a mapped object is meant to be used.
     close() is not in either figure; for type 1 it is printed on its own (it waits for the
     prefetch, stops the object's threads and unmaps the object).
  3. A safetensors file of about 1 GiB with many tensors, loaded and summed tensor by tensor, each
     run in a fresh process (time and peak memory): numpy arrays made by numpy.frombuffer over the
     mapped object at the offsets of the file's header (no copy), beside safetensors.numpy.load of
     the bytes that boto3 get_object returned. The sum makes both touch every byte.

The peer packages (safetensors, boto3, numpy) may come from a private virtual environment;
kiv_connector from PYTHONPATH. Example:
  PYTHONPATH=build/mine-py/src /tmp/venv/bin/python bench/bench_mmap.py --reps 3
"""

import argparse
import json
import os
import statistics
import struct
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
sys.path.insert(0, HERE)
from bench_client import SeekableBuffer, raw_multipart_put, write_file  # noqa: E402
from bench_kivstore import BUCKET  # noqa: E402
import benchlib  # noqa: E402
from benchlib import load, spread  # noqa: E402
import netmodel  # noqa: E402
import rows  # noqa: E402

MiB = 1 << 20
GiB = 1 << 30
BIG_KEY = 'mmap/big'
ST_KEY = 'mmap/model.safetensors'


def status_bytes(field):
    with open('/proc/self/status') as f:
        for line in f:
            if line.startswith(field + ':'):
                return int(line.split()[1]) * 1024
    return 0


def make_dataset(tmp, port, concurrency, workers, unit_mb):
    import kiv_connector as kc
    if not os.path.exists(os.path.join(tmp, 'cred.json')):
        benchlib.write_cred(tmp)
    cred = os.path.join(tmp, 'cred.json')
    cfg = benchlib.write_config(os.path.join(tmp, 'config.json'), os.path.join(tmp, 'log'), audit=False,
                                datasetConfig={'timeoutMs': 60000},
                                checkpointConfig={'prefetchConcurrency': concurrency, 'prefetchWorker': workers,
                                                  'prefetchIoSizeMB': unit_mb})
    return kc.new_kiv_dataset(benchlib.kiv_endpoint(port), cred_path=cred, config_path=cfg)


def safetensors_blob(total, count):
    """A safetensors file of `count` float32 tensors, about `total` bytes, written by the library."""
    import numpy
    from safetensors.numpy import save
    rng = numpy.random.default_rng(3)
    per = total // count // 4
    tensors = {'layer.%04d.weight' % i: rng.standard_normal(per, dtype=numpy.float32) for i in range(count)}
    return save(tensors)


def header_of(view):
    """The tensor table of a safetensors buffer: name -> (dtype, shape, begin, end) over the data."""
    n = struct.unpack('<Q', view[:8])[0]
    if n > len(view) - 8:
        raise ValueError('header larger than the buffer')
    table = json.loads(bytes(view[8:8 + n]))
    table.pop('__metadata__', None)
    return 8 + n, table


# -- measurements in a fresh process (peak memory) ----------------------------------------

def child_safetensors(args):
    import numpy
    tmp, port, how = args.child_tmp, args.child_port, args.child
    dtypes = {'F32': numpy.float32, 'F16': numpy.float16, 'I64': numpy.int64, 'U8': numpy.uint8}
    if how == 'kiv':
        ds = make_dataset(tmp, port, args.concurrency, args.workers, args.unit_mb)
    else:
        s3 = benchlib.boto_client(port, 32)
        from safetensors.numpy import load
    base = status_bytes('VmRSS')
    cpu0 = benchlib.own_cpu()
    t = time.perf_counter()
    sums = {}
    if how == 'kiv':
        obj = ds.open_ro(BUCKET, ST_KEY, 0, 1)
        view = memoryview(obj)
        start, table = header_of(view)
        for name, info in table.items():
            b, e = info['data_offsets']
            dt = numpy.dtype(dtypes[info['dtype']])
            arr = numpy.frombuffer(obj, dtype=dt, count=(e - b) // dt.itemsize, offset=start + b)
            sums[name] = float(arr.sum(dtype=numpy.float64))
        del arr
        view.release()
    else:
        data = s3.get_object(Bucket=BUCKET, Key=ST_KEY)['Body'].read()
        tensors = load(data)
        for name, arr in tensors.items():
            sums[name] = float(arr.sum(dtype=numpy.float64))
    dt = time.perf_counter() - t
    peak = status_bytes('VmHWM')
    if how == 'kiv':
        obj.close()
    # the load's CPU (all threads), from the start of the timed part to the close: not the start-up
    cpu = benchlib.own_cpu() - cpu0
    print(json.dumps({'seconds': dt, 'base': base, 'peak': peak, 'digest': sum(sums.values()), 'n': len(sums),
                      'cpu': cpu}))


def run_child(how, tmp, port, args):
    cmd = [sys.executable, os.path.abspath(__file__), '--child', how, '--child-tmp', tmp, '--child-port', str(port),
           '--concurrency', str(args.concurrency), '--workers', str(args.workers), '--unit-mb', str(args.unit_mb)]
    r = subprocess.run(cmd, capture_output=True, text=True, timeout=900)
    if r.returncode != 0:
        raise RuntimeError('%s run failed: %s' % (how, r.stderr[-2000:]))
    return json.loads(r.stdout.strip().splitlines()[-1])


# -- in-process measurements --------------------------------------------------------------

def with_cpu(runs, fn):
    """fn(), its (client, store, front) CPU seconds appended to runs (the close of an object
    included)."""
    mark = benchlib.cpu_now()
    out = fn()
    runs.append(benchlib.cpu_since(mark))
    return out


def first_4k_kiv(ds, size, kind):
    t = time.perf_counter()
    o = ds.open_ro(BUCKET, BIG_KEY, size, kind)
    if kind == 1:
        head = o.read(4096)
    else:
        buf = bytearray(4096)
        o.readinto(buf)
        head = bytes(buf)
    dt = time.perf_counter() - t
    o.close()  # a mapped object's close waits for its prefetch: not timed
    return dt, head


def first_4k_boto(s3):
    t = time.perf_counter()
    head = s3.get_object(Bucket=BUCKET, Key=BIG_KEY, Range='bytes=0-4095')['Body'].read()
    return time.perf_counter() - t, head


def whole_kiv(ds, size, kind, buf, closes=None):
    buf[:16] = b'\0' * 16
    t = time.perf_counter()
    o = ds.open_ro(BUCKET, BIG_KEY, size, kind)
    n = o.readinto(buf)
    dt = time.perf_counter() - t
    t = time.perf_counter()
    o.close()
    if closes is not None:
        closes.append(time.perf_counter() - t)
    assert n == size, n
    return dt


def whole_view(ds, size, blob, closes):
    import numpy
    t = time.perf_counter()
    o = ds.open_ro(BUCKET, BIG_KEY, size, 1)
    pages = numpy.frombuffer(o, dtype=numpy.uint8)[::4096]
    pages.sum()  # one byte of every page: all of them resident
    dt = time.perf_counter() - t
    # not timed: the page bytes are the stored ones
    assert pages.tobytes() == blob[::4096], 'type 1 view: wrong bytes'
    del pages
    t = time.perf_counter()
    o.close()
    closes.append(time.perf_counter() - t)
    return dt


def whole_boto(s3, buf):
    from boto3.s3.transfer import TransferConfig
    buf[:16] = b'\0' * 16
    t = time.perf_counter()
    s3.download_fileobj(BUCKET, BIG_KEY, SeekableBuffer(buf), Config=TransferConfig(max_concurrency=16))
    return time.perf_counter() - t


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument('--reps', type=int, default=3, help='repetitions of every measurement (all are printed)')
    ap.add_argument('--size-mb', type=int, default=1024, help='size of the plain object and the safetensors file')
    ap.add_argument('--tensors', type=int, default=512, help='tensors in the safetensors file')
    ap.add_argument('--concurrency', type=int, default=24, help='checkpointConfig prefetchConcurrency')
    ap.add_argument('--workers', type=int, default=4, help='checkpointConfig prefetchWorker')
    ap.add_argument('--unit-mb', type=int, default=1, help='checkpointConfig prefetchIoSizeMB')
    ap.add_argument('--child', help=argparse.SUPPRESS)
    ap.add_argument('--child-tmp', help=argparse.SUPPRESS)
    ap.add_argument('--child-port', type=int, help=argparse.SUPPRESS)
    benchlib.add_tls_option(ap)
    benchlib.add_dialect_option(ap)
    args = ap.parse_args()
    benchlib.use_tls(args.tls)
    benchlib.use_dialect(args.dialect)
    if args.child:
        return child_safetensors(args)
    benchlib.under_vhosts()
    size = args.size_mb * MiB
    load0 = load()
    with benchlib.store_and_front('bench-mmap-', head_query=True) as (tmp, info, port, www):
        t = time.perf_counter()
        blob = os.urandom(size)
        raw_multipart_put(port, BIG_KEY, blob, 64 * MiB, 4)
        write_file(os.path.join(www, BIG_KEY), blob)
        st = safetensors_blob(size, args.tensors)
        raw_multipart_put(port, ST_KEY, st, 64 * MiB, 4)
        write_file(os.path.join(www, ST_KEY), st)
        st_size = len(st)
        del st
        print('stored a %d MiB object and a %.0f MiB safetensors file of %d tensors in %.1f s' % (
            size >> 20, st_size / MiB, args.tensors, time.perf_counter() - t), flush=True)

        s3 = benchlib.boto_client(port, 32)
        ds = make_dataset(tmp, port, args.concurrency, args.workers, args.unit_mb)
        buf = bytearray(size)  # touched once here, reused by every in-place read
        first = {'type 1': [], 'type 0': [], 'boto3 ranged get_object': []}
        whole = {'type 1': [], 'type 0': [], 'boto3 download_fileobj': [], 'type 1, every page of a view touched': []}
        closes = {'type 1 after readinto': [], 'type 1 after view': []}
        st_runs = {'mapped + numpy.frombuffer': [], 'boto3 get_object + safetensors.numpy.load': []}
        # the whole-object figures' keys end in a space: the first-4-KiB ones have the same names
        cpu = {name: [] for name in list(first) + [n if n.endswith('touched') else n + ' ' for n in whole]
               + list(st_runs)}
        for rep in range(args.reps):
            for name, fn in (('type 1', lambda: first_4k_kiv(ds, size, 1)),
                             ('type 0', lambda: first_4k_kiv(ds, size, 0)),
                             ('boto3 ranged get_object', lambda: first_4k_boto(s3))):
                dt, head = with_cpu(cpu[name], fn)
                assert head == blob[:4096], name
                first[name].append(dt)
            for name, fn in (('type 1', lambda: whole_kiv(ds, size, 1, buf, closes['type 1 after readinto'])),
                             ('type 0', lambda: whole_kiv(ds, size, 0, buf)),
                             ('boto3 download_fileobj', lambda: whole_boto(s3, buf))):
                whole[name].append(with_cpu(cpu[name + ' '], fn))
                assert buf == blob, name + ': wrong bytes'
            name = 'type 1, every page of a view touched'
            whole[name].append(with_cpu(cpu[name], lambda: whole_view(ds, size, blob, closes['type 1 after view'])))
            digests = {}
            for name, how in (('mapped + numpy.frombuffer', 'kiv'),
                              ('boto3 get_object + safetensors.numpy.load', 'boto')):
                mark = benchlib.cpu_now()
                out = run_child(how, tmp, port, args)
                # the child's own CPU over its load, the servers' over the child's run
                cpu[name].append((out['cpu'],) + benchlib.cpu_since(mark)[1:])
                assert out['n'] == args.tensors, out
                digests[name] = out['digest']
                st_runs[name].append(out)
            a, b = digests.values()
            assert abs(a - b) <= 1e-9 * max(1.0, abs(a)), digests
            print('repetition %d of %d done' % (rep + 1, args.reps), flush=True)

        print()
        print('load average before: %s, after: %s; %d repetitions; figures: median [min .. max], every run below'
              % (load0, load(), args.reps))
        print('prefetch: %d readers of %d MiB on %d threads' % (args.concurrency, args.unit_mb, args.workers))
        print()
        print('1. first 4 KiB of a %d MiB object (ms)' % (size >> 20))
        for name, v in first.items():
            print('   %-42s %s   runs: %s' % (name, spread([x * 1e3 for x in v], '%.2f'),
                                             ' '.join('%.2f' % (x * 1e3) for x in v)))
        print('   ratio type 1 / ranged get_object (median): %.2f  (goal: at most 2)' % (
            statistics.median(first['type 1']) / statistics.median(first['boto3 ranged get_object'])))
        print()
        print('2. whole %d MiB object into one buffer (MB/s)' % (size >> 20))
        for name, v in whole.items():
            rates = [size / 1e6 / x for x in v]
            print('   %-42s %s   runs: %s' % (name, spread(rates, '%.0f'), ' '.join('%.0f' % r for r in rates)))
        print('   ratio type 1 / type 0 (median rate): %.2f  (goal: at least 1)' % (
            statistics.median(whole['type 0']) / statistics.median(whole['type 1'])))
        print('   ratio type 1 view / type 0 (median rate): %.2f' % (
            statistics.median(whole['type 0']) / statistics.median(whole['type 1, every page of a view touched'])))
        print('   ratio type 1 / download_fileobj (median rate): %.2f' % (
            statistics.median(whole['boto3 download_fileobj']) / statistics.median(whole['type 1'])))
        for name, v in closes.items():
            print('   close, %-35s %s   runs: %s' % (name + ' (ms)', spread([x * 1e3 for x in v], '%.1f'),
                                                  ' '.join('%.1f' % (x * 1e3) for x in v)))
        print()
        print('3. safetensors file of %.0f MiB, %d tensors, loaded and summed (s; peak memory above the '
              'RSS before the load, MiB)' % (st_size / MiB, args.tensors))
        for name, runs in st_runs.items():
            secs = [r['seconds'] for r in runs]
            grow = [(r['peak'] - r['base']) / MiB for r in runs]
            print('   %-42s %s s, peak +%s MiB   runs: %s' % (
                name, spread(secs, '%.2f'), spread(grow, '%.0f'),
                ' '.join('%.2f s/+%.0f MiB' % (s, g) for s, g in zip(secs, grow))))
        kiv_s = statistics.median(r['seconds'] for r in st_runs['mapped + numpy.frombuffer'])
        boto_s = statistics.median(r['seconds'] for r in st_runs['boto3 get_object + safetensors.numpy.load'])
        print('   speed-up of the mapped load over the boto3 load (median): %.2f  (goal: at least 1.5)'
              % (boto_s / kiv_s))
        print('   the file itself: %.0f MiB' % (st_size / MiB))
        med = statistics.median
        note = 'median of %d' % args.reps
        gib, st_gib = size / float(1 << 30), st_size / float(1 << 30)

        def per(name, work):
            return benchlib.cpu_per(cpu[name], [work] * len(cpu[name]))
        print()
        print('CPU s of each run, client (this process or the load\'s child) + store + front: first 4 KiB per 1000 '
              'calls (open to close), whole object and safetensors per GiB')
        for name, runs in cpu.items():
            work = 1e-3 if name in first else (st_gib if name in st_runs else gib)
            print('   %-42s %s' % (name.strip(), benchlib.cpu_text(runs, [work] * len(runs))))
        rows.emit('mmap', 'first 4 KiB of %d MiB, type 1' % (size >> 20), med(first['type 1']) * 1e3,
                  'boto3 ranged get_object', med(first['boto3 ranged get_object']) * 1e3, 'ms',
                  higher_is_better=False, note=note + '; CPU from open to close',
                  limit=netmodel.limit(4096, 1, 1, 1000, seconds=True),
                  cpu=('1000 calls', per('type 1', 1e-3), per('boto3 ranged get_object', 1e-3)))
        for name in ('type 1', 'type 0', 'type 1, every page of a view touched'):
            rows.emit('mmap', 'whole %d MiB into a buffer, %s' % (size >> 20, name), size / 1e6 / med(whole[name]),
                      'boto3 download_fileobj', size / 1e6 / med(whole['boto3 download_fileobj']), 'MB/s', note=note,
                      limit=netmodel.limit(size, 1, 1, size / 1e6),
                      cpu=('GiB', per(name if name.endswith('touched') else name + ' ', gib),
                           per('boto3 download_fileobj ', gib)))
        rows.emit('mmap', 'safetensors %.0f MiB, %d tensors, load + sum' % (st_size / MiB, args.tensors), kiv_s,
                  'boto3 + safetensors.numpy', boto_s, 's', higher_is_better=False, note=note,
                  limit=netmodel.limit(st_size, 1, 1, seconds=True),
                  cpu=('GiB', per('mapped + numpy.frombuffer', st_gib),
                       per('boto3 get_object + safetensors.numpy.load', st_gib)))


if __name__ == '__main__':
    main()

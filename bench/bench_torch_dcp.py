#!/usr/bin/env python3
"""torch.distributed.checkpoint save and load of a model of about 1 GiB from 2 gloo ranks:
kiv_torch's KivStorageWriter/KivStorageReader beside s3torchconnector's S3StorageWriter/
S3StorageReader (S3ClientConfig(force_path_style=True)), against one local object store front
(the store behind nginx, as in bench_client.py).

Work, per repetition and side, on the same two rank processes and the same server:
  save  dcp.save of the state dict (every weight sharded by rows, each rank holding half),
        timed from a barrier before to a barrier after: the whole job's time;
  load  dcp.load into the same state dict, zeroed first, timed likewise; every local shard is
        then checked against a digest taken before the first save.
Between the save and the load the stored objects are laid out for nginx (untimed), so reads are
answered from disk and both sides are measured on the same reads; writes go through to the
store. The sides alternate their order from one repetition to the next.
  raw PUT  after each repetition, the model's size as plain 16 MiB PUTs from curl processes
        (--ceiling-conns of them, one keep-alive connection each) through the same front: what
        the store takes in from a client that costs next to nothing, without the copy a
        multipart completion costs it; a save near it is bound by the store, not the writer.

Each side runs with its defaults (ours: the module's checkpoint configuration; the peer:
thread_count 1, its default reader) unless the options say otherwise. kiv_connector comes
from PYTHONPATH, the peers from the interpreter's environment. Examples:
  PYTHONPATH=build/mine-py/src:python .venv-bench/bin/python bench/bench_torch_dcp.py --reps 3
  ... bench/bench_torch_dcp.py --only kiv --save-only --kiv-config '{"checkpointConfig": {"uploadBufferSizeMB": 256}}'
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
sys.path.insert(0, HERE)
from bench_kivstore import BUCKET, KEY_ID, SECRET, free_port, signed_headers  # noqa: E402
import benchlib  # noqa: E402
from benchlib import REGION, load, spread  # noqa: E402
import netmodel  # noqa: E402
import rows  # noqa: E402

MiB = 1 << 20
SIDES = ('kiv', 's3torchconnector')
NAMES = {'kiv': 'kiv_torch KivStorageWriter/Reader', 's3torchconnector': 's3torchconnector S3StorageWriter/Reader'}


# -- the rank processes ------------------------------------------------------------------

def digest(t):
    import torch
    flat = t.reshape(-1)
    ints = flat.view(torch.int32) if flat.element_size() == 4 else flat.view(torch.uint8).to(torch.int32)
    # position-weighted, so that swapped or shifted blocks change it too
    weights = torch.arange(1, ints.numel() + 1, dtype=torch.int64) % 1000003
    return int((ints.to(torch.int64) * weights).sum())


def make_state(job, rank, mesh):
    import torch
    from torch.distributed.tensor import DTensor, Shard
    per = job['size_mb'] * MiB // job['tensors'] // 4 // 2  # float32 elements of each rank's half
    cols = 1024
    rows_ = max(1, per // cols)
    state = {}
    for i in range(job['tensors']):
        g = torch.Generator().manual_seed(1000 * i + rank)
        local = torch.randn(rows_, cols, generator=g)
        state['layers.%03d.weight' % i] = DTensor.from_local(local, mesh, [Shard(0)], run_check=False)
    for i in range(8):
        state['norms.%d.bias' % i] = torch.full((cols,), float(i))  # replicated: saved once
    state['step'] = 1000
    return state


def local_tensors(state):
    from torch.distributed.tensor import DTensor
    out = {}
    for k, v in state.items():
        if isinstance(v, DTensor):
            out[k] = v.to_local()
        elif hasattr(v, 'zero_'):
            out[k] = v
    return out


def lay_out(job, side, prefix, copy=True):
    """Copies the side's stored objects to nginx's disk layout (unless not copy); returns the
    client and their keys."""
    import boto3
    from botocore.config import Config
    s3 = boto3.client('s3', endpoint_url=benchlib.url(job['store_port'], by_name=True), region_name=REGION,
                      aws_access_key_id=KEY_ID, aws_secret_access_key=SECRET, verify=benchlib.tls() or None,
                      config=Config(s3={'addressing_style': 'virtual'}, max_pool_connections=8))
    keys = [o['Key'] for p in s3.get_paginator('list_objects_v2').paginate(Bucket=BUCKET, Prefix=prefix)
            for o in p.get('Contents', [])]
    for k in keys if copy else ():
        path = os.path.join(job['www'], k)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        s3.download_file(BUCKET, k, path)
    return s3, keys


def forget(job, s3, keys, prefix):
    for i in range(0, len(keys), 1000):
        s3.delete_objects(Bucket=BUCKET, Delete={'Objects': [{'Key': k} for k in keys[i:i + 1000]]})
    shutil.rmtree(os.path.join(job['www'], prefix), ignore_errors=True)


def storage(job, side, uri, write):
    if side == 'kiv':
        from kiv_torch import StoreInfo
        from kiv_torch.dcp import KivStorageReader, KivStorageWriter
        store_info = StoreInfo(benchlib.url(job['port'], by_name=True), cred_path=job['cred'], config_path=job['config'],
                         config=job['kiv_config'] or None)
        if write:
            return KivStorageWriter(uri, store_info, files_per_rank=job['files_per_rank'])
        return KivStorageReader(uri, store_info)
    from s3torchconnector import S3ClientConfig
    from s3torchconnector._s3client import S3Client
    from s3torchconnector.dcp import S3StorageReader, S3StorageWriter
    from s3torchconnector.dcp.s3_file_system import S3FileSystem
    config = S3ClientConfig(force_path_style=True)
    client = S3Client(REGION, endpoint=benchlib.url(job['port']), s3client_config=config)
    # its writer and reader take no endpoint: their file system gets a client that has one
    if write:
        w = S3StorageWriter(REGION, uri, s3client_config=config, thread_count=job['peer_threads'])
        w.fs = S3FileSystem(REGION, s3_client=client)
        w.path = w.fs.init_path(uri)
        return w
    r = S3StorageReader(REGION, uri, s3client_config=config)
    r.fs = S3FileSystem(REGION, s3_client=client, reader_constructor=r._reader_constructor)
    r.path = r.fs.init_path(uri)
    return r


def put_ceiling(job, total, conns, part=16 * MiB):
    """MB/s of plain PUTs of part bytes, total bytes in all, from conns curl processes at once
    (one keep-alive connection each) through the same front: what the store takes in when the
    client costs next to nothing, with no multipart completion to pay."""
    if shutil.which('curl') is None:
        return None, 'curl is missing (bench/run_all installs it)'
    src = os.path.join(os.path.dirname(job['cred']), 'put-part')
    if not os.path.exists(src):
        with open(src, 'wb') as f:
            f.write(os.urandom(part))
    each = max(1, total // part // conns)
    procs = []
    t = time.perf_counter()
    for c in range(conns):
        cmd = ['curl'] + (['--cacert', benchlib.tls()] if benchlib.tls() else [])
        for i in range(each):
            key = 'dcp-bench/put/%d-%d' % (c, i)
            cmd += (['--next'] if i else []) + ['-s', '-o', '/dev/null', '-w', '%{http_code}\n', '-T', src]
            for name, value in signed_headers('PUT', key, job['port']):
                cmd += ['-H', '%s: %s' % (name, value)]
            cmd.append('%s/%s' % (benchlib.url(job['port']), key))
        procs.append(subprocess.Popen(cmd, stdout=subprocess.PIPE, text=True))
    codes = [code for p in procs for code in p.communicate()[0].split()]
    secs = time.perf_counter() - t
    if codes != ['200'] * (conns * each):
        return None, 'PUT answers: %s' % ' '.join(sorted(set(codes)))
    return conns * each * part / 1e6 / secs, None


def rank_main(args):
    import warnings
    from datetime import timedelta

    import torch
    import torch.distributed as dist
    import torch.distributed.checkpoint as dcp
    from torch.distributed.device_mesh import init_device_mesh
    warnings.simplefilter('ignore')
    with open(args.job) as f:
        job = json.load(f)
    rank = args.rank
    os.environ.update(AWS_ACCESS_KEY_ID=KEY_ID, AWS_SECRET_ACCESS_KEY=SECRET, AWS_REGION=REGION)
    os.environ.pop('AWS_SESSION_TOKEN', None)
    torch.set_num_threads(1)
    dist.init_process_group('gloo', init_method='tcp://127.0.0.1:%d' % job['dist_port'], rank=rank, world_size=2,
                            timeout=timedelta(seconds=1800))
    mesh = init_device_mesh('cpu', (2,))
    state = make_state(job, rank, mesh)
    tensors = local_tensors(state)
    want = {k: digest(t) for k, t in tensors.items()}
    total = sum(t.numel() * t.element_size() for t in tensors.values())
    totals = [None, None]
    dist.all_gather_object(totals, total)
    if rank == 0:
        print(json.dumps({'bytes': sum(totals)}), flush=True)

    # imports are no part of either side's first save
    for side in job['sides']:
        __import__('kiv_torch.dcp' if side == 'kiv' else 's3torchconnector.dcp')

    if rank == 0:  # the servers' CPU is read once, by rank 0
        benchlib.STORE_PID, benchlib.FRONT_PID = job['store_pid'], job['front_pid']
    cpu = {}

    def timed(fn, what):
        """Seconds from a barrier before fn to one after it; the CPU of both ranks and the servers
        over that stretch goes to cpu[what] (rank 0)."""
        dist.barrier()
        t = time.perf_counter()
        mark = benchlib.cpu_now()
        err = None
        try:
            fn()
        except BaseException as e:  # noqa: B902 - a failed side is reported, the run goes on
            err = '%s: %s' % (type(e).__name__, str(e)[:300])
        dist.barrier()
        dt = time.perf_counter() - t
        spent = benchlib.cpu_since(mark)
        both = [None, None]
        dist.all_gather_object(both, spent)
        cpu[what] = (sum(b[0] for b in both),) + tuple(both[0][1:])
        return dt, err

    for rep in range(job['reps']):
        order = job['sides'] if rep % 2 == 0 else job['sides'][::-1]
        for side in order:
            prefix = 'dcp-bench/%s' % side
            # ours names the store in the dialect it speaks; the peer always speaks S3
            scheme = 's3' if side != 'kiv' or benchlib.dialect() == 's3' else 'kiv'
            uri = '%s://%s/%s' % (scheme, BUCKET, prefix)
            save_s, save_err = timed(lambda: dcp.save(state, storage_writer=storage(job, side, uri, True)), 'save')
            s3 = keys = None
            if rank == 0:
                s3, keys = lay_out(job, side, prefix, copy=not job['save_only'])
            load_s = load_err = None
            if not job['save_only']:
                for t in tensors.values():
                    t.zero_()
                dist.barrier()
                load_s, load_err = timed(lambda: dcp.load(state, storage_reader=storage(job, side, uri, False)),
                                         'load')
            ok = all(digest(t) == want[k] for k, t in tensors.items()) and state['step'] == 1000
            oks = [None, None]
            dist.all_gather_object(oks, ok)
            if rank == 0:
                print(json.dumps({'rep': rep, 'side': side, 'save': None if save_err else save_s,
                                  'load': None if load_err or not all(oks) else load_s,
                                  'save_cpu': cpu.get('save'), 'load_cpu': None if job['save_only'] else cpu.get('load'),
                                  'error': save_err or load_err or (None if all(oks) else 'loaded data differs')}),
                      flush=True)
                forget(job, s3, keys, prefix)
            if not all(oks):
                # the next save starts from the original values
                for k, t in tensors.items():
                    if k.startswith('layers.'):
                        t.copy_(torch.randn(t.shape, generator=torch.Generator().manual_seed(
                            1000 * int(k.split('.')[1]) + rank)))
                    else:
                        t.fill_(float(k.split('.')[1]))
            dist.barrier()
        if job['ceiling_conns']:
            if rank == 0:
                mark = benchlib.cpu_now()
                rate, err = put_ceiling(job, sum(totals), job['ceiling_conns'])
                print(json.dumps({'rep': rep, 'ceiling': rate, 'error': err, 'cpu': benchlib.cpu_since(mark)}),
                      flush=True)
                s3, keys = lay_out(job, 'ceiling', 'dcp-bench/put/', copy=False)
                forget(job, s3, keys, 'dcp-bench/put/')
            dist.barrier()
    dist.destroy_process_group()


# -- the driver --------------------------------------------------------------------------

def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument('--reps', type=int, default=3, help='repetitions of every measurement (all are printed)')
    ap.add_argument('--size-mb', type=int, default=1024, help='model size (float32 weights, sharded in 2)')
    ap.add_argument('--tensors', type=int, default=32, help='weight tensors in the model')
    ap.add_argument('--only', default=','.join(SIDES), help='comma-separated sides: kiv,s3torchconnector')
    ap.add_argument('--files-per-rank', type=int, default=1, help="our writer's shard objects per rank")
    ap.add_argument('--peer-threads', type=int, default=1, help="the peer writer's thread_count")
    ap.add_argument('--kiv-config', default='{}', help='JSON keys laid over our configuration, e.g. '
                    '\'{"checkpointConfig": {"uploadConcurrency": 16}}\'')
    ap.add_argument('--ceiling-conns', type=int, default=16,
                    help='connections of the raw PUT measured after each repetition (0: none)')
    ap.add_argument('--save-only', action='store_true', help='no loads (for trying writer settings)')
    ap.add_argument('--rank', type=int, help=argparse.SUPPRESS)
    ap.add_argument('--job', help=argparse.SUPPRESS)
    benchlib.add_tls_option(ap)
    benchlib.add_dialect_option(ap)
    args = ap.parse_args()
    benchlib.use_tls(args.tls)
    benchlib.use_dialect(args.dialect)
    if args.rank is not None:
        return rank_main(args)
    benchlib.under_vhosts()
    sides = [s for s in args.only.split(',') if s]
    bad = [s for s in sides if s not in SIDES]
    if bad:
        raise SystemExit('unknown side: %s' % ', '.join(bad))
    load0 = load()
    ranks = []
    # the ranks are killed before the store stops
    with benchlib.store_and_front('bench-dcp-', head_query=True) as (tmp, info, port, www), benchlib.killed_at_end(ranks):
        cred = benchlib.write_cred(tmp)
        config = benchlib.write_config(os.path.join(tmp, 'config.json'), os.path.join(tmp, 'log'), audit=False,
                                       datasetConfig={'timeoutMs': 60000})
        job = {'reps': args.reps, 'size_mb': args.size_mb, 'tensors': args.tensors, 'sides': sides,
               'files_per_rank': args.files_per_rank, 'peer_threads': args.peer_threads, 'port': port,
               'store_port': info['https_port' if benchlib.tls() else 'http_port'], 'www': www, 'cred': cred, 'config': config,
               'dist_port': free_port(), 'kiv_config': json.loads(args.kiv_config),
               'ceiling_conns': args.ceiling_conns, 'save_only': args.save_only,
               'store_pid': benchlib.STORE_PID, 'front_pid': benchlib.FRONT_PID}
        job_file = os.path.join(tmp, 'job.json')
        with open(job_file, 'w') as f:
            json.dump(job, f)
        cmd = [sys.executable, os.path.abspath(__file__), '--job', job_file, '--rank']
        ranks.append(subprocess.Popen(cmd + ['1'], stdout=subprocess.DEVNULL))  # the list killed_at_end holds
        ranks.insert(0, subprocess.Popen(cmd + ['0'], stdout=subprocess.PIPE, text=True))
        results = {s: {'save': [], 'load': [], 'errors': [], 'save_cpu': [], 'load_cpu': []} for s in sides}
        ceiling, ceiling_errors, ceiling_cpu = [], [], []
        nbytes = None
        for line in ranks[0].stdout:
            if not line.startswith('{'):
                continue
            r = json.loads(line)
            if 'bytes' in r:
                nbytes = r['bytes']
                print('model: %.0f MiB in %d sharded tensors and 8 replicated ones, 2 ranks; store front on port %d'
                      % (nbytes / MiB, args.tensors, port), flush=True)
                continue
            if 'ceiling' in r:
                if r['ceiling']:
                    ceiling.append(r['ceiling'])
                    ceiling_cpu.append(r['cpu'])
                else:
                    ceiling_errors.append(r['error'])
                print('repetition %d, raw PUT with %d connections: %s' % (
                    r['rep'] + 1, args.ceiling_conns, '%.0f MB/s' % r['ceiling'] if r['ceiling'] else r['error']),
                    flush=True)
                continue
            res = results[r['side']]
            for what in ('save', 'load'):
                if r[what] is not None:
                    res[what].append(r[what])
                    res[what + '_cpu'].append(r[what + '_cpu'])
            if r['error']:
                res['errors'].append(r['error'])
            print('repetition %d, %s: save %s, load %s%s' % (
                r['rep'] + 1, r['side'], '%.2f s (%.0f MB/s)' % (r['save'], nbytes / 1e6 / r['save']) if r['save']
                else 'failed', '%.2f s (%.0f MB/s)' % (r['load'], nbytes / 1e6 / r['load']) if r['load']
                else 'skipped' if args.save_only else 'failed', '  (%s)' % r['error'] if r['error'] else ''),
                flush=True)
        codes = [p.wait() for p in ranks]
        if any(codes):
            print('rank exit codes: %s' % codes)

        print()
        print('load average before: %s, after: %s; %d repetitions; figures: median [min .. max] MB/s, every run '
              'listed' % (load0, load(), args.reps))
        print('ours: %d shard object(s) per rank, configuration %s over the module defaults; peer: thread_count %d, '
              'default reader' % (args.files_per_rank, args.kiv_config, args.peer_threads))
        med = {}
        for what in ('save', 'load') if not args.save_only else ('save',):
            print()
            print('%s of %.0f MiB from 2 ranks' % (what, (nbytes or 0) / MiB))
            for s in sides:
                secs = results[s][what]
                if not secs:
                    print('   %-42s failed' % NAMES[s])
                    continue
                rates = [nbytes / 1e6 / x for x in secs]
                med[(s, what)] = statistics.median(rates)
                print('   %-42s %s   runs: %s' % (NAMES[s], spread(rates, '%.0f'),
                                                   ' '.join('%.2f s' % x for x in secs)))
            if what == 'save' and ceiling:
                # the bound of any writer here: the same bytes as plain PUTs from a client that costs nothing
                print('   %-42s %s   (%d connections, %d MiB PUTs, no completion)' % (
                    'the store\'s raw PUT ceiling', spread(ceiling, '%.0f'), args.ceiling_conns, 16))
                for s in sides:
                    if (s, what) in med:
                        print('   %s at %.0f%% of the ceiling (medians)'
                              % (s, 100 * med[(s, what)] / statistics.median(ceiling)))
            if ('kiv', what) in med and ('s3torchconnector', what) in med:
                print('   ratio ours / s3torchconnector (median): %.2f  (goal: at least 2)'
                      % (med[('kiv', what)] / med[('s3torchconnector', what)]))
        for s in sides:
            for e in results[s]['errors']:
                print('%s: %s' % (s, e))
        for e in ceiling_errors:
            print('raw PUT: %s' % e)
        if args.save_only:
            return
        note = 'median of %d, 2 gloo ranks' % args.reps
        # the modelled network: the bytes, and round trips one after another: a save creates, writes
        # and completes its uploads and then writes the metadata; a load reads the metadata first
        limits = {'save': netmodel.limit(nbytes or 0, 0, 1, (nbytes or 0) / 1e6, serial=4),
                  'load': netmodel.limit(nbytes or 0, 0, 1, (nbytes or 0) / 1e6, serial=2)}
        gib = (nbytes or 0) / float(1 << 30)
        cpu = {(s, what): benchlib.cpu_per(results[s][what + '_cpu'], [gib] * len(results[s][what + '_cpu']))
               for s in sides for what in ('save', 'load')}
        ceiling_gib = [sum(totals_of(args, nbytes)) / float(1 << 30)] * len(ceiling_cpu)
        cpu[('ceiling', 'raw PUT')] = benchlib.cpu_per(ceiling_cpu, ceiling_gib)
        print()
        print('CPU s per GiB, median of the runs: client (both ranks, their threads and children) + store + front')
        for (s, what), c in sorted(cpu.items(), key=lambda kv: str(kv[0])):
            if c:
                print('   %-16s %-44s %s' % (what if s == 'ceiling' else s + ' ' + what,
                                             'the raw PUT ceiling (curl)' if s == 'ceiling' else NAMES[s],
                                             benchlib.cpu_text([c])))
        for what in ('save', 'load'):
            case = 'DCP %s %.0f MiB, 2 ranks' % (what, (nbytes or 0) / MiB)
            rows.emit('torch_dcp', case, med.get(('kiv', what)), 's3torchconnector',
                      med.get(('s3torchconnector', what)), 'MB/s', note=note, limit=limits[what],
                      cpu=('GiB', cpu.get(('kiv', what)), cpu.get(('s3torchconnector', what))))
        if ceiling and 'kiv' in sides:
            # the store's bound beside the save: ours / ceiling below 1 is the share of it we reach
            rows.emit('torch_dcp', 'DCP save %.0f MiB, 2 ranks, beside the raw PUT ceiling' % ((nbytes or 0) / MiB),
                      med.get(('kiv', 'save')), 'raw PUT, %d curl connections' % args.ceiling_conns,
                      statistics.median(ceiling), 'MB/s', note='median of %d' % args.reps, limit=limits['save'],
                      cpu=('GiB', cpu.get(('kiv', 'save')), cpu[('ceiling', 'raw PUT')]))
        goals(sides, med, cpu, ceiling, limits, nbytes)


def totals_of(args, nbytes):
    """The bytes the raw PUT ceiling stores in one run (whole 16 MiB PUTs, as put_ceiling makes)."""
    part = 16 * MiB
    each = max(1, (nbytes or 0) // part // args.ceiling_conns)
    return [args.ceiling_conns * each * part]


def goals(sides, med, cpu, ceiling, limits, nbytes):
    """The goals of a save and a load of the model, and the goals on the rates that the store's PUT
    and the modelled link bound, as rows."""
    if 'kiv' not in sides or 's3torchconnector' not in sides:
        return
    size = '%.0f MiB' % ((nbytes or 0) / MiB)
    peer_save, peer_load = med.get(('s3torchconnector', 'save')), med.get(('s3torchconnector', 'load'))
    ours_save, ours_load = med.get(('kiv', 'save')), med.get(('kiv', 'load'))
    for what in ('save', 'load'):
        benchlib.goal_row('torch_dcp', 'DCP %s %s, client CPU per GiB, ours / s3torchconnector' % (what, size),
                          benchlib.cpu_ratio(cpu.get(('kiv', what)), cpu.get(('s3torchconnector', what))), 0.5)
    top = statistics.median(ceiling) if ceiling else None
    benchlib.goal_row('torch_dcp', 'DCP save %s, ours / the raw PUT ceiling of the same run' % size,
                      ours_save / top if ours_save and top else None, 0.9, at_most=False)
    link = limits['load']
    benchlib.goal_row('torch_dcp', 'DCP load %s, ours / the link\'s limit' % size,
                      ours_load / link[0] if ours_load and link else None, 0.9, at_most=False,
                      note='' if link else 'no modelled link (loopback)')
    benchlib.bounded_goal_row('torch_dcp', 'DCP save %s, ours / s3torchconnector' % size,
                              ours_save / peer_save if ours_save and peer_save else None, 2,
                              top / peer_save if top and peer_save else None, 'the store\'s raw PUT ceiling')
    if link:
        bound, bound_what = link[0], 'the modelled link'
    else:
        # our load's CPU per GiB (the ranks, the store, the front) on this machine's cores
        rate = benchlib.machine_rate(cpu.get(('kiv', 'load')))
        bound, bound_what = (rate * (1 << 30) / 1e6 if rate else None), 'the CPU of our load on these cores'
    benchlib.bounded_goal_row('torch_dcp', 'DCP load %s, ours / s3torchconnector' % size,
                              ours_load / peer_load if ours_load and peer_load else None, 3,
                              bound / peer_load if bound and peer_load else None, bound_what)


if __name__ == '__main__':
    main()

"""The main job: a small image classifier trained on the CPU from tar shards in the repo's local
object store, with a checkpoint written in the background, a stop, and an exact resume.

  1. fill: generates an image-like data set (32x32 RGB images of 10 classes, each image its
     class's pattern plus noise) as files, one directory per sample ("s.img" raw bytes,
     "s.cls" the label), and packs each shard's directory into a tar object and its index in
     the store with gen_tar_archive;
  2. reference run: trains for --steps steps with a DataLoader of --workers worker processes
     over the tar-shard dataset (reshuffled every epoch, fixed seed), noting every sample;
  3. interrupted run: trains from the same start; at --checkpoint-step it starts writing a
     checkpoint (model, optimizer, step, loader position) in the background and trains on while
     the checkpoint uploads; --stop-after steps later it stops, as a preempted job would;
  4. resumed run: loads the checkpoint, restores model, optimizer and the loader's position in
     the middle of its epoch, and trains to --steps;
  5. checks that the resumed run saw exactly the samples, batch by batch, that the reference
     run saw from the checkpoint step on, and ended with the same weights; prints throughput.

Run it through tools/demo.sh, which installs what it needs and maps the store's virtual-host
names to loopback (tools/vhost-run).
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import warnings
from pathlib import Path

import numpy as np
import torch
from torch import nn
from torch.utils.data import DataLoader

from kiv_torch import ShardedIterableDataset, StoreInfo, TarShards, checkpoint

try:
    from tqdm import tqdm
except ImportError:  # a plain line per bar instead
    class tqdm:  # type: ignore[no-redef]
        def __init__(self, total=None, desc='', unit='it', **_):
            self.total, self.desc, self.unit, self.n, self.t0 = total, desc, unit, 0, time.monotonic()

        def update(self, n=1):
            self.n += n

        def set_postfix_str(self, s):
            pass

        def __enter__(self):
            return self

        def __exit__(self, *exc):
            self.close()

        def close(self):
            dt = time.monotonic() - self.t0
            print('%s: %d %s in %.1f s' % (self.desc, self.n, self.unit, dt), file=sys.stderr, flush=True)

REPO = Path(__file__).resolve().parents[1]
ENDPOINT_HOST = 'kiv-local.kivstore.test'
BUCKET = 'kiv-demo'
KEY_ID, SECRET = 'demoaccesskey', 'demosecret0123456789'
SIDE, CLASSES = 32, 10


def start_store(workdir):
    ready = workdir / 'ready.json'
    cmd = [sys.executable, '-m', 'kivstore', '--data-dir', str(workdir / 'data'), '--ready-file', str(ready),
           '--access-key', '%s:%s' % (KEY_ID, SECRET), '--http-port', '0', '--https-port', '0',
           '--control-port', '0', '--bucket', BUCKET]
    env = dict(os.environ, PYTHONPATH=str(REPO / 'tools'))
    log = open(workdir / 'kivstore.log', 'wb')
    proc = subprocess.Popen(cmd, env=env, stdout=log, stderr=log)
    deadline = time.monotonic() + 30
    while not ready.exists():
        if proc.poll() is not None or time.monotonic() > deadline:
            proc.kill()
            sys.exit('the local object store did not start; see %s' % (workdir / 'kivstore.log'))
        time.sleep(0.05)
    info = json.loads(ready.read_text())
    return proc, 'http://%s:%d' % (ENDPOINT_HOST, info['http_port'])


# -- data ---------------------------------------------------------------------------------

def fill(store_info, workdir, samples, shards):
    """Generates the samples as files and packs each shard into the store; returns the tar
    keys and the bytes stored."""
    rng = np.random.default_rng(0)
    patterns = rng.integers(0, 256, (CLASSES, 3, SIDE, SIDE)).astype(np.float32)
    # many small files made and deleted at once: in memory where the machine offers it
    shm = '/dev/shm' if os.path.isdir('/dev/shm') and os.access('/dev/shm', os.W_OK) else None
    src = Path(tempfile.mkdtemp(prefix='kiv-demo-samples-', dir=shm or str(workdir)))
    per = -(-samples // shards)
    nbytes = 0
    with tqdm(total=samples, desc='fill: generate samples', unit='sample') as bar:
        for i in range(samples):
            label = int(rng.integers(CLASSES))
            img = np.clip(0.55 * patterns[label] + 0.45 * rng.integers(0, 256, patterns[label].shape), 0, 255)
            d = src / ('shard-%02d' % (i // per)) / ('%06d' % i)
            d.mkdir(parents=True)
            (d / 's.img').write_bytes(img.astype(np.uint8).tobytes())
            (d / 's.cls').write_bytes(b'%d' % label)
            nbytes += SIDE * SIDE * 3 + 1
            bar.update()
    ds = store_info.open()
    keys = []
    with tqdm(total=shards, desc='fill: pack tar shards into the store', unit='shard') as bar:
        for s in range(shards):
            key = 'train/shard-%02d.tar' % s
            ds.gen_tar_archive('kiv://%s/%s' % (BUCKET, key), 'kiv://%s/train/shard-%02d.idx' % (BUCKET, s),
                               str(src / ('shard-%02d' % s)))
            keys.append(key)
            shutil.rmtree(src / ('shard-%02d' % s))
            bar.update()
    shutil.rmtree(src)
    return keys, nbytes


def decode(sample):
    """A tar sample dict -> (image tensor, label, sample key)."""
    img = torch.frombuffer(bytearray(sample['img']), dtype=torch.uint8).reshape(3, SIDE, SIDE)
    return img.float().div_(255), int(sample['cls']), sample['__key__'].rsplit('/', 2)[-2]


# -- training -----------------------------------------------------------------------------

def make_model():
    torch.manual_seed(0)
    return nn.Sequential(
        nn.Conv2d(3, 16, 3, padding=1), nn.ReLU(), nn.MaxPool2d(2),
        nn.Conv2d(16, 32, 3, padding=1), nn.ReLU(), nn.MaxPool2d(2),
        nn.Flatten(), nn.Linear(32 * 8 * 8, 256), nn.ReLU(), nn.Linear(256, CLASSES))


class Run:
    """One training run; `seen` holds the sample keys of every step, in order."""

    def __init__(self, name, shards, args):
        self.name, self.args = name, args
        self.data = ShardedIterableDataset(shards, shuffle=True, seed=args.seed, shuffle_window=256,
                                           batch_size=args.batch)
        self.model = make_model()
        self.opt = torch.optim.AdamW(self.model.parameters(), lr=2e-3)
        self.step = 0
        self.epoch = 0
        self.in_epoch = 0  # samples taken from the loader in this epoch
        self.seen = {}
        self.samples = 0
        self.seconds = 0.0
        self.correct = []

    def state(self):
        return {'model': self.model.state_dict(), 'optimizer': self.opt.state_dict(), 'step': self.step,
                'epoch': self.epoch, 'loader': self.data.state_dict(samples_seen=self.in_epoch)}

    def restore(self, state):
        self.model.load_state_dict(state['model'])
        self.opt.load_state_dict(state['optimizer'])
        self.step, self.epoch = state['step'], state['epoch']
        self.data.load_state_dict(state['loader'])
        self.in_epoch = state['loader']['consumed']

    def train(self, until, stop=None):
        """Trains up to step `until`, or until stop(run), asked after every step, says so."""
        loss_fn = nn.CrossEntropyLoss()
        stopped = False
        with tqdm(total=until - self.step, desc=self.name, unit='step') as bar:
            while self.step < until and not stopped:
                self.data.set_epoch(self.epoch)
                loader = DataLoader(self.data, batch_size=self.args.batch, num_workers=self.args.workers)
                t0 = time.monotonic()
                for images, labels, keys in loader:
                    out = self.model(images)
                    loss = loss_fn(out, labels)
                    self.opt.zero_grad()
                    loss.backward()
                    self.opt.step()
                    self.seen[self.step] = list(keys)
                    self.correct.append(float((out.argmax(1) == labels).float().mean()))
                    self.step += 1
                    self.in_epoch += len(keys)
                    self.samples += len(keys)
                    bar.update()
                    bar.set_postfix_str('epoch %d, loss %.3f' % (self.epoch, loss.item()))
                    stopped = stop is not None and stop(self)
                    if self.step >= until or stopped:
                        break
                else:
                    self.epoch += 1
                    self.in_epoch = 0
                self.seconds += time.monotonic() - t0
                del loader  # its workers end here

    def accuracy(self, last=50):
        tail = self.correct[-last:]
        return sum(tail) / max(len(tail), 1)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    ap.add_argument('--samples', type=int, default=6400, help='samples in the data set')
    ap.add_argument('--shards', type=int, default=8, help='tar shards')
    ap.add_argument('--batch', type=int, default=64)
    ap.add_argument('--workers', type=int, default=4, help='DataLoader worker processes')
    ap.add_argument('--steps', type=int, default=300, help='training steps of a whole run')
    ap.add_argument('--checkpoint-step', type=int, default=150, help='step after which the checkpoint is taken')
    ap.add_argument('--stop-after', type=int, default=20, help='steps trained after it before the stop')
    ap.add_argument('--seed', type=int, default=1)
    args = ap.parse_args()
    if not 0 < args.checkpoint_step < args.steps:
        sys.exit('--checkpoint-step must lie inside the run')
    torch.use_deterministic_algorithms(True)
    # four workers on a two-core machine are the point here, not a mistake
    warnings.filterwarnings('ignore', message='This DataLoader will create')
    # the loader's workers are processes of their own; more compute threads here only contend with them
    torch.set_num_threads(1)

    workdir = Path(tempfile.mkdtemp(prefix='kiv-demo-'))
    (workdir / 'credentials.json').write_text(json.dumps({'AccessKeyId': KEY_ID, 'AccessKeySecret': SECRET}))
    (workdir / 'config.json').write_text(json.dumps({
        'logLevel': 1, 'logPath': str(workdir / 'log') + '/', 'auditPath': '',
        # checkpoints of a few MiB: a small upload ring
        'checkpointConfig': {'uploadBufferSizeMB': 64, 'uploadIoSizeMB': 4, 'writeIoSizeMB': 4},
    }))
    store, endpoint = start_store(workdir)
    print('local object store at %s, data in %s' % (endpoint, workdir / 'data'), flush=True)
    failed = []
    try:
        store_info = StoreInfo(endpoint, cred_path=str(workdir / 'credentials.json'),
                         config_path=str(workdir / 'config.json'))
        t0 = time.monotonic()
        keys, nbytes = fill(store_info, workdir, args.samples, args.shards)
        fill_s = time.monotonic() - t0
        t0 = time.monotonic()
        shards = TarShards(store_info, BUCKET, keys, transform=decode)
        walk_s = time.monotonic() - t0
        # later jobs over these shards (the resumed run below) read the layouts instead of
        # walking the shards
        shards.save_layouts()
        print('data: %d samples in %d tar shards (%.1f MiB), made and stored in %.1f s; layout walked in %.2f s'
              % (len(shards), len(keys), nbytes / 2**20, fill_s, walk_s), flush=True)
        if len(shards) != args.samples:
            failed.append('the shards hold %d samples, not %d' % (len(shards), args.samples))

        reference = Run('reference run (uninterrupted)', shards, args)
        reference.train(args.steps)

        uri = 'kiv://%s/checkpoints/step-%d.pt' % (BUCKET, args.checkpoint_step)
        first = Run('interrupted run', shards, args)
        pending = {}

        def checkpoint_then_stop(run):
            if run.step == args.checkpoint_step:
                pending['t0'] = time.monotonic()
                pending['future'] = checkpoint.save_async(run.state(), uri, store=store_info)
                pending['snapshot_s'] = time.monotonic() - pending['t0']
                pending['steps_before'] = run.step
            return run.step >= args.checkpoint_step + args.stop_after

        first.train(args.steps, stop=checkpoint_then_stop)
        with tqdm(total=1, desc='checkpoint: waiting for the background upload', unit='checkpoint') as bar:
            ck_bytes = pending['future'].result()
            bar.update()
        upload_s = time.monotonic() - pending['t0']
        print('stopped at step %d; the checkpoint of step %d (%.1f MiB) uploaded in the background in %.2f s '
              '(%.3f s of it on the training thread, to copy the state)'
              % (first.step, args.checkpoint_step, ck_bytes / 2**20, upload_s, pending['snapshot_s']), flush=True)
        del first

        t0 = time.monotonic()
        state = checkpoint.load(uri, store=store_info)
        load_s = time.monotonic() - t0
        t0 = time.monotonic()
        # as a restarted job would: the dataset made anew, from the saved layouts
        again = TarShards(store_info, BUCKET, keys, transform=decode)
        layout_s = time.monotonic() - t0
        if [again.sample_info(i) for i in range(len(again))] != [shards.sample_info(i) for i in range(len(shards))]:
            failed.append('the saved layouts describe other samples than the walk found')
        resumed = Run('resumed run', again, args)
        resumed.restore(state)
        print('resumed at step %d, epoch %d, %d samples into the epoch (checkpoint loaded in %.2f s, saved '
              'layouts read in %.2f s)' % (resumed.step, resumed.epoch, resumed.in_epoch, load_s, layout_s), flush=True)
        resumed.train(args.steps)

        want = {s: reference.seen[s] for s in range(args.checkpoint_step, args.steps)}
        got = dict(resumed.seen)
        if got != want:
            bad = [s for s in sorted(set(want) | set(got)) if want.get(s) != got.get(s)]
            failed.append('the resumed run saw other samples than the reference run at %d steps, first at step %s'
                          % (len(bad), bad[0]))
        same = all(torch.equal(a, b) for a, b in zip(reference.model.state_dict().values(),
                                                      resumed.model.state_dict().values()))
        if not same:
            failed.append('the resumed run ended with other weights than the reference run')

        print()
        print('summary')
        print('  fill          %d samples, %d shards, %.1f MiB in %.1f s (%.0f samples/s)'
              % (args.samples, len(keys), nbytes / 2**20, fill_s, args.samples / fill_s))
        for run in (reference, resumed):
            print('  %-13s %d steps, %d samples in %.1f s: %.0f samples/s, %.1f steps/s; accuracy of the last '
                  '50 batches %.2f' % (run.name.split(' ')[0], len(run.seen), run.samples, run.seconds,
                                       run.samples / run.seconds, len(run.seen) / run.seconds, run.accuracy()))
        print('  checkpoint    %.1f MiB: background upload %.2f s (%.1f MiB/s), load %.2f s (%.1f MiB/s)'
              % (ck_bytes / 2**20, upload_s, ck_bytes / 2**20 / upload_s, load_s, ck_bytes / 2**20 / load_s))
        print('  resume        steps %d..%d: %d batches, %d samples, each equal to the reference run\'s: %s; '
              'final weights equal: %s' % (args.checkpoint_step, args.steps - 1, len(want),
                                           sum(len(v) for v in want.values()), got == want, same))
        if failed:
            for f in failed:
                print('FAILED: ' + f)
            sys.exit(1)
        print('ok (logs in %s)' % (workdir / 'log'))
    finally:
        store.terminate()
        store.wait(10)


if __name__ == '__main__':
    main()

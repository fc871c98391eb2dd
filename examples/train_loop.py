"""The main job: a small convolutional network learns to read handwritten digits on the CPU,
fed from tar shards in the repo's local object store, with a checkpoint written in the
background, a stop, an exact resume, and a score on digits it never trained on.

  1. fill: takes the 1,797 handwritten digits (8x8 grey) that scikit-learn ships inside its
     package, holds a fifth of them out for validation, and makes 32x32 grey images of them:
     each digit upscaled to 24x24, placed at a random shift and overlaid with random noise
     (seeded). The training set is --samples such images of the remaining digits (several
     per digit); the validation set one image of each held-out digit. Each image is a
     directory ("s.img" its raw pixels, "s.cls" its label); each shard's directories become
     a tar object with its index in the store (gen_tar_archive): train/shard-NN.tar and
     val/shard-NN.tar;
  2. loader alone: reads one epoch through the training DataLoader without training, to show
     what the loader delivers on its own;
  3. reference run: trains for --steps steps with a DataLoader of --workers worker processes
     over the tar-shard dataset (reshuffled every epoch, fixed seed), noting every sample,
     the loss of every step, and the accuracy on the validation shards after every epoch;
  4. interrupted run: trains from the same start; at --checkpoint-step it starts writing a
     checkpoint (model, optimizer, step, loader position) in the background and trains on while
     the checkpoint uploads; --stop-after steps later it stops, as a preempted job would;
  5. resumed run: loads the checkpoint, restores model, optimizer and the loader's position in
     the middle of its epoch, and trains to --steps;
  6. checks that the resumed run saw exactly the samples, batch by batch, that the reference
     run saw from the checkpoint step on, and ended with the same weights; prints a summary:
     the loader's and the training step's samples/s, the time the model waited for data,
     the checkpoint's upload and load, and the validation accuracy after both runs. With
     --plot it also writes the loss and the validation accuracy per epoch as a PNG beside
     the logs.

Run it through tools/demo.sh, which installs what it needs and maps the store's virtual-host
names to loopback (tools/vhost-run). With --endpoint-dialect s3 the same job speaks S3 to the
store (path-style addressing on its loopback address, AWS4 signatures, s3:// URIs).
"""

import argparse
import json
import math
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
from torch.nn import functional as F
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
GLYPH = 24                   # a digit's side in the image; the rest of the image is room to shift it
NOISE = 32.0                 # standard deviation of the pixel noise (pixels are 0..255)
MEAN, STD = 0.20, 0.28       # of the training pixels (0..1): the network learns faster from standardized input
HOLD_OUT = 0.2               # the share of the digits kept for validation
VAL_BATCH = 256


def start_store(workdir, dialect):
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
    return proc, 'http://%s:%d' % ('127.0.0.1' if dialect == 's3' else ENDPOINT_HOST, info['http_port'])


# -- data ---------------------------------------------------------------------------------

def load_digits():
    """The handwritten digits, upscaled to GLYPH x GLYPH (0..255), split into training and
    held-out digits: ((glyphs, labels), (glyphs, labels))."""
    try:
        from sklearn.datasets import load_digits as sk_load_digits
    except ImportError:
        sys.exit('the main job needs scikit-learn (the digits it learns ship with it): '
                 'pip install -r examples/requirements.txt')
    digits = sk_load_digits()  # a file inside the package: nothing is downloaded
    small = torch.from_numpy(digits.images).float().mul_(255 / 16).unsqueeze(1)
    glyphs = F.interpolate(small, size=(GLYPH, GLYPH), mode='bilinear', align_corners=False).squeeze(1).numpy()
    labels = digits.target.astype(np.int64)
    order = np.random.default_rng(0).permutation(len(labels))
    held = int(round(len(labels) * HOLD_OUT))
    train, val = order[held:], order[:held]
    return (glyphs[train], labels[train]), (glyphs[val], labels[val])


def place(glyph, rng):
    """One image of a digit: at a random shift, with random noise."""
    img = np.zeros((SIDE, SIDE), np.float32)
    dy, dx = rng.integers(0, SIDE - GLYPH + 1, 2)
    img[dy:dy + GLYPH, dx:dx + GLYPH] = glyph
    img += rng.normal(0, NOISE, img.shape).astype(np.float32)
    return np.clip(img, 0, 255).astype(np.uint8)


def pack(store_info, workdir, prefix, glyphs, labels, rng, shards):
    """Makes an image of each (glyph, label) as sample files and packs them into `shards` tar
    shards under `prefix`; returns the tar keys and the bytes of the samples."""
    # many small files made and deleted at once: in memory where the machine offers it
    shm = '/dev/shm' if os.path.isdir('/dev/shm') and os.access('/dev/shm', os.W_OK) else None
    src = Path(tempfile.mkdtemp(prefix='kiv-demo-samples-', dir=shm or str(workdir)))
    n = len(labels)
    per = -(-n // shards)
    nbytes = 0
    with tqdm(total=n, desc='fill: make %s images' % prefix, unit='sample') as bar:
        for i in range(n):
            d = src / ('shard-%02d' % (i // per)) / ('%06d' % i)
            d.mkdir(parents=True)
            (d / 's.img').write_bytes(place(glyphs[i], rng).tobytes())
            (d / 's.cls').write_bytes(b'%d' % labels[i])
            nbytes += SIDE * SIDE + 1
            bar.update()
    ds = store_info.open()
    keys = []
    used = -(-n // per)
    with tqdm(total=used, desc='fill: pack %s tar shards into the store' % prefix, unit='shard') as bar:
        for s in range(used):
            key = '%s/shard-%02d.tar' % (prefix, s)
            ds.gen_tar_archive('kiv://%s/%s' % (BUCKET, key), 'kiv://%s/%s/shard-%02d.idx' % (BUCKET, prefix, s),
                               str(src / ('shard-%02d' % s)))
            keys.append(key)
            shutil.rmtree(src / ('shard-%02d' % s))
            bar.update()
    shutil.rmtree(src)
    return keys, nbytes


def fill(store_info, workdir, samples, shards, val_shards):
    """Makes the training and validation images and packs them into the store; returns
    (training tar keys, validation tar keys, digits trained on, digits held out, bytes)."""
    (train_glyphs, train_labels), (val_glyphs, val_labels) = load_digits()
    rng = np.random.default_rng(1)
    # every training digit about equally often, in a random order
    rounds = -(-samples // len(train_labels))
    pick = np.concatenate([rng.permutation(len(train_labels)) for _ in range(rounds)])[:samples]
    train_keys, train_bytes = pack(store_info, workdir, 'train', train_glyphs[pick], train_labels[pick], rng, shards)
    val_keys, val_bytes = pack(store_info, workdir, 'val', val_glyphs, val_labels, np.random.default_rng(2),
                               val_shards)
    return train_keys, val_keys, len(train_labels), len(val_labels), train_bytes + val_bytes


def decode(sample):
    """A tar sample dict -> (image tensor, label, sample key)."""
    img = torch.frombuffer(bytearray(sample['img']), dtype=torch.uint8).reshape(1, SIDE, SIDE)
    return img.float().div_(255).sub_(MEAN).div_(STD), int(sample['cls']), sample['__key__'].rsplit('/', 2)[-2]


# -- training -----------------------------------------------------------------------------

def make_model():
    torch.manual_seed(0)
    return nn.Sequential(
        nn.Conv2d(1, 16, 3, padding=1), nn.ReLU(), nn.MaxPool2d(2),
        nn.Conv2d(16, 32, 3, padding=1), nn.ReLU(), nn.MaxPool2d(2),
        nn.Flatten(), nn.Linear(32 * 8 * 8, 128), nn.ReLU(), nn.Linear(128, CLASSES))


def make_loader(dataset, args):
    return DataLoader(dataset, batch_size=args.batch, num_workers=args.workers)


def read_pass(shards, args):
    """Reads one epoch through a loader like the runs', without training: (samples, seconds)."""
    data = ShardedIterableDataset(shards, shuffle=True, seed=args.seed, batch_size=args.batch)
    n = 0
    t0 = time.monotonic()
    with tqdm(total=len(data), desc='loader alone: one epoch, no training', unit='sample') as bar:
        for _, labels, _ in make_loader(data, args):
            n += len(labels)
            bar.update(len(labels))
    return n, time.monotonic() - t0


class Run:
    """One training run; `seen` holds the sample keys of every step, in order; `losses` the
    (epoch position, loss, epoch) of every step; `curve` the (epoch position, validation accuracy)
    of every evaluation."""

    def __init__(self, name, shards, val, args, evaluate=True):
        self.name, self.args, self.val, self.evaluate = name, args, val, evaluate
        self.data = ShardedIterableDataset(shards, shuffle=True, seed=args.seed,
                                           batch_size=args.batch)
        self.model = make_model()
        self.opt = torch.optim.AdamW(self.model.parameters(), lr=2e-3)
        self.step = 0
        self.epoch = 0
        self.in_epoch = 0  # samples taken from the loader in this epoch
        self.seen = {}
        self.losses = {}
        self.curve = []
        self.samples = 0
        self.seconds = 0.0       # wall time of the training loops
        self.wait_s = 0.0        # of it, waiting for the loader's next batch
        self.step_s = 0.0        # of it, forward, backward and optimizer step

    def position(self):
        """Where the run is, in epochs."""
        return self.epoch + self.in_epoch / len(self.data.source)

    def state(self):
        return {'model': self.model.state_dict(), 'optimizer': self.opt.state_dict(), 'step': self.step,
                'epoch': self.epoch, 'loader': self.data.state_dict(samples_seen=self.in_epoch)}

    def restore(self, state):
        self.model.load_state_dict(state['model'])
        self.opt.load_state_dict(state['optimizer'])
        self.step, self.epoch = state['step'], state['epoch']
        self.data.load_state_dict(state['loader'])
        self.in_epoch = state['loader']['samples_seen']  # this rank's count since the epoch began

    def train(self, until, stop=None):
        """Trains up to step `until`, or until stop(run), asked after every step, says so."""
        loss_fn = nn.CrossEntropyLoss()
        stopped = False
        with tqdm(total=until - self.step, desc=self.name, unit='step') as bar:
            while self.step < until and not stopped:
                self.data.set_epoch(self.epoch)
                loader = make_loader(self.data, self.args)
                batches = iter(loader)
                ended = False
                t0 = time.monotonic()
                while True:
                    t_ask = time.monotonic()
                    batch = next(batches, None)
                    t_got = time.monotonic()
                    self.wait_s += t_got - t_ask
                    if batch is None:
                        ended = True
                        break
                    images, labels, keys = batch
                    out = self.model(images)
                    loss = loss_fn(out, labels)
                    self.opt.zero_grad()
                    loss.backward()
                    self.opt.step()
                    self.step_s += time.monotonic() - t_got
                    self.seen[self.step] = list(keys)
                    self.step += 1
                    self.in_epoch += len(keys)
                    self.samples += len(keys)
                    self.losses[self.step - 1] = (self.position(), loss.item(), self.epoch)
                    bar.update()
                    bar.set_postfix_str('epoch %d, loss %.3f' % (self.epoch, loss.item()))
                    stopped = stop is not None and stop(self)
                    if self.step >= until or stopped:
                        break
                self.seconds += time.monotonic() - t0
                del batches, loader  # its workers end here
                if ended:
                    self.epoch += 1
                    self.in_epoch = 0
                    if self.evaluate:
                        self.validate()

    def validate(self):
        """Notes the accuracy on the validation shards in `curve`, once for each position."""
        if self.curve and self.curve[-1][0] == self.position():
            return
        self.model.eval()
        correct = n = 0
        with torch.no_grad():
            for images, labels, _ in DataLoader(self.val, batch_size=VAL_BATCH):
                correct += int((self.model(images).argmax(1) == labels).sum())
                n += len(labels)
        self.model.train()
        self.curve.append((self.position(), correct / max(n, 1)))

    def epoch_losses(self):
        """Mean training loss of each epoch (complete or not) of this run: {epoch: loss}."""
        sums = {}
        for _, loss, e in self.losses.values():
            s = sums.setdefault(e, [0.0, 0])
            s[0] += loss
            s[1] += 1
        return {e: s / c for e, (s, c) in sorted(sums.items())}


def plot(path, reference, resumed, args):
    """The loss per step and per epoch, and the validation accuracy per epoch, of both runs."""
    import matplotlib
    matplotlib.use('Agg')
    import matplotlib.pyplot as plt
    from matplotlib.ticker import FixedLocator, FormatStrFormatter, NullFormatter

    fig, (top, bottom) = plt.subplots(2, 1, sharex=True, figsize=(8, 6.5), constrained_layout=True)
    ck = reference.losses[args.checkpoint_step - 1][0]
    x, y, _ = zip(*(reference.losses[s] for s in sorted(reference.losses)))
    top.plot(x, y, color='tab:blue', lw=0.8, alpha=0.35, label='reference run, each step')
    x, y, _ = zip(*(resumed.losses[s] for s in sorted(resumed.losses)))
    top.plot(x, y, color='tab:orange', lw=0.8, ls='--', alpha=0.8,
             label='resumed run, each step (over the reference run\'s)')
    means = reference.epoch_losses()
    ends = [min(e + 1, reference.position()) for e in means]
    top.plot(ends, list(means.values()), 'o-', color='tab:blue', label='reference run, mean of the epoch')
    top.set_yscale('log')
    top.yaxis.set_major_locator(FixedLocator([0.01, 0.02, 0.05, 0.1, 0.2, 0.5, 1, 2, 5]))
    top.yaxis.set_major_formatter(FormatStrFormatter('%g'))
    top.yaxis.set_minor_formatter(NullFormatter())
    top.set_ylabel('training loss')
    top.set_title('handwritten digits: %d training steps of %d samples' % (args.steps, args.batch))
    for ax in (top, bottom):
        ax.axvline(ck, color='grey', lw=1, ls=':')
        ax.grid(alpha=0.3)
    top.annotate('checkpoint, step %d: the resumed run starts here' % args.checkpoint_step, (ck, 0.98),
                 xycoords=('data', 'axes fraction'), xytext=(4, -4), textcoords='offset points',
                 va='top', fontsize=8, color='grey')
    top.legend(fontsize=8, loc='best')

    x, y = zip(*reference.curve)
    bottom.plot(x, y, 'o-', color='tab:blue', label='reference run')
    x, y = zip(*resumed.curve)
    bottom.plot(x, y, 'x', color='tab:orange', ms=10, mew=2, label='resumed run')
    bottom.axhline(1 / CLASSES, color='tab:red', lw=1, ls='--', label='chance (%.2f)' % (1 / CLASSES))
    for px, py in reference.curve:
        bottom.annotate('%.3f' % py, (px, py), xytext=(6, -13), textcoords='offset points', ha='left', fontsize=8)
    bottom.set_ylim(0, 1.05)
    bottom.margins(x=0.06)  # room for the last point's label
    bottom.set_ylabel('accuracy on held-out digits')
    bottom.set_xlabel('epoch')
    bottom.legend(fontsize=8, loc='best')
    fig.savefig(path, dpi=110)
    plt.close(fig)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    ap.add_argument('--samples', type=int, default=6400, help='training images (made from the training digits)')
    ap.add_argument('--shards', type=int, default=8, help='training tar shards')
    ap.add_argument('--val-shards', type=int, default=2, help='validation tar shards')
    ap.add_argument('--batch', type=int, default=64)
    ap.add_argument('--workers', type=int, default=4, help='DataLoader worker processes')
    ap.add_argument('--steps', type=int, default=300, help='training steps of a whole run')
    ap.add_argument('--checkpoint-step', type=int, default=150, help='step after which the checkpoint is taken')
    ap.add_argument('--stop-after', type=int, default=20, help='steps trained after it before the stop')
    ap.add_argument('--seed', type=int, default=1, help='seed of the loader\'s shuffle')
    ap.add_argument('--endpoint-dialect', choices=['kiv', 's3'], default='kiv',
                    help="the protocol spoken to the store: its own (virtual hosts) or S3 (path style)")
    ap.add_argument('--plot', action='store_true',
                    help='write the loss and the validation accuracy per epoch as a PNG beside the logs')
    args = ap.parse_args()
    if not 0 < args.checkpoint_step < args.steps:
        sys.exit('--checkpoint-step must lie inside the run')
    if min(args.samples, args.shards, args.val_shards, args.batch) < 1 or args.workers < 0:
        sys.exit('--samples, --shards, --val-shards and --batch must be positive, --workers not negative')
    if args.plot:
        try:
            import matplotlib  # noqa: F401  (asked before the training, not after it)
        except ImportError:
            sys.exit('--plot needs matplotlib: pip install -r examples/requirements.txt')
    torch.use_deterministic_algorithms(True)
    # four workers on a two-core machine are the point here, not a mistake
    warnings.filterwarnings('ignore', message='This DataLoader will create')
    # the loader's workers are processes of their own; more compute threads here only contend with them
    torch.set_num_threads(1)

    workdir = Path(tempfile.mkdtemp(prefix='kiv-demo-'))
    (workdir / 'credentials.json').write_text(json.dumps({'AccessKeyId': KEY_ID, 'AccessKeySecret': SECRET}))
    (workdir / 'config.json').write_text(json.dumps({
        'logLevel': 1, 'logPath': str(workdir / 'log') + '/', 'auditPath': '',
        'endpointDialect': args.endpoint_dialect,
        # checkpoints of a few MiB: a small upload ring (S3 takes no part under 5 MiB but the last)
        'checkpointConfig': {'uploadBufferSizeMB': 64, 'uploadIoSizeMB': 5 if args.endpoint_dialect == 's3' else 4,
                             'writeIoSizeMB': 4},
    }))
    store, endpoint = start_store(workdir, args.endpoint_dialect)
    print('local object store at %s, data in %s' % (endpoint, workdir / 'data'), flush=True)
    failed = []
    try:
        store_info = StoreInfo(endpoint, cred_path=str(workdir / 'credentials.json'),
                               config_path=str(workdir / 'config.json'))
        t0 = time.monotonic()
        keys, val_keys, n_digits, n_held, nbytes = fill(store_info, workdir, args.samples, args.shards,
                                                        args.val_shards)
        fill_s = time.monotonic() - t0
        t0 = time.monotonic()
        shards = TarShards(store_info, BUCKET, keys, transform=decode)
        walk_s = time.monotonic() - t0
        val = TarShards(store_info, BUCKET, val_keys, transform=decode)
        # later jobs over these shards (the resumed run below) read the layouts instead of
        # walking the shards
        shards.save_layouts()
        print('data: %d training images of %d digits in %d tar shards, %d held-out digits in %d (%.1f MiB), '
              'made and stored in %.1f s; layout walked in %.2f s'
              % (len(shards), n_digits, len(keys), len(val), len(val_keys), nbytes / 2**20, fill_s, walk_s),
              flush=True)
        if len(shards) != args.samples:
            failed.append('the training shards hold %d samples, not %d' % (len(shards), args.samples))
        if len(val) != n_held:
            failed.append('the validation shards hold %d samples, not %d' % (len(val), n_held))

        read_n, read_s = read_pass(shards, args)
        if read_n != args.samples:
            failed.append('the loader alone read %d samples of the epoch, not %d' % (read_n, args.samples))

        reference = Run('reference run (uninterrupted)', shards, val, args)
        reference.validate()  # the untrained network: chance
        reference.train(args.steps)
        reference.validate()

        uri = '%s://%s/checkpoints/step-%d.pt' % (args.endpoint_dialect, BUCKET, args.checkpoint_step)
        first = Run('interrupted run', shards, val, args, evaluate=False)
        pending = {}

        def checkpoint_then_stop(run):
            if run.step == args.checkpoint_step:
                pending['t0'] = time.monotonic()
                pending['future'] = checkpoint.save_async(run.state(), uri, store=store_info)
                pending['snapshot_s'] = time.monotonic() - pending['t0']
                # the time it took, not the time until this run stopped and asked for it
                pending['future'].add_done_callback(lambda _: pending.setdefault('done', time.monotonic()))
            return run.step >= args.checkpoint_step + args.stop_after

        first.train(args.steps, stop=checkpoint_then_stop)
        with tqdm(total=1, desc='checkpoint: waiting for the background upload', unit='checkpoint') as bar:
            ck_bytes = pending['future'].result()
            bar.update()
        upload_s = pending['done'] - pending['t0']
        print('stopped at step %d; the checkpoint of step %d (%.1f MiB) uploaded in the background in %.2f s '
              'while training went on (%.3f s of it on the training thread, to copy the state)'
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
        resumed = Run('resumed run', again, val, args)
        resumed.restore(state)
        print('resumed at step %d, epoch %d, %d samples into the epoch (checkpoint loaded in %.2f s, saved '
              'layouts read in %.2f s)' % (resumed.step, resumed.epoch, resumed.in_epoch, load_s, layout_s), flush=True)
        resumed.train(args.steps)
        resumed.validate()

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
        print('  data         %d training images made from %d digits, %d held-out digits for validation'
              % (args.samples, n_digits, n_held))
        print('               %d + %d tar shards, %.1f MiB, made and stored in %.1f s'
              % (len(keys), len(val_keys), nbytes / 2**20, fill_s))
        print('  loader       %.0f samples/s alone (one epoch of %d samples, %d workers, no training)'
              % (read_n / read_s, read_n, args.workers))
        for run in (reference, resumed):
            steps = len(run.seen)
            print('  %-12s %d steps, %d samples in %.1f s: %.0f samples/s'
                  % (run.name.split(' ')[0], steps, run.samples, run.seconds, run.samples / run.seconds))
            print('               training step alone %.0f samples/s; waited for data %.1f s, %.0f%% of the time '
                  '(%.1f ms a step)' % (run.samples / run.step_s, run.wait_s,
                                        100 * run.wait_s / (run.wait_s + run.step_s), 1000 * run.wait_s / steps))
        print('  checkpoint   %.1f MiB: background upload %.2f s (%.1f MiB/s), load %.2f s (%.1f MiB/s)'
              % (ck_bytes / 2**20, upload_s, ck_bytes / 2**20 / upload_s, load_s, ck_bytes / 2**20 / load_s))
        print('  epoch        training loss   accuracy on the held-out digits')
        losses = reference.epoch_losses()
        for pos, acc in reference.curve:
            loss = '%.3f' % losses[math.ceil(pos) - 1] if pos > 0 else '(untrained)'
            print('  %-12s %-15s %.3f' % ('%g' % pos, loss, acc))
        print('  validation   accuracy on the %d held-out digits: %.3f after the reference run, %.3f after the '
              'resumed run (chance %.2f)' % (len(val), reference.curve[-1][1], resumed.curve[-1][1], 1 / CLASSES))
        print('  resume       steps %d..%d: %d batches, %d samples, each equal to the reference run\'s: %s'
              % (args.checkpoint_step, args.steps - 1, len(want), sum(len(v) for v in want.values()), got == want))
        print('               final weights equal: %s' % same)
        if args.plot:
            png = workdir / 'train_loop.png'
            plot(png, reference, resumed, args)
            print('  plot         %s' % png)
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

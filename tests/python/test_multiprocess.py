"""One listing shared by the worker processes of a job, driven by PyTorch's DataLoader (fork
start method): each worker opens its own DataSet with the job's uuid, its id and the job's
total, and the process with id 0 serves the listing to all of them.

Every worker reports what it saw as records, never by raising: an object ('obj', id, key,
sha256 of its bytes), then exactly one ending: ('end', id), ('raised', id, message) or
('none', id) when no iterator could be made. So the main process learns how every worker
ended, not only the first failure. Every wait is bounded (the DataLoader's timeout per item,
join timeouts for the helper processes), so a hang fails the test instead of stalling the run.
"""

import collections
import glob
import hashlib
import json
import multiprocessing
import os
import re
import shlex
import signal
import subprocess
import sys
import threading
import time
import uuid as uuidlib

import pytest

import kiv_connector as kc

torch = pytest.importorskip('torch')
from torch.utils.data import DataLoader, IterableDataset, get_worker_info  # noqa: E402

# four workers on a two-core machine are what is tested, not a mistake
pytestmark = pytest.mark.filterwarnings('ignore:This DataLoader will create')

B = 'kiv-test'
FORK = multiprocessing.get_context('fork')
# seconds the DataLoader waits for any one item before it raises
ITEM_TIMEOUT = 60
# two 16 MiB buffers per process, one of them held by the host: one load at a time, so an epoch
# takes long enough to act in
TWO_BUFFERS = {'prefetchConcurrency': 2, 'prefetchMB': 1}


def body_of(key, n):
    """Bytes that carry their own digest: payload, then sha256(key + payload)."""
    payload = (key.encode() + b'|') * (n // (len(key) + 1) + 1)
    payload = payload[:n]
    return payload + hashlib.sha256(key.encode() + payload).digest()


def self_consistent(key, data):
    return len(data) >= 32 and hashlib.sha256(key.encode() + data[:-32]).digest() == data[-32:]


def put_objects(store, prefix, count, size=3000):
    """count objects under prefix; returns {object path: sha256 hex of the bytes}."""
    c = store.client()
    out = {}
    for i in range(count):
        key = '%so%04d' % (prefix, i)
        body = body_of(key, size + 7 * i)
        assert c.put(key, body).status == 200
        out['/%s/%s' % (B, key)] = hashlib.sha256(body).hexdigest()
    return out


def new_dataset(store, config, job, wid, total):
    return kc.new_kiv_dataset(store.endpoint, cred_path=store.cred_path, config_path=config,
                              uuid=job, id=wid, total=total)


class StoreRef:
    """What a worker needs of the store; it pickles, for workers started with spawn."""

    def __init__(self, store):
        self.endpoint, self.cred_path = store.endpoint, store.cred_path


def drain(it, wid, tag=''):
    """Records for every object of it, then how it ended."""
    try:
        for o in it:
            key = o.key.split('/', 2)[2]
            data = o.read()
            if not self_consistent(key, data):
                yield ('bad', wid, o.key, tag)
            yield ('obj', wid, o.key, hashlib.sha256(data).hexdigest(), tag)
    except RuntimeError as e:
        yield ('raised', wid, str(e), tag)
        return
    yield ('end', wid, tag)


class Shared(IterableDataset):
    """Each worker's share of one listing. ids are the worker's id + id_offset, so that a
    process outside the DataLoader can be id 0 (or another id) of the same job.

    source: 'prefix' (list_with_preload) or 'uris' (list_from_uris_with_preload);
    late: seconds the workers of late_ids (worker id 0 unless given) wait before they start;
    hold: worker id 0 keeps its previous epoch's iterator while it starts the next (with
          persistent workers), and starts late by `late` in every epoch after the first;
    prefixes: several listings, each worker alive in all of them at once, read in turn."""

    def __init__(self, store, config, job, total, prefixes, source='prefix', id_offset=0, late=0.0,
                 hold=False, paths=None, late_ids=(0,)):
        self.store, self.config, self.job, self.total = StoreRef(store), config, job, total
        self.late_ids = late_ids
        self.prefixes, self.source, self.id_offset = prefixes, source, id_offset
        # source 'uris': the object paths of each prefix
        self.paths = paths
        self.late, self.hold = late, hold
        self.ds = None
        self.held = None
        self.epoch = 0

    def open(self, ds, prefix):
        if self.source == 'uris':
            return ds.list_from_uris_with_preload([kc.new_data_object('kiv:/' + p) for p in self.paths[prefix]])
        return ds.list_with_preload(B, prefix)

    def __iter__(self):
        wid = get_worker_info().id + self.id_offset
        if self.ds is None:
            self.ds = new_dataset(self.store, self.config, self.job, wid, self.total)
        self.epoch += 1
        if wid in self.late_ids and self.late and (not self.hold or self.epoch > 1):
            time.sleep(self.late)
        its = [(p, self.open(self.ds, p)) for p in self.prefixes]
        if wid == 0 and self.hold:
            # the previous epoch's iterators stay alive until this epoch's exist
            self.held = [it for _, it in its]
        if any(it is None for _, it in its):
            yield ('none', wid, '')
            return
        gens = [drain(it, wid, p) for p, it in its]
        del its
        # in turn, so that every listing is alive while the others are read
        while gens:
            for g in list(gens):
                rec = next(g, None)
                if rec is None:
                    gens.remove(g)
                else:
                    yield rec


def run_loader(dataset, workers, persistent=False, epochs=1, timeout=ITEM_TIMEOUT, start='fork'):
    """Every record of every worker, per epoch."""
    loader = DataLoader(dataset, batch_size=None, num_workers=workers, multiprocessing_context=start,
                        timeout=timeout, persistent_workers=persistent)
    out = []
    for _ in range(epochs):
        out.append(list(loader))
    del loader
    return out


class Outcome:
    def __init__(self, records):
        self.records = records
        self.objs = [r for r in records if r[0] == 'obj']
        self.bad = [r for r in records if r[0] == 'bad']
        self.ends = collections.defaultdict(list)
        for r in records:
            if r[0] in ('end', 'raised', 'none'):
                self.ends[r[1]].append(r)

    def keys(self, tag=None):
        return [r[2] for r in self.objs if tag is None or r[4] == tag]

    def check_whole(self, expected, ids, tag=None):
        """Every worker ended normally; the union is the listing, each object once, with its bytes."""
        assert not self.bad, self.bad[:3]
        for wid in ids:
            assert [r[0] for r in self.ends[wid] if tag is None or r[-1] == tag] == ['end'], (wid, self.ends[wid])
        keys = self.keys(tag)
        dups = [k for k, n in collections.Counter(keys).items() if n > 1]
        assert not dups, dups[:5]
        missing, extra = sorted(set(expected) - set(keys)), sorted(set(keys) - set(expected))
        assert not missing and not extra, (len(missing), missing[:5], extra[:5])
        for r in self.objs:
            if tag is None or r[4] == tag:
                assert expected[r[2]] == r[3], r[2]


def debug_config(store, ds_config):
    path = store.write_config(name='debug.json', datasetConfig=ds_config)
    doc = json.loads(open(path).read())
    doc['logLevel'] = 0
    with open(path, 'w') as f:
        json.dump(doc, f)
    return path


@pytest.fixture
def job():
    name = 'mpt-' + uuidlib.uuid4().hex[:12]
    yield name
    # a process 0 that was killed, or whose worker exited without dropping its iterator,
    # leaves its socket behind
    for d in ('/var/run/kiv-connector', '%s/kiv-connector-%d' % (os.environ.get('TMPDIR', '/tmp'), os.getuid())):
        for f in glob.glob(os.path.join(d, name + '*.sock')):
            os.unlink(f)


@pytest.mark.parametrize('source,named', [('prefix', True), ('uris', True), ('prefix', False)])
def test_four_workers_share_one_listing(kivstore_vhosts, job, source, named):
    store = kivstore_vhosts
    want = put_objects(store, 'share/', 150)
    config = store.write_config(datasetConfig={'prefetchConcurrency': 4})
    # without a uuid the workers of one DataLoader are still one job
    ds = Shared(store, config, job if named else '', 4, ['share/'], source, paths={'share/': sorted(want)})
    (records,) = run_loader(ds, 4)
    out = Outcome(records)
    out.check_whole(want, range(4))
    # every worker took part: the service hands out to whoever asks first, never to one only
    per = collections.Counter(r[1] for r in out.objs)
    assert len(per) >= 2, per


def test_one_process_serves_itself(object_store, job):
    store = object_store
    want = put_objects(store, 'one/', 40)
    config = store.write_config()
    (records,) = run_loader(Shared(store, config, job, 1, ['one/']), 1)
    Outcome(records).check_whole(want, [0])
    # in this process too, not only in a DataLoader worker
    ds = new_dataset(store, config, job + 'x', 0, 1)
    got = [(o.key, hashlib.sha256(o.read()).hexdigest()) for o in ds.list_with_preload(B, 'one/')]
    assert len(got) == len(want) and dict(got) == want
    assert list(ds.list_with_preload(B, 'nothing-here/')) == []


def test_one_buffer_held_by_the_loop(kivstore_vhosts, job):
    """prefetchConcurrency 1: the pool's only buffer is held by the object the loop just read
    while it asks for the next one (it once waited there for ever)."""
    store = kivstore_vhosts
    want = put_objects(store, 'onebuf/', 6)
    config = store.write_config(datasetConfig={'prefetchConcurrency': 1, 'prefetchMB': 1})
    (records,) = run_loader(Shared(store, config, job, 2, ['onebuf/']), 2, timeout=10)
    Outcome(records).check_whole(want, range(2))


def test_process_zero_starting_late(kivstore_vhosts, job):
    store = kivstore_vhosts
    want = put_objects(store, 'late/', 60)
    config = store.write_config()
    # the others ask before the service exists: they retry until it does
    (records,) = run_loader(Shared(store, config, job, 4, ['late/'], late=0.6), 4)
    Outcome(records).check_whole(want, range(4))


def test_no_process_zero_every_worker_raises(kivstore_vhosts, job):
    store = kivstore_vhosts
    put_objects(store, 'orphan/', 8)
    config = store.write_config()
    t = time.monotonic()
    (records,) = run_loader(Shared(store, config, job, 5, ['orphan/'], id_offset=1), 4)
    out = Outcome(records)
    assert not out.objs
    assert sorted(out.ends) == [1, 2, 3, 4]
    for wid, ends in out.ends.items():
        assert [e[0] for e in ends] in (['raised'], ['none']), (wid, ends)
    print('every client gave up after %.1f s' % (time.monotonic() - t))


def listing_owner(store, config, job, total, prefix, reports, keep_reading):
    """Process 0 outside the DataLoader: reads keep_reading objects, reports them, then
    waits (its iterator alive, mid-epoch) to be killed."""
    ds = new_dataset(store, config, job, 0, total)
    it = ds.list_with_preload(B, prefix)
    for _ in range(keep_reading):
        o = next(it)
        reports.put(('got', o.key))
    reports.put(('ready', os.getpid()))
    time.sleep(120)
    os._exit(3)


def test_process_zero_killed_mid_epoch(kivstore_vhosts, job):
    store = kivstore_vhosts
    want = put_objects(store, 'kill0/', 200, size=1000)
    # every read is slow and every process loads one at a time: the epoch lasts seconds
    store.add_rule(op='GetObject', delay_ms=100, count=100000)
    config = store.write_config(datasetConfig=TWO_BUFFERS)
    reports = FORK.Queue()
    owner = FORK.Process(target=listing_owner, args=(store, config, job, 5, 'kill0/', reports, 2), daemon=True)
    owner.start()
    killed = threading.Event()

    def kill_when_ready():
        try:
            msg = reports.get(timeout=ITEM_TIMEOUT)
            while msg[0] == 'got':
                msg = reports.get(timeout=ITEM_TIMEOUT)
            # and the others are well into the epoch
            deadline = time.monotonic() + ITEM_TIMEOUT
            while store.count('GetObject') < 20 and time.monotonic() < deadline:
                time.sleep(0.05)
        finally:
            os.kill(owner.pid, signal.SIGKILL)
            killed.set()

    killer = threading.Thread(target=kill_when_ready, daemon=True)
    killer.start()
    t = time.monotonic()
    (records,) = run_loader(Shared(store, config, job, 5, ['kill0/'], id_offset=1), 4)
    dt = time.monotonic() - t
    killer.join(5)
    owner.join(10)
    assert killed.is_set() and owner.exitcode == -signal.SIGKILL
    out = Outcome(records)
    assert not out.bad
    # mid-epoch: the others had not finished the listing
    assert len(out.objs) < len(want) - 2
    assert len(set(out.keys())) == len(out.keys())
    for wid in (1, 2, 3, 4):
        assert [e[0] for e in out.ends[wid]] == ['raised'], (wid, out.ends[wid], out.records[-8:])
    print('%d objects before the service died; every worker raised, %.1f s in all' % (len(out.objs), dt))


def quick_owner(store, config, job, total, prefix, reports):
    """Process 0 outside the DataLoader: reads what it is given, drops its iterator and
    leaves, as a DataLoader worker does once its share is done."""
    ds = new_dataset(store, config, job, 0, total)
    keys = [o.key for o in ds.list_with_preload(B, prefix)]
    reports.put(('done', keys))


def test_process_zero_leaving_first_serves_the_others_to_the_end(kivstore_vhosts, job):
    """A worker whose share is done leaves while the others still read theirs: its iterator
    must not wait for them (the DataLoader takes items in worker order), but its process
    keeps the service until every other worker was told the end."""
    store = kivstore_vhosts
    want = put_objects(store, 'leave/', 40, size=500)
    # slow reads: process 0 takes a while over its share, this process holds its first batch
    store.add_rule(op='GetObject', delay_ms=30, count=100000)
    config = store.write_config(datasetConfig=TWO_BUFFERS)
    reports = FORK.Queue()
    owner = FORK.Process(target=quick_owner, args=(store, config, job, 2, 'leave/', reports), daemon=True)
    owner.start()
    ds = new_dataset(store, config, job, 1, 2)
    it = ds.list_with_preload(B, 'leave/')
    # one object held here, one in the other buffer: this client asks for nothing more
    first = next(it)
    mine = [(first.key, hashlib.sha256(first.read()).hexdigest())]
    kind, theirs = reports.get(timeout=ITEM_TIMEOUT)
    assert kind == 'done'
    owner.join(1.0)
    assert owner.is_alive(), 'process 0 left before this process was told the end'
    try:
        for o in it:
            mine.append((o.key, hashlib.sha256(o.read()).hexdigest()))
    finally:
        del first, it
        owner.join(ITEM_TIMEOUT)
    assert owner.exitcode == 0
    assert len(mine) > 1 and sorted(theirs + [k for k, _ in mine]) == sorted(want)
    assert all(want[k] == h for k, h in mine)


def stalled_client(store, config, job, wid, total, prefix, reports):
    """A client that asks for its first batch and is killed before the answer comes."""
    ds = new_dataset(store, config, job, wid, total)
    it = ds.list_with_preload(B, prefix)
    reports.put(('started', os.getpid()))
    for o in it:
        reports.put(('got', o.key))
    reports.put(('end', 0))
    time.sleep(120)
    os._exit(3)


def test_client_killed_mid_call_loses_nothing(kivstore_vhosts, job):
    store = kivstore_vhosts
    want = put_objects(store, 'killc/', 100)
    # the service's first listing page comes late: every first call waits for it inside the service
    page_delay = 8.0
    store.add_rule(op='ListObjectsV2', delay_ms=int(page_delay * 1000), count=1)
    # the service logs each call it takes (DEBUG) in process 0's log
    config = debug_config(store, {'prefetchConcurrency': 4})
    log0 = store.base / 'log' / 'connector.log_0'
    victim_id, total = 4, 5
    reports = FORK.Queue()
    victim = FORK.Process(target=stalled_client, args=(store, config, job, victim_id, total, 'killc/', reports),
                          daemon=True)
    got_by_victim = []
    kill_at = []

    def kill_mid_call():
        try:
            deadline = time.monotonic() + page_delay - 1
            pattern = re.compile(r'list next batch.*client_id=%d\b' % victim_id)
            while time.monotonic() < deadline:
                if log0.exists() and pattern.search(log0.read_text(errors='replace')):
                    break
                time.sleep(0.05)
            else:
                return
            os.kill(victim.pid, signal.SIGKILL)
            kill_at.append(time.monotonic())
        finally:
            if not kill_at:
                os.kill(victim.pid, signal.SIGKILL)

    loader = DataLoader(Shared(store, config, job, total, ['killc/']), batch_size=None, num_workers=4,
                        multiprocessing_context='fork', timeout=ITEM_TIMEOUT)
    it = iter(loader)  # the workers start, process 0 among them
    victim.start()
    killer = threading.Thread(target=kill_mid_call, daemon=True)
    killer.start()
    records = list(it)
    del it, loader
    killer.join(page_delay + 5)
    victim.join(10)
    while not reports.empty():
        got_by_victim.append(reports.get(timeout=1))
    # killed while its first call was inside the service (the page had not come): it had
    # received nothing, so the others must have everything
    assert kill_at, 'the victim\'s call was not seen in the service while the first page was held back'
    assert victim.exitcode == -signal.SIGKILL
    assert [m for m in got_by_victim if m[0] == 'got'] == []
    Outcome(records).check_whole(want, range(4))
    # the answer meant for the victim could not be sent, and its objects went to the others
    assert 'send rpc response failed' in log0.read_text(errors='replace')


def test_next_epoch_while_process_zero_holds_the_last(kivstore_vhosts, job):
    store = kivstore_vhosts
    want = put_objects(store, 'epochs/', 80)
    config = store.write_config()
    # worker 0 keeps each epoch's iterator until the next one exists, and starts the next
    # epoch late: the others ask first, while the last epoch's service is still up
    ds = Shared(store, config, job, 4, ['epochs/'], late=0.5, hold=True)
    epochs = run_loader(ds, 4, persistent=True, epochs=3)
    for records in epochs:
        Outcome(records).check_whole(want, range(4))


@pytest.mark.parametrize('source', ['prefix', 'uris'])
def test_two_listings_alive_at_once_kept_apart(kivstore_vhosts, job, source):
    store = kivstore_vhosts
    train = put_objects(store, 'train/', 90)
    val = put_objects(store, 'val/', 30, size=500)
    config = store.write_config(datasetConfig={'prefetchConcurrency': 4})
    ds = Shared(store, config, job, 4, ['train/', 'val/'], source, paths={'train/': sorted(train), 'val/': sorted(val)})
    (records,) = run_loader(ds, 4)
    out = Outcome(records)
    out.check_whole(train, range(4), 'train/')
    out.check_whole(val, range(4), 'val/')


def test_listing_error_in_the_service_reaches_a_host(kivstore_vhosts, job):
    store = kivstore_vhosts
    put_objects(store, 'denied/', 20)
    store.add_rule(op='ListObjectsV2', status=403, code='AccessDenied', count=1000)
    config = store.write_config()
    (records,) = run_loader(Shared(store, config, job, 4, ['denied/']), 4)
    out = Outcome(records)
    assert not out.objs
    assert sorted(out.ends) == [0, 1, 2, 3]
    kinds = {wid: [e[0] for e in ends] for wid, ends in out.ends.items()}
    assert all(k in (['end'], ['raised']) for k in kinds.values()), kinds
    raised = [e for ends in out.ends.values() for e in ends if e[0] == 'raised']
    assert raised, kinds
    assert any('failed to list objects' in e[2] or 'denied' in e[2].lower() for e in raised), raised


@pytest.mark.parametrize('count', [0, 1])
def test_worker_starting_late_after_process_zero_finished(kivstore_vhosts, job, count):
    """Over 0 or 1 objects process 0 is done at once; a worker that starts seconds later (as
    one started with spawn does, importing torch) is still served or told the end."""
    store = kivstore_vhosts
    want = put_objects(store, 'late%d/' % count, count)
    config = store.write_config()
    (records,) = run_loader(Shared(store, config, job, 4, ['late%d/' % count], late=2.5, late_ids=(3,)), 4)
    Outcome(records).check_whole(want, range(4))


def test_spawned_workers_share_one_listing(kivstore_vhosts, job):
    """Workers started with spawn inherit nothing but their environment and what is pickled:
    they still meet process 0's listing, and each of them starts seconds late."""
    store = kivstore_vhosts
    want = put_objects(store, 'spawn/', 12)
    config = store.write_config()
    (records,) = run_loader(Shared(store, config, '', 2, ['spawn/']), 2, start='spawn', timeout=120)
    Outcome(records).check_whole(want, range(2))


def test_two_loaders_of_one_parent_kept_apart(kivstore_vhosts):
    """Two DataLoaders of this process over one prefix, both with an empty uuid and alive at
    once: neither joins the other's listing."""
    store = kivstore_vhosts
    want = put_objects(store, 'twoloaders/', 40)
    store.add_rule(op='GetObject', delay_ms=20, count=100000)
    config = store.write_config(datasetConfig=TWO_BUFFERS)
    loaders = [DataLoader(Shared(store, config, '', 3, ['twoloaders/']), batch_size=None, num_workers=3,
                          multiprocessing_context='fork', timeout=ITEM_TIMEOUT) for _ in range(2)]
    its = [iter(l) for l in loaders]
    records = [[], []]
    live = [0, 1]
    while live:
        for i in list(live):
            rec = next(its[i], None)
            if rec is None:
                live.remove(i)
            else:
                records[i].append(rec)
    del its, loaders
    for r in records:
        Outcome(r).check_whole(want, range(3))


LAUNCHER = r"""
import hashlib, json, multiprocessing as mp, sys
import kiv_connector as kc

def worker(ep, cred, cfg, job, wid, total, prefix, q):
    ds = kc.new_kiv_dataset(ep, cred_path=cred, config_path=cfg, uuid=job, id=wid, total=total)
    it = ds.list_with_preload('kiv-test', prefix)
    if it is None:
        q.put(('none', wid, ''))
        return
    try:
        for o in it:
            q.put(('obj', wid, o.key, hashlib.sha256(o.read()).hexdigest(), ''))
    except RuntimeError as e:
        q.put(('raised', wid, str(e), ''))
        return
    q.put(('end', wid, ''))

if __name__ == '__main__':
    ep, cred, cfg, job, total, prefix = sys.argv[1:7]
    total = int(total)
    ctx = mp.get_context('fork')
    q = ctx.Queue()
    ps = [ctx.Process(target=worker, args=(ep, cred, cfg, job, w, total, prefix, q)) for w in range(total)]
    for p in ps:
        p.start()
    out, ended = [], 0
    while ended < total:
        r = q.get(timeout=60)
        out.append(r)
        ended += r[0] != 'obj'
    for p in ps:
        p.join(60)
    print(json.dumps(out))
"""


@pytest.mark.parametrize('apart', [True, False])
def test_same_job_started_twice_each_keeps_its_listing(kivstore_vhosts, job, apart):
    """The same job (uuid, total, prefix) started twice at once by two launchers. Started apart
    (each under a shell of its own, as from two terminals), each start reads the whole listing
    once. Started by one parent, the two starts cannot be told apart by their names: no object
    goes silently to the wrong start, a start that does not read its whole listing says so."""
    store = kivstore_vhosts
    want = put_objects(store, 'twice/', 30)
    store.add_rule(op='GetObject', delay_ms=50, count=100000)
    config = store.write_config(datasetConfig=TWO_BUFFERS)
    env = {k: v for k, v in os.environ.items() if k != 'KIV_JOB_TOKEN'}
    argv = [sys.executable, '-c', LAUNCHER, store.endpoint, store.cred_path, config, job, '2', 'twice/']
    if apart:
        argv = ['sh', '-c', ' '.join(shlex.quote(a) for a in argv) + '; exit $?']
    procs = [subprocess.Popen(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
             for _ in range(2)]
    for p in procs:
        out, err = p.communicate(timeout=120)
        assert p.returncode == 0, err[-2000:]
        o = Outcome([tuple(r) for r in json.loads(out.strip().splitlines()[-1])])
        assert not o.bad
        failed = [e for ends in o.ends.values() for e in ends if e[0] != 'end']
        if apart or not failed:
            o.check_whole(want, range(2))
        else:
            assert all(e[0] == 'none' or 'refused by the shared listing' in e[2] for e in failed), failed

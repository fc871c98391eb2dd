"""Checkpoint housekeeping against the local store: listing the checkpoints under a prefix,
deleting one, keeping the last N, and DCP saves under one prefix that leave only the live
checkpoint's shards, with a prune that never takes the shards of a save still in progress."""

import re
import threading
import time

import pytest

torch = pytest.importorskip('torch')

import torch.distributed.checkpoint as dcp  # noqa: E402

from forked_ranks import run_forked_ranks  # noqa: E402
from kiv_torch import StoreInfo, checkpoint  # noqa: E402
from kiv_torch.dcp import KivStorageReader, KivStorageWriter  # noqa: E402
from kiv_torch.dcp import prune as dcp_prune  # noqa: E402

B = 'kiv-test'
SHARD = re.compile(r'__\d+_[0-9a-f]{16}_\d+\.distcp')


def spec_of(store):
    return StoreInfo(store.endpoint, cred_path=store.cred_path, config_path=store.write_config())


def listed(store, prefix):
    """{key relative to prefix: size} of the stored objects under prefix."""
    r = store.client().request('GET', '', query=[('list-type', '2'), ('prefix', prefix)])
    assert r.status == 200, r
    keys = re.findall(rb'<Key>([^<]*)</Key>', r.body)
    sizes = re.findall(rb'<Size>(\d+)</Size>', r.body)
    return {k.decode()[len(prefix):]: int(s) for k, s in zip(keys, sizes)}


def state_of(step):
    return {'w': torch.arange(64.0).reshape(8, 8) + step, 'b': torch.full((3,), float(step))}


def loaded(store_info, uri):
    got = {'w': torch.zeros(8, 8), 'b': torch.zeros(3)}
    dcp.load(got, storage_reader=KivStorageReader(uri, store_info), no_dist=True)
    return got


def _saves(rank, port, store_info, uri, count, prune, out):
    from datetime import timedelta

    import torch.distributed as dist
    from torch.distributed.device_mesh import init_device_mesh
    from torch.distributed.tensor import Shard, distribute_tensor
    try:
        torch.set_num_threads(1)
        dist.init_process_group('gloo', init_method='tcp://127.0.0.1:%d' % port, rank=rank, world_size=2,
                                timeout=timedelta(seconds=90))
        mesh = init_device_mesh('cpu', (2,))
        for step in range(count):
            # every rank holds a part of each tensor: each writes a shard object per save
            state = {k: distribute_tensor(v, mesh, [Shard(0)]) for k, v in state_of(step).items()}
            dcp.save(state, storage_writer=KivStorageWriter(uri, store_info, prune=prune))
        out.put((rank, 'ok'))
    except BaseException as e:  # noqa: B902 - reported to the test, whatever it is
        out.put((rank, '%s: %s' % (type(e).__name__, e)))
    finally:
        if dist.is_initialized():
            dist.destroy_process_group()


def saves_from_two_ranks(store_info, uri, count, prune):
    return run_forked_ranks(_saves, lambda r, port, out: (r, port, store_info, uri, count, prune, out))


def test_nine_dcp_saves_leave_only_the_live_checkpoints_shards(kivstore_vhosts):
    store = kivstore_vhosts
    store_info = spec_of(store)
    uri = 'kiv://%s/hk/nine' % B
    assert saves_from_two_ranks(store_info, uri, 9, prune=True) == {0: 'ok', 1: 'ok'}
    names = sorted(listed(store, 'hk/nine/'))
    assert names[0] == '.metadata' and len(names) == 3, names
    assert all(SHARD.fullmatch(n) for n in names[1:]), names
    assert all(torch.equal(v, state_of(8)[k]) for k, v in loaded(store_info, uri).items())


def test_without_pruning_saves_keep_older_shards_until_prune(kivstore_vhosts):
    store = kivstore_vhosts
    store_info = spec_of(store)
    uri = 'kiv://%s/hk/kept' % B
    t0 = time.time()
    assert saves_from_two_ranks(store_info, uri, 9, prune=False) == {0: 'ok', 1: 'ok'}
    assert len(listed(store, 'hk/kept/')) == 1 + 18
    [info] = checkpoint.list_checkpoints('kiv://%s/hk' % B, store=store_info, patterns=())
    assert (info.uri, info.kind, info.objects, info.orphans) == (uri, 'dcp', 3, 16)
    assert t0 - 1 <= info.saved_at <= time.time()
    left = listed(store, 'hk/kept/')
    assert info.size == left['.metadata'] + sum(s for n, s in left.items() if n != '.metadata') * 2 // 18
    removed = dcp_prune(uri, store=store_info)
    assert len(removed) == 16 and all(r.startswith(uri + '/__') for r in removed)
    assert len(listed(store, 'hk/kept/')) == 3
    assert all(torch.equal(v, state_of(8)[k]) for k, v in loaded(store_info, uri).items())
    # nothing older is left: a second prune removes nothing
    assert dcp_prune(uri, store=store_info) == []


def test_a_prune_during_a_save_leaves_the_new_shards(kivstore_vhosts):
    store = kivstore_vhosts
    store_info = spec_of(store)
    uri = 'kiv://%s/hk/race' % B
    dcp.save(state_of(1), storage_writer=KivStorageWriter(uri, store_info), no_dist=True)
    first = set(listed(store, 'hk/race/'))
    # the second save's metadata object is held back while its shard is already stored
    store.add_rule(op='PutObject', key='hk/race/.metadata', delay_ms=2500, count=1)
    failed = []

    def second():
        try:
            dcp.save(state_of(2), storage_writer=KivStorageWriter(uri, store_info), no_dist=True)
        except BaseException as e:  # noqa: B902 - reported below
            failed.append(e)

    t = threading.Thread(target=second)
    t.start()
    deadline = time.time() + 20
    while not set(listed(store, 'hk/race/')) - first and time.time() < deadline:
        time.sleep(0.02)
    new = set(listed(store, 'hk/race/')) - first
    assert len(new) == 1, new
    assert dcp_prune(uri, store=store_info) == []
    assert set(listed(store, 'hk/race/')) == first | new
    t.join(60)
    assert failed == []
    # once its metadata was stored, the save removed the first one's shard
    assert set(listed(store, 'hk/race/')) == {'.metadata'} | new
    assert all(torch.equal(v, state_of(2)[k]) for k, v in loaded(store_info, uri).items())


def populate(store, store_info):
    """Under run/: objects step-5.pt, step-10.pt, step-100.pt; DCP checkpoints dcp-20 and dcp-200
    (with an object of the user's beside the shards of dcp-20), shards without metadata
    (dcp-none), and a configuration object."""
    for step in (5, 10, 100):
        checkpoint.save(state_of(step), 'kiv://%s/run/step-%d.pt' % (B, step), store=store_info)
    for step in (20, 200):
        dcp.save(state_of(step), storage_writer=KivStorageWriter('kiv://%s/run/dcp-%d' % (B, step), store_info),
                 no_dist=True)
    c = store.client()
    c.put('run/dcp-20/notes.txt', b'mine')
    c.put('run/dcp-none/__0_0123456789abcdef_0.distcp', b'x' * 10)
    c.put('run/config.json', b'{}')


def test_listing_names_kinds_and_sizes(kivstore_vhosts):
    store = kivstore_vhosts
    store_info = spec_of(store)
    populate(store, store_info)
    found = checkpoint.list_checkpoints('kiv://%s/run' % B, store=store_info)
    assert [(c.name, c.kind, c.step, c.ordered_by) for c in found] == [
        ('step-5.pt', 'object', 5, 'step'), ('step-10.pt', 'object', 10, 'step'), ('dcp-20', 'dcp', 20, 'step'),
        ('step-100.pt', 'object', 100, 'step'), ('dcp-200', 'dcp', 200, 'step')]
    stored = listed(store, 'run/')
    for c in found:
        rel = c.uri[len('kiv://%s/run/' % B):]
        if c.kind == 'object':
            assert (c.size, c.objects, c.saved_at) == (stored[rel], 1, None)
        else:
            parts = [n for n in stored if n.startswith(rel + '/') and not n.endswith('notes.txt')]
            assert (c.size, c.objects, c.orphans) == (sum(stored[n] for n in parts), len(parts), 0)
    # only what lies directly under the prefix: none of them at the bucket's top; another prefix nothing
    assert checkpoint.list_checkpoints('kiv://%s' % B, store=store_info) == []
    assert checkpoint.list_checkpoints('kiv://%s/ru' % B, store=store_info) == []


# (case, keep_last arguments, names deleted)
KEEP = [
    ('objects', dict(n=2, kind='object'), ['step-5.pt']),
    ('dcp', dict(n=1, kind='dcp'), ['dcp-20']),
    ('all', dict(n=2), ['step-5.pt', 'step-10.pt', 'dcp-20']),
    ('by a key', dict(n=1, kind='object', key=lambda c: c.name == 'step-5.pt'),
     ['step-10.pt', 'step-100.pt']),
    ('more kept than there are', dict(n=9), []),
]


@pytest.mark.parametrize('name,args,gone', KEEP, ids=[k[0] for k in KEEP])
def test_keep_last(kivstore_vhosts, name, args, gone):
    store = kivstore_vhosts
    store_info = spec_of(store)
    populate(store, store_info)
    before = listed(store, 'run/')
    args = dict(args)
    n = args.pop('n')
    deleted = checkpoint.keep_last('kiv://%s/run' % B, n, store=store_info, **args)
    assert [d.rsplit('/', 1)[-1] for d in deleted] == gone
    after = listed(store, 'run/')
    lost = {k for k in before if k not in after}
    assert {k.split('/')[0] for k in lost} == set(gone)
    # the user's own objects stay, also inside a deleted DCP checkpoint's prefix
    assert {'config.json', 'dcp-20/notes.txt', 'dcp-none/__0_0123456789abcdef_0.distcp'} <= set(after)


def populate_run(store, store_info):
    """Under run/: best.pt, step-1000.pt, step-2000.pt, the DCP checkpoint step-3000, and
    warmup/step-50.pt one level down."""
    c = store.client()
    for name in ('best.pt', 'step-1000.pt', 'step-2000.pt', 'warmup/step-50.pt'):
        c.put('run/' + name, name.encode())
    dcp.save(state_of(3000), storage_writer=KivStorageWriter('kiv://%s/run/step-3000' % B, store_info), no_dist=True)


@pytest.mark.parametrize('dry_run', [False, True], ids=['deleting', 'dry run'])
def test_keep_last_counts_only_steps_directly_under_the_prefix(kivstore_vhosts, dry_run):
    store = kivstore_vhosts
    store_info = spec_of(store)
    populate_run(store, store_info)
    before = listed(store, 'run/')
    found = checkpoint.list_checkpoints('kiv://%s/run' % B, store=store_info)
    assert [(c.name, c.kind, c.step, c.ordered_by) for c in found] == [
        ('step-1000.pt', 'object', 1000, 'step'), ('step-2000.pt', 'object', 2000, 'step'),
        ('step-3000', 'dcp', 3000, 'step'), ('best.pt', 'object', None, 'time')]
    assert found[-1].stored_at is not None and abs(found[-1].stored_at - time.time()) < 600
    result = checkpoint.keep_last('kiv://%s/run' % B, 2, store=store_info, dry_run=dry_run)
    uri = 'kiv://%s/run/' % B
    assert result == [uri + 'step-1000.pt']
    assert result.kept == [uri + n for n in ('step-2000.pt', 'step-3000', 'best.pt')]
    assert result.no_step == [uri + 'best.pt'] and result.dry_run == dry_run
    after = listed(store, 'run/')
    assert set(before) - set(after) == (set() if dry_run else {'step-1000.pt'})
    assert 'warmup/step-50.pt' in after and 'best.pt' in after


def test_checkpoints_without_a_step_are_ordered_by_stored_time_and_never_deleted(kivstore_vhosts):
    store = kivstore_vhosts
    store_info = spec_of(store)
    c = store.client()
    c.put('timed/zeta.pt', b'first')
    time.sleep(1.1)  # the store's times are whole seconds
    c.put('timed/alpha.pt', b'second')
    c.put('timed/ckpt-7.pt', b'stepped')
    found = checkpoint.list_checkpoints('kiv://%s/timed' % B, store=store_info)
    assert [(x.name, x.ordered_by) for x in found] == [('ckpt-7.pt', 'step'), ('zeta.pt', 'time'), ('alpha.pt', 'time')]
    assert found[1].stored_at < found[2].stored_at
    assert checkpoint.keep_last('kiv://%s/timed' % B, 1, store=store_info) == []
    assert set(listed(store, 'timed/')) == {'zeta.pt', 'alpha.pt', 'ckpt-7.pt'}


# (name, step it carries)
STEPS = [
    ('step-1000.pt', 1000), ('step_20', 20), ('epoch=2-step=300.ckpt', 300), ('global_step500.pth', 500),
    ('ckpt-1000.pt', 1000), ('epoch=3.ckpt', 3), ('1000.pt', 1000), ('model.42.pt', 42),
    ('best.pt', None), ('final.pt', None), ('resnet50-best.pt', None), ('gpt2-1000.pt', None), ('last', None),
]


@pytest.mark.parametrize('name,step', STEPS, ids=[s[0] for s in STEPS])
def test_the_step_a_name_carries(name, step):
    from kiv_torch.housekeeping import step_of
    assert step_of(name) == step


def test_keep_last_refuses_keeping_none(kivstore_vhosts):
    store_info = spec_of(kivstore_vhosts)
    for n in (0, -1, True):
        with pytest.raises(ValueError):
            checkpoint.keep_last('kiv://%s/run' % B, n, store=store_info)


# (case, the URI under run/, the objects it takes, or None for FileNotFoundError)
DELETE = [
    ('an object, not its longer-named neighbour', 'step-10.pt', ['step-10.pt']),
    ('a DCP checkpoint', 'dcp-20', ['dcp-20/.metadata', 'dcp-20/__0_*_0.distcp']),
    ('a DCP checkpoint named with a slash', 'dcp-200/', ['dcp-200/.metadata', 'dcp-200/__0_*_0.distcp']),
    ('shards without metadata', 'dcp-none', None),
    ('nothing there', 'step-7.pt', None),
]


@pytest.mark.parametrize('name,rel,takes', DELETE, ids=[d[0] for d in DELETE])
def test_delete_checkpoint(kivstore_vhosts, name, rel, takes):
    store = kivstore_vhosts
    store_info = spec_of(store)
    populate(store, store_info)
    before = listed(store, 'run/')
    uri = 'kiv://%s/run/%s' % (B, rel)
    if takes is None:
        with pytest.raises(FileNotFoundError, match=re.escape(uri)):
            checkpoint.delete_checkpoint(uri, store=store_info)
        assert listed(store, 'run/') == before
        return
    deleted = checkpoint.delete_checkpoint(uri, store=store_info)
    lost = sorted(k for k in before if k not in listed(store, 'run/'))
    assert len(lost) == len(takes) and all(re.fullmatch(p.replace('*', '[0-9a-f]{16}'), k)
                                           for p, k in zip(sorted(takes), lost)), lost
    assert sorted(deleted) == sorted('kiv://%s/run/%s' % (B, k) for k in lost)


def test_prune_needs_a_metadata_object(kivstore_vhosts):
    store = kivstore_vhosts
    store_info = spec_of(store)
    store.client().put('hk/none/__0_0123456789abcdef_0.distcp', b'x')
    with pytest.raises(FileNotFoundError):
        dcp_prune('kiv://%s/hk/none' % B, store=store_info)
    assert '__0_0123456789abcdef_0.distcp' in listed(store, 'hk/none/')

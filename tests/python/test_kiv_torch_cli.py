"""The command line (`python -m kiv_torch VERB`), run as a subprocess against the local store in
either dialect and moto: what each verb prints on standard output, what it leaves in the store,
its exit status and its one-line errors."""

import io
import json
import os
import subprocess
import sys
import tarfile

import pytest


def run(store, *args, cwd=None):
    scheme = 's3' if store.s3 else 'kiv'
    argv = [a.replace('URI:', '%s://%s/' % (scheme, store.bucket)) for a in args]
    cmd = [sys.executable, '-m', 'kiv_torch', argv[0], '--endpoint', store.endpoint, '--cred-path', store.cred_path,
           '--config', store.write_config(name='cli-config.json')] + argv[1:]
    env = {k: v for k, v in os.environ.items() if not k.startswith('KIV_')}
    return subprocess.run(cmd, capture_output=True, text=True, timeout=120, cwd=cwd, env=env)


def uri(store, key):
    return '%s://%s/%s' % ('s3' if store.s3 else 'kiv', store.bucket, key)


def make_tree(root, files):
    for rel, body in files.items():
        path = root / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(body)


TREE = {'a/x.txt': b'caption x', 'a/x.cls': b'1', 'a/b/y.txt': b'caption y' * 100, 'a/b/y.cls': b'2',
        'z.bin': b'\0' * 70000}


def test_cp_ls_du_rm_round_trip(object_store, tmp_path):
    src, back = tmp_path / 'src', tmp_path / 'back'
    make_tree(src, TREE)
    r = run(object_store, 'cp', '-r', '-j', '3', str(src), 'URI:cli/tree')
    assert (r.returncode, r.stdout) == (0, ''), r.stderr
    assert sorted(object_store.keys('cli/')) == sorted('cli/tree/' + k for k in TREE)

    r = run(object_store, 'ls', 'URI:cli/tree/')
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == ['%12s  %s' % ('PRE', uri(object_store, 'cli/tree/a/')),
                                     '%12d  %s' % (70000, uri(object_store, 'cli/tree/z.bin'))]
    r = run(object_store, 'ls', '-r', '--json', 'URI:cli/tree/')
    assert r.returncode == 0, r.stderr
    assert [json.loads(line) for line in r.stdout.splitlines()] == \
        [{'uri': uri(object_store, 'cli/tree/' + k), 'kind': 'object', 'size': len(TREE[k])} for k in sorted(TREE)]
    r = run(object_store, 'du', '--json', 'URI:cli/tree')
    assert json.loads(r.stdout) == {'uri': uri(object_store, 'cli/tree'), 'bytes': sum(map(len, TREE.values())),
                                    'objects': len(TREE)}

    r = run(object_store, 'cp', '-r', 'URI:cli/tree', str(back))
    assert (r.returncode, r.stdout) == (0, ''), r.stderr
    assert {str(p.relative_to(back)): p.read_bytes() for p in back.rglob('*') if p.is_file()} == TREE
    # one object each way, into a directory and under a prefix
    r = run(object_store, 'cp', 'URI:cli/tree/a/x.txt', str(tmp_path) + '/')
    assert r.returncode == 0 and (tmp_path / 'x.txt').read_bytes() == b'caption x', r.stderr
    r = run(object_store, 'cp', str(src / 'z.bin'), 'URI:cli/one/')
    assert r.returncode == 0 and object_store.get('cli/one/z.bin') == TREE['z.bin'], r.stderr

    r = run(object_store, 'rm', 'URI:cli/one/z.bin')
    assert (r.returncode, r.stdout) == (0, uri(object_store, 'cli/one/z.bin') + '\n'), r.stderr
    r = run(object_store, 'rm', '-r', 'URI:cli/tree')
    assert r.returncode == 0, r.stderr
    assert sorted(r.stdout.splitlines()) == sorted(uri(object_store, 'cli/tree/' + k) for k in TREE)
    assert object_store.keys('cli/') == []


@pytest.mark.parametrize('args, code, says', [
    (('ls', 'URI:no/such/prefix/'), 3, 'URI:no/such/prefix/'),
    (('du', 'URI:no/such/prefix/'), 3, 'URI:no/such/prefix/'),
    (('cp', 'URI:no/such.bin', 'LOCAL'), 3, 'URI:no/such.bin'),
    (('cp', '-r', 'URI:no/such/', 'LOCAL'), 3, 'URI:no/such/'),
    (('rm', 'URI:no/such.bin'), 3, 'URI:no/such.bin'),
    (('rm', '-r', 'URI:no/such/'), 3, 'URI:no/such/'),
    (('rm', 'URI:kept/'), 2, 'with -r'),                     # a prefix is deleted only with -r
    (('cp', 'URI:kept/', 'LOCAL'), 2, 'with -r'),
    (('cp', 'LOCAL', 'LOCAL'), 2, 'from the store'),
    (('ckpt', 'ls', 'URI:no/such/'), 3, 'URI:no/such/'),
    (('ckpt', 'rm', 'URI:no/such.pt'), 3, 'URI:no/such.pt'),
    (('pack', 'LOCAL', 'URI:train.tar'), 2, '%06d'),
    (('pack', 'LOCAL', 'URI:train-%06d.tar', '--max-size', 'lots'), 2, 'not a size'),
    (('ls', '--no-such-option', 'URI:kept/'), 2, 'unrecognized'),
])
def test_errors_are_one_line_naming_the_uri_with_a_status(object_store, tmp_path, args, code, says):
    object_store.put('kept/x.bin', b'x')
    local = tmp_path / 'local'
    local.mkdir()
    (local / 'a.txt').write_bytes(b'a')
    args = [str(local) if a == 'LOCAL' else a for a in args]
    r = run(object_store, *args)
    says = says.replace('URI:', uri(object_store, ''))
    assert r.returncode == code, r.stderr
    assert r.stdout == ''
    assert len(r.stderr.strip().splitlines()) == 1 and says in r.stderr, r.stderr
    # nothing was deleted on the way
    assert object_store.get('kept/x.bin') == b'x'


@pytest.mark.parametrize('verb', [['ls'], ['du'], ['cp'], ['rm'], ['pack'], ['index'], ['ckpt'], ['ckpt', 'ls'],
                                  ['ckpt', 'rm'], ['ckpt', 'keep'], []])
def test_every_verb_has_help(verb):
    r = subprocess.run([sys.executable, '-m', 'kiv_torch', *verb, '--help'], capture_output=True, text=True,
                       timeout=60)
    assert r.returncode == 0 and r.stdout.startswith('usage: kiv ' + ' '.join(verb)) and r.stderr == ''


def test_pack_groups_files_into_indexed_shards_no_larger_than_asked(object_store, tmp_path):
    webdataset = pytest.importorskip('webdataset')
    src = tmp_path / 'src'
    files = {}
    for n in range(30):
        files['d%d/%03d.jpg' % (n % 3, n)] = bytes([n]) * (1000 + 97 * n)
        files['d%d/%03d.cls' % (n % 3, n)] = str(n % 4).encode()
        if n % 5 == 0:
            files['d%d/%03d.seg.png' % (n % 3, n)] = b'seg%d' % n
    files['README'] = b'no extension: not a sample'
    make_tree(src, files)
    r = run(object_store, 'pack', str(src), 'URI:packed/train-%06d.tar', '--max-size', '20KB')
    assert r.returncode == 0, r.stderr
    shards = r.stdout.splitlines()
    assert len(shards) > 2 and shards[0] == uri(object_store, 'packed/train-000000.tar')
    # each shard uploaded with its index and layout, none larger than asked
    keys = set(object_store.keys('packed/'))
    for s in shards:
        stem = s.split('/', 3)[3][:-4]
        assert {stem + '.tar', stem + '.idx', stem + '.layout'} <= keys
        assert len(object_store.get(stem + '.tar')) <= 20000
    # webdataset reads the same samples out of the shards as the files make
    got = {}
    for s in shards:
        data = object_store.get(s.split('/', 3)[3])
        for sample in webdataset.tariterators.group_by_keys(
                webdataset.tariterators.tar_file_expander([{'stream': io.BytesIO(data), 'url': s}])):
            got[sample['__key__']] = {k: v for k, v in sample.items() if not k.startswith('__')}
    want = {}
    for rel, body in files.items():
        if '.' in rel.rsplit('/', 1)[-1]:
            key, ext = rel.split('.', 1)
            want.setdefault(key, {})[ext] = body
    assert got == want
    # and TarShards over them, by brace pattern, from their layout files
    pytest.importorskip('torch')
    from kiv_torch import StoreInfo, TarShards
    store = StoreInfo(object_store.endpoint, cred_path=object_store.cred_path,
                      config_path=object_store.write_config(name='read.json'))
    pattern = uri(object_store, 'packed/train-{000000..%06d}.tar' % (len(shards) - 1))
    ours = {s['__key__']: {k: v for k, v in s.items() if not k.startswith('__')} for s in TarShards(store, pattern)}
    assert ours == want


def test_index_shards_named_by_a_brace_pattern(object_store, tmp_path):
    for n in range(3):
        buf = io.BytesIO()
        with tarfile.open(fileobj=buf, mode='w') as t:
            info = tarfile.TarInfo('s%d.txt' % n)
            info.size = 1
            t.addfile(info, io.BytesIO(b'x'))
        object_store.put('idx/t-%02d.tar' % n, buf.getvalue())
    r = run(object_store, 'index', 'URI:idx/t-{00..02}.tar')
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == [uri(object_store, 'idx/t-%02d.idx' % n) for n in range(3)]
    r = run(object_store, 'index', 'URI:idx/t-{00..03}.tar')
    assert r.returncode == 3 and uri(object_store, 'idx/t-03.tar') in r.stderr and r.stdout == ''


def test_ckpt_ls_keep_rm(object_store):
    pytest.importorskip('torch')
    import torch
    from kiv_torch import StoreInfo, checkpoint
    store = StoreInfo(object_store.endpoint, cred_path=object_store.cred_path,
                      config_path=object_store.write_config(name='ckpt.json'))
    for step in (900, 1000, 1100):
        checkpoint.save({'w': torch.zeros(step)}, uri(object_store, 'run/step-%d.pt' % step), store=store)
    r = run(object_store, 'ckpt', 'ls', '--json', 'URI:run')
    assert r.returncode == 0, r.stderr
    listed = [json.loads(line) for line in r.stdout.splitlines()]
    assert [c['uri'] for c in listed] == [uri(object_store, 'run/step-%d.pt' % s) for s in (900, 1000, 1100)]
    assert all(c['kind'] == 'object' and c['size'] > 0 for c in listed)
    r = run(object_store, 'ckpt', 'keep', '1', 'URI:run')
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == [uri(object_store, 'run/step-%d.pt' % s) for s in (900, 1000)]
    r = run(object_store, 'ckpt', 'rm', 'URI:run/step-1100.pt')
    assert (r.returncode, r.stdout) == (0, uri(object_store, 'run/step-1100.pt') + '\n'), r.stderr
    r = run(object_store, 'ckpt', 'ls', 'URI:run')
    assert r.returncode == 3 and r.stdout == ''

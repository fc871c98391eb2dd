"""The module's type stubs: they name everything the built module has (stubtest), typical use
type-checks cleanly under mypy --strict, wrong calls are reported, and the install rules put the
stubs where mypy finds them without any MYPYPATH."""

import ast
import os
import re
import shutil
import subprocess
import sys
import textwrap

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
STUB = os.path.join(REPO, 'src', 'module', 'kiv_connector.pyi')
USAGE = os.path.join(HERE, 'typing_usage.py')

pytest.importorskip('mypy', reason='mypy is installed by tools/setup.sh (tools/requirements.txt)')


def mypy(tmp_path, files, mypypath=None, pythonpath=None):
    env = {k: v for k, v in os.environ.items() if k not in ('MYPYPATH', 'PYTHONPATH')}
    if mypypath:
        env['MYPYPATH'] = mypypath
    if pythonpath:
        env['PYTHONPATH'] = pythonpath
    out = subprocess.run([sys.executable, '-m', 'mypy', '--strict', '--no-error-summary', '--show-error-codes',
                          '--cache-dir', str(tmp_path / 'mypy-cache'), '--python-executable', sys.executable]
                         + [str(f) for f in files], capture_output=True, text=True, env=env, cwd=tmp_path,
                         timeout=600)
    return out.returncode, out.stdout + out.stderr


@pytest.fixture
def stub_dir(tmp_path):
    d = tmp_path / 'stubs'
    d.mkdir()
    shutil.copy(STUB, d / 'kiv_connector.pyi')
    return str(d)


# Each line must be reported; the comment names what is wrong with it.
WRONG = '''\
import kiv_connector as kc
ds = kc.new_kiv_dataset("e:80", cred_file="/c.json")  # no such keyword
o = ds.open_ro("bucket", "key", size="10")  # size is an int
ds.list(bucket="b", prefix="p")  # positional only
n: str = o.read()  # read returns bytes
o.write("text")  # write takes a buffer, not str
ds.open_wo("bucket")  # key missing
kc.new_data_object(key=1)  # key is a str
ds.list_from_tar("b", "t", "i", ["0"], [1])  # chunks are ints
ds.no_such_method()  # unknown attribute
'''


def test_typical_use_is_clean_and_wrong_calls_are_reported(tmp_path, stub_dir):
    rc, out = mypy(tmp_path, [USAGE], mypypath=stub_dir)
    assert rc == 0, out

    wrong = tmp_path / 'wrong_usage.py'
    wrong.write_text(WRONG)
    rc, out = mypy(tmp_path, [wrong], mypypath=stub_dir)
    assert rc == 1, out
    reported = {int(m.group(1)) for m in re.finditer(r'wrong_usage\.py:(\d+): error', out)}
    expected = {i + 1 for i, line in enumerate(WRONG.splitlines()) if '#' in line}
    assert reported == expected, out


def test_installed_stubs_are_found(tmp_path):
    """Whichever module the tests import: the pip-installed one has its stubs beside it; a
    development build is installed here with its own install rules."""
    import kiv_connector
    site = os.path.dirname(os.path.abspath(kiv_connector.__file__))
    if not os.path.isfile(os.path.join(site, 'kiv_connector-stubs', '__init__.pyi')):
        build = os.path.dirname(site)
        if not os.path.isfile(os.path.join(build, 'cmake_install.cmake')):
            pytest.fail('kiv_connector at %s has no stubs beside it and is not in a build directory' % site)
        site = str(tmp_path / 'prefix')
        out = subprocess.run(['cmake', '--install', build, '--prefix', site], capture_output=True, text=True)
        assert out.returncode == 0, out.stdout + out.stderr
    assert os.path.isfile(os.path.join(site, 'kiv_connector-stubs', '__init__.pyi'))
    with open(os.path.join(site, 'kiv_connector-stubs', '__init__.pyi')) as f, open(STUB) as g:
        assert f.read() == g.read(), 'installed stubs differ from the source tree'

    usage = tmp_path / 'use.py'
    usage.write_text(textwrap.dedent('''\
        import kiv_connector
        ds = kiv_connector.new_kiv_dataset("e:80")
        data: bytes = ds.open_ro("b", "k").read()
        wrong: int = ds.open_ro("b", "k").read()
        '''))
    rc, out = mypy(tmp_path, [usage], pythonpath=site)
    # found through the installed stubs: only the deliberate mismatch is reported
    assert rc == 1, out
    assert re.findall(r'use\.py:(\d+): error', out) == ['4'], out
    assert 'import-not-found' not in out and 'import-untyped' not in out, out


# Differences stubtest sees that are intended: pybind11's metaclass; the buffer of a mapped object,
# given by the C type slot (3.11 has no __buffer__ method); classes made only by the module, whose
# constructors raise TypeError.
STUBTEST_ALLOW = r"""
kiv_connector\.(DataObject|DataSet|IDataObjectIterator)
kiv_connector\.DataObject\.__buffer__
kiv_connector\.(DataObject|IDataObjectIterator)\.__init__
"""


def test_stubs_match_the_built_module(tmp_path, stub_dir):
    import kiv_connector
    allow = tmp_path / 'allow.txt'
    allow.write_text(STUBTEST_ALLOW)
    env = dict(os.environ, MYPYPATH=stub_dir)
    env['PYTHONPATH'] = os.pathsep.join([os.path.dirname(os.path.abspath(kiv_connector.__file__))] +
                                        ([env['PYTHONPATH']] if env.get('PYTHONPATH') else []))
    out = subprocess.run([sys.executable, '-m', 'mypy.stubtest', '--allowlist', str(allow),
                          '--mypy-config-file', os.devnull, 'kiv_connector'],
                         capture_output=True, text=True, env=env, cwd=tmp_path, timeout=600)
    assert out.returncode == 0, out.stdout + out.stderr


def _split_params(inner):
    out, depth, cur = [], 0, ''
    for ch in inner:
        depth += ch in '[(' and 1 or (-1 if ch in '])' else 0)
        if ch == ',' and depth == 0:
            out.append(cur.strip())
            cur = ''
        else:
            cur += ch
    return [p for p in out + [cur.strip()] if p]


def runtime_keywords(name, obj):
    """Keyword names of a binding's function, from the signatures pybind11 writes in its docstring
    (every overload); unnamed arguments (arg0...) and those before '/' cannot be given by keyword."""
    names = set()
    for line in (obj.__doc__ or '').splitlines():
        m = re.match(r'^(?:\d+\. )?%s\((.*)\) -> ' % re.escape(name), line)
        if not m:
            continue
        params = [p.split(':')[0].split('=')[0].strip() for p in _split_params(m.group(1))]
        if '/' in params:
            params = params[params.index('/') + 1:]
        names |= {p for p in params if p != 'self' and not re.fullmatch(r'arg\d+|\*.*', p)}
    return names


def test_stub_keyword_names_are_the_bindings():
    import kiv_connector
    with open(STUB) as f:
        tree = ast.parse(f.read())
    checked = set()
    for node in tree.body:
        owner, defs = kiv_connector, [node]
        if isinstance(node, ast.ClassDef):
            if node.name.startswith('_'):
                continue
            owner, defs = getattr(kiv_connector, node.name), node.body
        for fn in defs:
            if not isinstance(fn, ast.FunctionDef) or not hasattr(owner, fn.name) or fn.name == '__init__':
                continue
            obj = getattr(owner, fn.name)
            if isinstance(obj, property):
                continue
            stub = {a.arg for a in fn.args.args + fn.args.kwonlyargs} - {'self'}
            assert stub == runtime_keywords(fn.name, obj), '%s.%s' % (getattr(owner, '__name__', ''), fn.name)
            checked.add(fn.name)
    assert {'open_ro', 'list_from_tar', 'read', 'new_kiv_dataset'} <= checked, checked


# kiv_torch: inline annotations (py.typed) over the stubs above. Each line must be reported.
TORCH_WRONG = '''\
from kiv_torch import ObjectMapDataset, ShardedIterableDataset, StoreInfo, TarShards, upload_shard
store_info = StoreInfo("http://e:80")
keys = ObjectMapDataset(store_info, "b", prefix="p/")
StoreInfo(endpoint=80)  # endpoint is a str
ObjectMapDataset(store_info, "b", prefix=["p/"])  # prefix is a str
n: str = keys[0][1]  # a sample is (key, data bytes) without a transform
ShardedIterableDataset(keys, equal="keep")  # drop or pad
TarShards(store_info, "b", ["s/0.tar"]).stream(0)  # ids are a sequence
ShardedIterableDataset(keys).state_dict(samples_seen="10")  # a count
upload_shard("a.tar", "kiv://b/a.tar")  # the store is named
'''


def test_kiv_torch_use_is_clean_and_wrong_calls_are_reported(tmp_path, stub_dir):
    pytest.importorskip('torch')
    wrong = tmp_path / 'torch_wrong.py'
    wrong.write_text(TORCH_WRONG)
    usage = os.path.join(HERE, 'kiv_torch_usage.py')
    # one run: torch is analysed once
    rc, out = mypy(tmp_path, [usage, wrong], mypypath=os.pathsep.join([stub_dir, os.path.join(REPO, 'python')]))
    assert 'kiv_torch_usage.py' not in out, out
    reported = {int(m.group(1)) for m in re.finditer(r'torch_wrong\.py:(\d+): error', out)}
    assert reported == {i + 1 for i, line in enumerate(TORCH_WRONG.splitlines()) if '#' in line}, out

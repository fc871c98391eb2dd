"""The user guide's examples run as written: the store command the guide begins with
(tools/local-store, evaluated by the shell as the guide says), then every ```python block of
docs/user-guide.md, one after the other in one interpreter, against that store."""

import os
import re
import subprocess
import sys

import pytest

from kivstore_fixture import ENDPOINT, vhost_names_resolve

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
GUIDE = os.path.join(REPO, 'docs', 'user-guide.md')
STORE_COMMAND = 'eval "$(tools/local-store)"'


def guide_text():
    return open(GUIDE, encoding='utf-8').read()


def guide_code():
    return re.findall(r'^```python\n(.*?)^```$', guide_text(), flags=re.S | re.M)


@pytest.fixture
def state_home(tmp_path):
    """A private state directory for the guide's store, stopped afterwards."""
    home = tmp_path / 'state'
    env = dict(os.environ, XDG_STATE_HOME=str(home))
    yield env
    subprocess.run([os.path.join(REPO, 'tools', 'local-store'), 'stop'], env=env, timeout=30, check=False)


def test_the_guide_begins_with_the_store_command():
    text = guide_text()
    first_code = text.index('```python')
    assert STORE_COMMAND in text[:first_code]


def test_the_guide_examples_run(state_home, tmp_path):
    pytest.importorskip('torch')
    bad = vhost_names_resolve([ENDPOINT, 'kiv-data.' + ENDPOINT])
    if bad is not None:
        pytest.fail('%s does not resolve: run the tests under tools/vhost-run' % bad, pytrace=False)
    blocks = guide_code()
    assert len(blocks) >= 8
    env = dict(state_home)
    for k in ('KIV_ENDPOINT', 'KIV_ACCESS_KEY_ID', 'KIV_ACCESS_KEY_SECRET', 'KIV_SESSION_TOKEN'):
        env.pop(k, None)
    script = tmp_path / 'guide.py'
    script.write_text('\n\n'.join(blocks))
    run = 'cd %s && %s && cd %s && exec %s %s' % (REPO, STORE_COMMAND, tmp_path, sys.executable, script)
    r = subprocess.run(['bash', '-c', run], env=env, capture_output=True, text=True, timeout=300)
    assert r.returncode == 0, r.stderr[-4000:]
    # the guide prints nothing, and neither does the library
    assert r.stdout == ''
    # the endpoint is the store's HTTPS one, verified through the bundle the command wrote
    again = subprocess.run([os.path.join(REPO, 'tools', 'local-store'), 'status'], env=env, capture_output=True,
                           text=True, timeout=30)
    assert again.returncode == 0 and 'KIV_ENDPOINT=https://%s:' % ENDPOINT in again.stdout

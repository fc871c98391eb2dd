"""The user guide's examples run as written: every ```python block of docs/user-guide.md, one
after the other in one interpreter, against the local store (endpoint and credentials from
the environment, as the guide sets them)."""

import os
import re
import subprocess
import sys

import pytest

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
GUIDE = os.path.join(REPO, 'docs', 'user-guide.md')


def guide_code():
    text = open(GUIDE, encoding='utf-8').read()
    return re.findall(r'^```python\n(.*?)^```$', text, flags=re.S | re.M)


def test_the_guide_examples_run(kivstore_vhosts, tmp_path):
    pytest.importorskip('torch')
    store = kivstore_vhosts
    blocks = guide_code()
    assert len(blocks) >= 8
    env = dict(os.environ, KIV_ENDPOINT=store.endpoint, KIV_ACCESS_KEY_ID=store.key_id,
               KIV_ACCESS_KEY_SECRET=store.secret, XDG_STATE_HOME=str(tmp_path / 'state'))
    env.pop('KIV_SESSION_TOKEN', None)
    script = tmp_path / 'guide.py'
    script.write_text('\n\n'.join(blocks))
    r = subprocess.run([sys.executable, str(script)], cwd=tmp_path, env=env, capture_output=True, text=True,
                       timeout=300)
    assert r.returncode == 0, r.stderr[-4000:]
    # the guide prints nothing, and neither does the library
    assert r.stdout == ''

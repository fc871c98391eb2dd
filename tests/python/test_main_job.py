"""The main job (examples/train_loop.py) at a small size, as a user runs it: it learns to read
the held-out digits (validation accuracy above chance) and its stop and resume are exact."""

import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

from kivstore_fixture import ENDPOINT, vhost_names_resolve

REPO = Path(__file__).resolve().parents[2]

# 20 batches an epoch: the checkpoint falls in the middle of the second epoch and the resumed
# run crosses into the third
SMALL = ['--samples', '1280', '--shards', '3', '--val-shards', '2', '--batch', '64', '--workers', '2',
         '--steps', '45', '--checkpoint-step', '25', '--stop-after', '4']


@pytest.mark.parametrize('dialect', ['kiv', 's3'])
def test_main_job_learns_the_held_out_digits_and_resumes_exactly(tmp_path, dialect):
    # the job starts a store of its own, under the names tools/vhost-run maps
    bad = vhost_names_resolve([ENDPOINT, 'kiv-demo.' + ENDPOINT])
    if bad is not None and dialect == 'kiv':
        pytest.fail('%s does not resolve to 127.0.0.1: run the tests under tools/vhost-run' % bad, pytrace=False)
    env = dict(os.environ, TMPDIR=str(tmp_path))
    job = [sys.executable, str(REPO / 'examples' / 'train_loop.py'), *SMALL, '--endpoint-dialect', dialect]
    r = subprocess.run(job, env=env, capture_output=True, text=True, timeout=600)
    out = r.stdout
    assert r.returncode == 0, 'exit %d\nstdout:\n%s\nstderr:\n%s' % (r.returncode, out, r.stderr[-4000:])
    assert 'FAILED' not in out

    resume = re.search(r"resume +steps 25\.\.44: 20 batches, 1280 samples, each equal to the reference run's: "
                       r"(\w+)\n +final weights equal: (\w+)", out)
    assert resume, out
    assert resume.groups() == ('True', 'True'), out

    acc = re.search(r'validation +accuracy on the (\d+) held-out digits: ([0-9.]+) after the reference run, '
                    r'([0-9.]+) after the resumed run', out)
    assert acc, out
    held, reference, resumed = int(acc[1]), float(acc[2]), float(acc[3])
    assert held == 359  # a fifth of the 1,797 digits
    # chance is 0.10; equal weights score equally
    assert 0.4 < reference <= 1.0, out
    assert resumed == reference, out
    assert re.search(r'^ok \(logs in ', out, re.M), out

#!/usr/bin/env bash
# The main job on a fresh machine: installs what it needs (torch 2.13.0 first, the CPU build),
# builds and installs the module with kiv_torch, starts the local object store, packs images of
# handwritten digits into tar shards, trains on them with a checkpoint, a stop and an exact
# resume, and scores the network on held-out digits (examples/train_loop.py; its --help lists
# the sizes).
#   tools/demo.sh [--samples N] [--steps S] [--checkpoint-step K] [--plot] ...
# KIV_VENV names another virtual environment to install into (default: .venv).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
bash tools/setup.sh
venv=${KIV_VENV:-$here/.venv}
# pinned and before anything that depends on it: another version would pull a CUDA build
"$venv/bin/python" -m pip install -q "torch==2.13.0"
"$venv/bin/python" -m pip install -q -r "$here/examples/requirements.txt"
"$venv/bin/python" -m pip install -q --no-build-isolation "$here"
# the store's virtual-host names resolve to loopback inside a private mount namespace
exec "$here/tools/vhost-run" -- "$venv/bin/python" "$here/examples/train_loop.py" "$@"

#!/usr/bin/env bash
# The main job on a fresh machine: installs what it needs (torch 2.13.0 first, the CPU build),
# builds and installs the module with kiv_torch, starts the local object store, packs a
# generated image data set into tar shards and trains on it with a checkpoint, a stop and an
# exact resume (examples/train_loop.py; its --help lists the sizes).
#   tools/demo.sh [--samples N] [--steps S] [--checkpoint-step K] ...
# KIV_VENV names another virtual environment to install into (default: .venv).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
bash tools/setup.sh
venv=${KIV_VENV:-$here/.venv}
# pinned and before anything that depends on it: another version would pull a CUDA build
"$venv/bin/python" -m pip install -q "torch==2.13.0"
"$venv/bin/python" -m pip install -q --no-build-isolation "$here"
# the store's virtual-host names resolve to loopback inside a private mount namespace
exec "$here/tools/vhost-run" -- "$venv/bin/python" "$here/examples/train_loop.py" "$@"

#!/usr/bin/env bash
# Development loop without touching the shared virtual environment's installed module:
# builds the module (and the C++ tests) into a build directory of one's own and runs
# pytest against it, inside tools/vhost-run.
#   KIV_BUILD_DIR=build/mine tools/dev-pytest.sh [pytest args...]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
venv=${KIV_VENV:-$here/.venv}
bdir=${KIV_BUILD_DIR:-build/dev}
case "$bdir" in /*) ;; *) bdir="$here/$bdir" ;; esac
if [ ! -f "$bdir/build.ninja" ]; then
  cmake -S . -B "$bdir" -G Ninja -DKIV_BUILD_TESTS=ON -DKIV_BUILD_MODULE=ON \
    -DPython_EXECUTABLE="$venv/bin/python" \
    -Dpybind11_DIR="$("$venv/bin/python" -m pybind11 --cmakedir)" >/dev/null
fi
cmake --build "$bdir" -j "${KIV_JOBS:-2}" --target kiv_connector
export PYTHONPATH="$bdir/src:$here/python${PYTHONPATH:+:$PYTHONPATH}"
export PATH="$venv/bin:$PATH"
cd "$here/tests/python"
exec "$here/tools/vhost-run" --no-dns -- python -m pytest -q -p no:cacheprovider "$@"

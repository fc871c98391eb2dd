#!/bin/bash
# Builds and runs the tar index fuzzer. Usage: tools/fuzz/run-tar-index-fuzz.sh [seconds]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
secs=${1:-180}
out=${FUZZ_DIR:-$root/build/fuzz-tar-index}
mkdir -p "$out/corpus"
src="$root/src/tar"
# the tar code is compiled instrumented; the rest of the runtime comes from the library
cmake -S "$root" -B "$out/lib" -G Ninja -DKIV_BUILD_MODULE=OFF >/dev/null
cmake --build "$out/lib" --target kiv_zentho -j2 >/dev/null
clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -I"$root/src" -I"$root" "$here/tar_index_fuzz.cpp" \
  "$src/tar_archive.cpp" "$src/tar_core.cpp" "$src/buffered_file.cpp" "$src/crc32c.cpp" \
  "$out/lib/src/libkiv_zentho.a" -lz -lssl -lcrypto -laio -lpthread \
  -o "$out/tar_index_fuzz"
# seeds: a valid index of the fixed archive (counts 0 1 2 3 1 1), and a small archive
python3 - "$out/corpus" <<'PY'
import os, struct, sys, zlib, io, tarfile
out = sys.argv[1]
open(os.path.join(out, "counts"), "wb").write(b"\x02" + struct.pack("<4I", 1, 2, 3, 2))
buf = io.BytesIO()
with tarfile.open(fileobj=buf, mode="w", format=tarfile.PAX_FORMAT) as t:
    for name, data in [("a", b"x" * 100), ("b" * 120, b"y" * 700), ("c", b"")]:
        info = tarfile.TarInfo(name); info.size = len(data)
        t.addfile(info, io.BytesIO(data))
open(os.path.join(out, "archive"), "wb").write(b"\x03" + buf.getvalue())
PY
"$out/tar_index_fuzz" -max_total_time="$secs" -max_len=20000 "$out/corpus"

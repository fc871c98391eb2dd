#!/bin/bash
# Builds and runs the differential tar fuzzer (the reader against Python's
# tarfile, sparse members included). Usage: tools/fuzz/run-tar-diff-fuzz.sh [seconds]
# Seeds are archives made by GNU tar (gnu and posix formats, sparse files in
# every map version) and by tarfile; a finding is kept as crash-* in the
# current directory and replays with: build/fuzz-tar-diff/tar_diff_fuzz crash-...
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
secs=${1:-600}
out=${FUZZ_DIR:-$root/build/fuzz-tar-diff}
mkdir -p "$out/corpus"
src="$root/src/tar"
# the tar code is compiled instrumented; the rest of the runtime comes from the library
cmake -S "$root" -B "$out/lib" -G Ninja -DKIV_BUILD_MODULE=OFF >/dev/null
cmake --build "$out/lib" --target kiv_zentho -j2 >/dev/null
clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -I"$root/src" -I"$root" "$here/tar_diff_fuzz.cpp" \
  "$src/tar_archive.cpp" "$src/tar_core.cpp" "$src/buffered_file.cpp" "$src/crc32c.cpp" \
  "$out/lib/src/libkiv_zentho.a" -lz -lssl -lcrypto -laio -lpthread \
  -o "$out/tar_diff_fuzz"
seeds=$(mktemp -d)
trap 'rm -rf "$seeds"' EXIT
python3 - "$seeds" <<'PY'
import os, sys
d = sys.argv[1]
os.makedirs(os.path.join(d, "t/sub"))
def sparse(name, size, runs):
    with open(os.path.join(d, "t", name), "wb") as f:
        for off, n in runs:
            f.seek(off)
            f.write(bytes((off + i) % 251 for i in range(n)))
        f.truncate(size)
sparse("holes", 20000, [(4096, 100), (12288, 700)])
# holes between 4 KiB blocks (the file system's unit) and at the end: an
# old GNU header with an extension block
sparse("many", 6 * 8192 + 4096, [(k * 8192, 10 + k) for k in range(6)])
sparse("empty-sparse", 9000, [])
for name, data in [("a", b"alpha\n"), ("sub/b" , b"b" * 700), ("e", b""), ("l" * 120, b"long")]:
    with open(os.path.join(d, "t", name), "wb") as f:
        f.write(data)
os.symlink("a", os.path.join(d, "t/link"))
PY
cd "$seeds/t"
tar --sparse --format=gnu -cf "$out/corpus/gnu-sparse.tar" .
for v in 0.0 0.1 1.0; do tar --sparse --format=posix --sparse-version=$v -cf "$out/corpus/pax-sparse-$v.tar" .; done
tar --format=ustar -cf "$out/corpus/ustar.tar" a sub e link
python3 - "$out/corpus" <<'PY'
import io, os, sys, tarfile
for tag, fmt in [("gnu", tarfile.GNU_FORMAT), ("pax", tarfile.PAX_FORMAT), ("ustar", tarfile.USTAR_FORMAT)]:
    with tarfile.open(os.path.join(sys.argv[1], "tarfile-" + tag + ".tar"), "w", format=fmt) as t:
        for name in sorted(os.listdir(".")):
            if tag == "ustar" and len(name) > 100:
                continue
            t.add(name)
PY
cd - >/dev/null
cat > "$out/tar.dict" <<'DICT'
"GNU.sparse.map="
"GNU.sparse.size="
"GNU.sparse.realsize="
"GNU.sparse.offset="
"GNU.sparse.numbytes="
"GNU.sparse.numblocks="
"GNU.sparse.major="
"GNU.sparse.minor="
"GNU.sparse.name="
"path="
"linkpath="
"size="
"ustar\x0000"
"ustar  \x00"
"\x0a"
DICT
"$out/tar_diff_fuzz" -max_total_time="$secs" -max_len=131072 -dict="$out/tar.dict" "$out/corpus"

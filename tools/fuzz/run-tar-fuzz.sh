#!/bin/bash
# Builds and runs the tar header fuzzer. Usage: tools/fuzz/run-tar-fuzz.sh [seconds]
# (the index fuzzer has its own runner, run-tar-index-fuzz.sh)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
secs=${1:-180}
out=${FUZZ_DIR:-$root/build/fuzz-tar-header}
mkdir -p "$out/corpus"
src="$root/src/tar"
# the codec is compiled instrumented; the rest of the runtime comes from the library
cmake -S "$root" -B "$out/lib" -G Ninja -DKIV_BUILD_MODULE=OFF >/dev/null
cmake --build "$out/lib" --target kiv_zentho -j2 >/dev/null
clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -I"$root/src" -I"$root" "$here/tar_header_fuzz.cpp" \
  "$src/tar_core.cpp" "$src/buffered_file.cpp" \
  "$out/lib/src/libkiv_zentho.a" -lssl -lcrypto -laio -lpthread \
  -o "$out/tar_header_fuzz"
# seeds: archives as tarfile writes them (GNU, pax, ustar; long names and links,
# a directory, a unicode name) read directly and buffered, and a base-256 size
python3 - "$out/corpus" <<'PY'
import io, os, sys, tarfile
out = sys.argv[1]
def archive(fmt, entries):
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w", format=fmt) as t:
        for name, data, kind, link in entries:
            info = tarfile.TarInfo(name)
            if kind == "sym":
                info.type, info.linkname = tarfile.SYMTYPE, link
                t.addfile(info)
            elif kind == "dir":
                info.type = tarfile.DIRTYPE
                t.addfile(info)
            else:
                info.size = len(data)
                t.addfile(info, io.BytesIO(data))
    return buf.getvalue()
entries = [("d", b"", "dir", ""), ("a", b"x" * 100, "reg", ""), ("b" * 120, b"y" * 700, "reg", ""),
           ("p/" * 70 + "q", b"", "reg", ""), ("s", b"", "sym", "t" * 150), ("\u00e9t\u00e9", b"u", "reg", "")]
for tag, fmt in [("gnu", tarfile.GNU_FORMAT), ("pax", tarfile.PAX_FORMAT)]:
    a = archive(fmt, entries)
    open(os.path.join(out, tag), "wb").write(b"\x00" + a)
    open(os.path.join(out, tag + "-buffered"), "wb").write(b"\x1b" + a)
u = archive(tarfile.USTAR_FORMAT, [("m" * 60 + "/" + "n" * 60, b"z", "reg", "")])
open(os.path.join(out, "ustar"), "wb").write(b"\x02" + u)
big = tarfile.TarInfo("big")
big.size = 10 << 30
open(os.path.join(out, "base256"), "wb").write(b"\x00" + big.tobuf(tarfile.GNU_FORMAT))
PY
"$out/tar_header_fuzz" -max_total_time="$secs" -max_len=20000 "$out/corpus"

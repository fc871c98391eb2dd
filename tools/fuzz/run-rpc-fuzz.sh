#!/bin/bash
# Builds and runs the RPC framing fuzzer. Usage: tools/fuzz/run-rpc-fuzz.sh [seconds]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
secs=${1:-180}
out=${FUZZ_DIR:-$root/build/fuzz-rpc}
mkdir -p "$out/corpus"
src="$root/src/zentho"
# the framing code is compiled instrumented; the rest of the runtime comes from the library
cmake -S "$root" -B "$out/lib" -G Ninja -DKIV_BUILD_MODULE=OFF >/dev/null
cmake --build "$out/lib" --target kiv_zentho -j2 >/dev/null
clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -I"$root/src" "$here/rpc_frame_fuzz.cpp" \
  "$src/rpc/rpc.cpp" "$src/rpc/out-of-order-execution.cpp" \
  -Wl,--allow-multiple-definition "$out/lib/src/libkiv_zentho.a" -lssl -lcrypto -laio -lpthread \
  -o "$out/rpc_frame_fuzz"
python3 - "$out/corpus" <<'PY'
import struct, sys
d = sys.argv[1]
M = 0x87DE5D02E6AB95C7
def hdr(size, fn=1, tag=1, ver=0): return struct.pack('<QIIQQQ', M, ver, size, fn, tag, 0)
open(d + '/two-requests', 'wb').write(b'\x80' + hdr(8) + b'12345678' + hdr(0, tag=2))
open(d + '/responses-in-order', 'wb').write(b'\x05' + hdr(3, tag=1) + b'abc' + hdr(20, tag=2) + b'x' * 20)
open(d + '/responses-swapped', 'wb').write(b'\x80' + hdr(0, tag=2) + hdr(4, tag=1) + b'wxyz')
open(d + '/list-batch', 'wb').write(b'\x81' + hdr(28, fn=0x100006753) + bytes(16) + struct.pack('<iii', 0, 4, 7))
open(d + '/pipelined', 'wb').write(b'\x80' + b''.join(hdr(1, tag=t) + b'p' for t in range(1, 9)))
PY
"$out/rpc_frame_fuzz" -max_total_time="$secs" -max_len=4096 -timeout=10 "$out/corpus"

#!/bin/bash
# Builds and runs the shared-listing message fuzzer. Usage: tools/fuzz/run-mp-fuzz.sh [seconds]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
secs=${1:-180}
out=${FUZZ_DIR:-$root/build/fuzz-mp}
mkdir -p "$out/corpus"
# the message code is compiled instrumented; the rest comes from the libraries
cmake -S "$root" -B "$out/lib" -G Ninja -DKIV_BUILD_MODULE=OFF >/dev/null
cmake --build "$out/lib" --target kiv_dataset -j2 >/dev/null
lib="$out/lib/src"
clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -I"$root/src" "$here/mp_message_fuzz.cpp" \
  "$root/src/iterator/mp_iterator.cpp" \
  -Wl,--allow-multiple-definition "$lib/libkiv_iterator.a" "$lib/libkiv_object.a" "$lib/libkiv_kivfs.a" \
  "$lib/libkiv_tar.a" "$lib/libkiv_config.a" "$lib/libkiv_zentho.a" \
  -ltinyxml2 -lz -lssl -lcrypto -laio -lpthread -o "$out/mp_message_fuzz"
python3 - "$out/corpus" <<'PY'
import struct, sys
d = sys.argv[1]
def rec(key, size, label=b''): return struct.pack('<i', len(key)) + key + struct.pack('<qi', size, len(label)) + label
def resp(recs):
    area = b''.join(recs) + b'\0'
    return area + struct.pack('<iiQ', len(recs), 0, len(area))
key = bytes(16)  # the fuzzed service's job key
open(d + '/client-batch', 'wb').write(b'\0' + resp([rec(b'/b/k1', 3), rec(b'', -5, b'failed to list objects')]))
open(d + '/client-end', 'wb').write(b'\0' + resp([]))
open(d + '/client-refused', 'wb').write(b'\0' + b'\0' + struct.pack('<iiQ', 0, 13, 1))
open(d + '/service-ask', 'wb').write(b'\1\0' + key + struct.pack('<iii', 1, 4, 7))
open(d + '/service-fail', 'wb').write(b'\1\1' + key + struct.pack('<iii', 2, 4, 7))
open(d + '/service-many', 'wb').write(b'\1\0' + b'xx' + key + struct.pack('<iii', 3, 1000, 7))
open(d + '/service-other-job', 'wb').write(b'\1\0' + b'k' * 16 + struct.pack('<iii', 1, 4, 7))
open(d + '/service-second-process', 'wb').write(b'\1\0' + key + struct.pack('<iii', 1, 4, 8))
PY
"$out/mp_message_fuzz" -max_total_time="$secs" -max_len=4096 -timeout=10 -rss_limit_mb=4096 "$out/corpus"

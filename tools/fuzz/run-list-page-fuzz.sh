#!/bin/bash
# Builds and runs the listing-page fuzzer (one-pass reader against the XML parser).
# Usage: tools/fuzz/run-list-page-fuzz.sh [seconds]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
secs=${1:-180}
out=${FUZZ_DIR:-$root/build/fuzz-list-page}
mkdir -p "$out/corpus"
cmake -S "$root" -B "$out/lib" -G Ninja -DKIV_BUILD_MODULE=OFF >/dev/null
cmake --build "$out/lib" --target kiv_zentho -j2 >/dev/null
clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -I"$root/src" "$here/list_page_fuzz.cpp" \
  "$out/lib/src/libkiv_zentho.a" -ltinyxml2 -lssl -lcrypto -laio -lpthread \
  -o "$out/list_page_fuzz"
printf '<?xml version="1.0" encoding="UTF-8"?>\n<ListBucketResult xmlns="http://x/doc/2006-03-01/"><Name>b</Name><Contents><Key>a&amp;b</Key><LastModified>2024-01-01T00:00:10.000Z</LastModified><ETag>&quot;e&quot;</ETag><Size>3</Size><Owner><ID>o</ID></Owner></Contents><CommonPrefixes><Prefix>p/</Prefix></CommonPrefixes><NextContinuationToken>t</NextContinuationToken></ListBucketResult>' > "$out/corpus/page"
printf '<ListBucketResult>\n  <Contents>\n    <Key> k 1</Key>\n    <Size> 7</Size>\n  </Contents>\n  <Contents><Key></Key><Size/></Contents>\n</ListBucketResult>\n' > "$out/corpus/indented"
"$out/list_page_fuzz" -max_total_time="$secs" -max_len=4000 -dict=<(printf '"<Contents>"\n"</Contents>"\n"<Key>"\n"</Key>"\n"<Size>"\n"</Size>"\n"<LastModified>"\n"</LastModified>"\n"<CommonPrefixes>"\n"<Prefix>"\n"</Prefix>"\n"<NextContinuationToken>"\n"<IsTruncated>"\n"false"\n"&amp;"\n"&#x41;"\n"<![CDATA["\n"<!--"\n"/>"\n') "$out/corpus"

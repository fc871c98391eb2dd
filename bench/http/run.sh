#!/bin/bash
# HTTP benchmark on loopback against nginx: keep-alive GETs/s of a 4 KiB body
# and MB/s of one 256 MiB body, for this client, libcurl (one reused easy
# handle) and wrk (the limit), with ratios of the medians. The body download
# runs $RUNS times for each client, alternating; every run is printed.
# With TLS=1 every client goes over HTTPS to the store's endpoint name, trusting the
# benchmarks' test CA (bench/bench_kivstore.py tls_ca), and nginx's log counts the
# handshakes of each client's runs.
# Usage: [TLS=1] bench/http/run.sh [seconds]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
tls=${TLS:-}
if [ -n "$tls" ] && [ -z "${KIVSTORE_VHOSTS:-}" ]; then
  # the certificate names the endpoint, which resolves only under tools/vhost-run
  exec "$root/tools/vhost-run" --address "${KIV_BENCH_HOST:-127.0.0.1}" -- "$0" "$@"
fi
secs=${1:-5}
build=${BUILD_DIR:-$root/build/bench-http}
work=$(mktemp -d /tmp/kivbench.XXXXXX)
trap 'kill $(cat $work/nginx.pid 2>/dev/null) 2>/dev/null || true; rm -rf "$work"' EXIT

for t in nginx wrk curl-config g++; do
  command -v $t >/dev/null || [ -x /usr/sbin/$t ] || { echo "missing $t: run tools/setup.sh" >&2; exit 1; }
done
cmake -S "$root" -B "$build" -G Ninja -DKIV_BUILD_MODULE=OFF -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target kiv_zentho -j2 >/dev/null
g++ -std=c++20 -O2 -I"$root/src" "$here/zentho_get.cpp" "$build/src/libkiv_zentho.a" -lssl -lcrypto -laio -lpthread -o "$work/zentho_get"
g++ -std=c++20 -O2 "$here/curl_get.cpp" $(curl-config --libs) -o "$work/curl_get"

if [ -n "$tls" ]; then
  ca=$("${PYTHON:-python3}" -c 'import sys; sys.path.insert(0, sys.argv[1]); from bench_kivstore import tls_ca; print(tls_ca())' "$root/bench")
  export SSL_CERT_FILE=$ca CURL_CA_BUNDLE=$ca
  tlsdir=$(dirname "$ca")
fi
mkdir -p "$work/www" "$work/tmp"
head -c 4096 /dev/urandom > "$work/www/4k"
head -c $((256 << 20)) /dev/zero > "$work/www/256m"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
# the modelled network when bench/run_all --net cloud set it up (bench/netmodel.py)
host=${KIV_BENCH_HOST:-127.0.0.1}
in_server_ns=${KIV_BENCH_SERVER_NS:+ip netns exec $KIV_BENCH_SERVER_NS}
cat > "$work/nginx.conf" <<CONF
worker_processes 1;
user root;
pid $work/nginx.pid;
error_log $work/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  keepalive_requests 100000000;
  sendfile on;
  client_body_temp_path $work/tmp; proxy_temp_path $work/tmp; fastcgi_temp_path $work/tmp;
  uwsgi_temp_path $work/tmp; scgi_temp_path $work/tmp;
  log_format handshakes "\$connection \$connection_requests \$ssl_session_reused";
  server { listen $host:$port${tls:+ ssl}; root $work/www; location / { }
${tls:+    ssl_certificate $tlsdir/server.pem; ssl_certificate_key $tlsdir/server.key;
    ssl_session_cache shared:TLS:10m; access_log $work/tls.log handshakes;}
  }
}
CONF
python3 "$root/bench/netmodel.py" nginx "$work/nginx.conf"
$in_server_ns nginx -p "$work" -c "$work/nginx.conf"
if [ -n "$tls" ]; then
  base="https://kiv-local.kivstore.test:$port"
else
  base="http://$host:$port"
fi
for i in $(seq 100); do curl -s -o /dev/null "$base/4k" && break; sleep 0.05; done
# the log's length now; the handshakes between two such marks, per 1000 requests
mark() { if [ -n "$tls" ]; then wc -l < "$work/tls.log"; else echo 0; fi; }
handshakes() {
  [ -n "$tls" ] || return 0
  sed -n "$(($1 + 1)),$2p" "$work/tls.log" | awk '{r++} $2 == 1 {c++; if ($3 == "r") re++; else f++}
    END {printf "TLS per 1000 req: %.1f full, %.1f resumed (%d req, %d conns)", 1000*f/(r?r:1), 1000*re/(r?r:1), r, c}'
}

# "requests bytes seconds" -> requests/s or MB/s
rps() { awk '{printf "%.0f", $1/$3}'; }
mbs() { awk '{printf "%.1f", $2/$3/1e6}'; }
runs=${RUNS:-5}
median() { tr ' ' '\n' | grep . | sort -g | awk '{a[NR]=$1} END {print (NR%2)?a[(NR+1)/2]:(a[NR/2]+a[NR/2+1])/2}'; }
wrk_rps() { wrk -t1 -c1 -d${secs}s "$1" | awk '/Requests\/sec/ {print $2}'; }
wrk_mbs() {
  wrk -t1 -c1 -d${secs}s "$1" | awk '/Transfer\/sec/ {v=$2; u=v; sub(/[0-9.]+/,"",u); sub(/[A-Za-z]+/,"",v);
    m=(u=="GB")?1073.741824:(u=="MB")?1.048576:(u=="KB")?0.001024:1e-6; printf "%.1f", v*m}'
}

# CPU seconds: a client's from bash's `time` (user + system of what it ran), nginx's (master and
# worker) from /proc; each side's over its own runs, per unit of work (see bench/README.md)
TIMEFORMAT='%U %S'
cpu_log=$work/cpu
ngx_cpu() {
  local tck; tck=$(getconf CLK_TCK)
  for p in $(cat "$work/nginx.pid") $(pgrep -P "$(cat "$work/nginx.pid")" || true); do cat /proc/$p/stat 2>/dev/null || true; done |
    awk -v t=$tck '{sub(/^.*\) /, ""); s += $12 + $13} END {printf "%.2f", s/t}'
}
# timed NAME CMD...: runs CMD (its stdout is ours), adds its CPU and nginx's to NAME's sums
declare -A c_cli c_ngx
timed() {
  local name=$1; shift
  local n0; n0=$(ngx_cpu)
  { time "$@" ; } 2> "$cpu_log.t"
  local u s; read -r u s < <(tail -1 "$cpu_log.t")
  c_cli[$name]=$(awk -v a="${c_cli[$name]:-0}" -v u=$u -v s=$s 'BEGIN{printf "%.3f", a+u+s}')
  c_ngx[$name]=$(awk -v a="${c_ngx[$name]:-0}" -v b=$n0 -v c="$(ngx_cpu)" 'BEGIN{printf "%.3f", a+c-b}')
}
m0=$(mark)
timed z4k "$work/zentho_get" "$base/4k" $secs > "$work/z4k"; z_rps=$(rps < "$work/z4k"); m1=$(mark)
timed c4k "$work/curl_get" "$base/4k" $secs > "$work/c4k"; c_rps=$(rps < "$work/c4k"); m2=$(mark)
timed w4k wrk -t1 -c1 -d${secs}s "$base/4k" > "$work/w4k"; w_rps=$(awk '/Requests\/sec/ {print $2}' "$work/w4k"); m3=$(mark)
z_hs=$(handshakes $m0 $m1) c_hs=$(handshakes $m1 $m2) w_hs=$(handshakes $m2 $m3)
z_all="" c_all=""
for i in $(seq $runs); do  # alternating, so that a burst of load hits both
  timed zbig "$work/zentho_get" "$base/256m" once > "$work/zbig"; z_all="$z_all $(mbs < "$work/zbig")"
  timed cbig "$work/curl_get" "$base/256m" once > "$work/cbig"; c_all="$c_all $(mbs < "$work/cbig")"
done
z_mbs=$(echo $z_all | median)
c_mbs=$(echo $c_all | median)
timed wbig wrk -t1 -c1 -d${secs}s "$base/256m" > "$work/wbig"
w_mbs=$(awk '/Transfer\/sec/ {v=$2; u=v; sub(/[0-9.]+/,"",u); sub(/[A-Za-z]+/,"",v);
    m=(u=="GB")?1073.741824:(u=="MB")?1.048576:(u=="KB")?0.001024:1e-6; printf "%.1f", v*m}' "$work/wbig")
# units of work: thousands of requests (the 4 KiB runs), GiB (the 256 MiB runs)
kreq() { awk '{printf "%.3f", $1/1000}' "$1"; }
wrk_kreq() { awk '/requests in/ {printf "%.3f", $1/1000}' "$1"; }
gib_z=$(awk -v n=$runs 'BEGIN{printf "%.3f", n/4}')
gib_w=$(awk -v m=$w_mbs -v s=$secs 'BEGIN{printf "%.3f", m*s*1e6/1073741824}')
per() { awk -v c=$1 -v w=$2 'BEGIN{printf "%.3f", (w > 0) ? c/w : 0}'; }

printf "%-28s %12s %12s %12s %10s %10s\n" "work" "zentho" "libcurl" "wrk" "z/curl" "z/wrk"
printf "%-28s %12s %12s %12s %10s %10s\n" "4 KiB keep-alive GET/s" $z_rps $c_rps $w_rps \
  $(awk -v a=$z_rps -v b=$c_rps 'BEGIN{printf "%.2fx", a/b}') $(awk -v a=$z_rps -v b=$w_rps 'BEGIN{printf "%.2fx", a/b}')
printf "%-28s %12s %12s %12s %10s %10s\n" "256 MiB body MB/s (median)" $z_mbs $c_mbs $w_mbs \
  $(awk -v a=$z_mbs -v b=$c_mbs 'BEGIN{printf "%.2fx", a/b}') $(awk -v a=$z_mbs -v b=$w_mbs 'BEGIN{printf "%.2fx", a/b}')
echo "256 MiB runs, zentho MB/s: $z_all"
echo "256 MiB runs, libcurl MB/s:$c_all"
echo "256 MiB per-run ratio:     $(paste -d' ' <(echo $z_all | tr ' ' '\n') <(echo $c_all | tr ' ' '\n') | awk '{printf " %.2fx", $1/$2}')"
for w in z:zentho c:libcurl; do
  k=${w%%:*}; name=${w#*:}
  echo "CPU s per 1000 requests, 4 KiB, $name: client $(per ${c_cli[${k}4k]} $(kreq "$work/${k}4k")) nginx $(per ${c_ngx[${k}4k]} $(kreq "$work/${k}4k"))"
  echo "CPU s per GiB, 256 MiB, $name: client $(per ${c_cli[${k}big]} $gib_z) nginx $(per ${c_ngx[${k}big]} $gib_z)"
done
echo "CPU s per 1000 requests, 4 KiB, wrk: client $(per ${c_cli[w4k]} $(wrk_kreq "$work/w4k")) nginx $(per ${c_ngx[w4k]} $(wrk_kreq "$work/w4k"))"
echo "CPU s per GiB, 256 MiB, wrk: client $(per ${c_cli[wbig]} $gib_w) nginx $(per ${c_ngx[wbig]} $gib_w)"
if [ -n "$tls" ]; then
  echo "over HTTPS ($base, test CA); handshakes of the 4 KiB runs:"
  echo "  zentho:  $z_hs"
  echo "  libcurl: $c_hs"
  echo "  wrk:     $w_hs"
fi

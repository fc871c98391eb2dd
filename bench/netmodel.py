"""The network the benchmarks run on: loopback as it is, or a modelled cloud link.

Over loopback a request costs the server's CPU and nothing else, so a client that makes one request
per sample looks as good as one that reads ahead. A real object store answers after a first-byte
delay and moves bytes at a bounded rate; `cloud` models both:

  - two network namespaces made for the run, one for the servers (the store and its nginx front)
    and one for the clients (the benchmark and every process it starts), joined by a veth pair;
  - a token bucket (tbf) on each end of the pair: every byte between client and server, either
    way, passes at most --gbit;
  - the store (its first_byte_delay_ms setting) and nginx (echo_sleep before an answer from disk)
    wait --first-byte-ms before every answer to a client; a request nginx passes on to the store is
    delayed by the store only, so each request waits once.

The servers' address is SERVER_ADDR: a 127/8 address on the veth, routed between the namespaces
(route_localnet), so the store's rule that it listens on loopback addresses only still holds and
nothing outside the two namespaces can reach it. Both namespaces are gone when the run ends.

run_all sets the environment below for every benchmark; the benchmarks read it through this module
(HOST, server_cmd, first_byte_ms, limit_seconds). Without it they run on loopback as before.
"""

import contextlib
import os
import subprocess

SERVER_ADDR = '127.77.0.1'
MTU = 65535
CLIENT_ADDR = '127.77.0.2'

ENV_NET = 'KIV_BENCH_NET'          # loopback | cloud
ENV_HOST = 'KIV_BENCH_HOST'        # the servers' address as the clients see it
ENV_SERVER_NS = 'KIV_BENCH_SERVER_NS'
ENV_DELAY = 'KIV_BENCH_FIRST_BYTE_MS'
ENV_GBIT = 'KIV_BENCH_GBIT'

HOST = os.environ.get(ENV_HOST) or '127.0.0.1'


def net():
    return os.environ.get(ENV_NET) or 'loopback'


def first_byte_ms():
    return float(os.environ.get(ENV_DELAY) or 0) if net() == 'cloud' else 0.0


def gbit():
    """The link's rate in Gbit/s, or None on loopback (unbounded as far as the model goes)."""
    return float(os.environ[ENV_GBIT]) if net() == 'cloud' and os.environ.get(ENV_GBIT) else None


def server_cmd(cmd):
    """cmd run in the servers' namespace under cloud; unchanged on loopback."""
    ns = os.environ.get(ENV_SERVER_NS)
    return ['ip', 'netns', 'exec', ns] + list(cmd) if ns else list(cmd)


def describe():
    if net() != 'cloud':
        return 'loopback (no modelled delay or rate)'
    return 'cloud: first-byte delay %g ms, %g Gbit/s each way' % (first_byte_ms(), gbit())


# -- what the modelled network allows ---------------------------------------------------

def limit_seconds(nbytes, requests, inflight, serial=0):
    """The least time the modelled link lets a piece of work take: its bytes at the link's rate,
    plus its requests' first-byte delays, `inflight` of them overlapping, plus `serial` requests
    that must wait one after another (a listing's pages). None on loopback."""
    if net() != 'cloud':
        return None
    rate = gbit() * 1e9 / 8
    return nbytes / rate + (requests / max(1, inflight) + serial) * first_byte_ms() / 1000.0


def limit_text(nbytes, requests, inflight, serial=0):
    """How the limit was reached, for a row's note."""
    if net() != 'cloud':
        return ''
    return 'limit: %s MB / %g Gbit/s + %d req x %g ms / %d in flight%s' % (
        ('%.1f' if nbytes >= 1e6 else '%.3g') % (nbytes / 1e6), gbit(), requests, first_byte_ms(), inflight,
        ' + %d req one after another' % serial if serial else '')


def limit(nbytes, requests, inflight, per=1.0, seconds=False, serial=0):
    """The (figure, how) pair rows.emit takes as its limit: `per` units of work over limit_seconds
    (a rate: MB for MB/s, objects for objects/s), or with seconds=True the time itself times `per`
    (1000 for ms); None on loopback."""
    s = limit_seconds(nbytes, requests, inflight, serial)
    if not s:
        return None
    return ((s * per) if seconds else (per / s)), limit_text(nbytes, requests, inflight, serial)


# -- the namespaces (run_all) -----------------------------------------------------------

def _ip(*args):
    subprocess.run(['ip'] + list(args), check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


@contextlib.contextmanager
def cloud(first_byte, rate_gbit, tag=None):
    """Makes the two namespaces and the limited link between them; yields (client namespace,
    environment for the benchmarks). Removes both on the way out."""
    tag = tag or str(os.getpid())
    srv, cli = 'kivb-srv-%s' % tag, 'kivb-cli-%s' % tag
    vs, vc = ('kbs%s' % tag)[:15], ('kbc%s' % tag)[:15]
    made = []
    try:
        for ns in (srv, cli):
            _ip('netns', 'add', ns)
            made.append(ns)
        _ip('link', 'add', vs, 'netns', srv, 'type', 'veth', 'peer', 'name', vc, 'netns', cli)
        rate_bps = rate_gbit * 1e9 / 8
        # a burst of 2 ms of the rate (at least 256 KiB) lets the bucket keep up with the timer
        burst = max(256 << 10, int(rate_bps * 0.002))
        for ns, dev, addr in ((srv, vs, SERVER_ADDR), (cli, vc, CLIENT_ADDR)):
            _ip('-n', ns, 'link', 'set', 'lo', 'up')
            # 127.0.0.1 stays the namespace's own; the rest of 127/8 may cross the link
            _ip('-n', ns, 'addr', 'del', '127.0.0.1/8', 'dev', 'lo')
            _ip('-n', ns, 'addr', 'add', '127.0.0.1/32', 'dev', 'lo')
            for conf in ('all', dev):
                subprocess.run(['ip', 'netns', 'exec', ns, 'sysctl', '-qw',
                                'net.ipv4.conf.%s.route_localnet=1' % conf], check=True)
            _ip('-n', ns, 'addr', 'add', addr + '/24', 'dev', dev)
            # loopback's packet size: the link adds delay and a rate, not the per-packet CPU work a
            # real network card takes off the host (segmentation, receive offload)
            _ip('-n', ns, 'link', 'set', dev, 'mtu', str(MTU))
            _ip('-n', ns, 'link', 'set', dev, 'up')
            subprocess.run(['tc', '-n', ns, 'qdisc', 'add', 'dev', dev, 'root', 'tbf', 'rate',
                            '%dbit' % int(rate_bps * 8), 'burst', str(burst), 'latency', '100ms'],
                           check=True, stderr=subprocess.PIPE)
        env = {ENV_NET: 'cloud', ENV_HOST: SERVER_ADDR, ENV_SERVER_NS: srv, ENV_DELAY: '%g' % first_byte,
               ENV_GBIT: '%g' % rate_gbit}
        yield cli, env
    finally:
        for ns in reversed(made):
            subprocess.run(['ip', 'netns', 'del', ns], stderr=subprocess.DEVNULL)


# -- nginx --------------------------------------------------------------------------------

ECHO_MODULE = '/usr/lib/nginx/modules/ngx_http_echo_module.so'


def nginx_first_byte(conf):
    """An nginx configuration made to wait the first-byte delay before its answers (unchanged on
    loopback). Its `location / { ... }` block (one level of braces inside at most) becomes a wait
    and a jump to the same block, named; a front that passes what it has no file for to @store
    (try_files $uri @store) waits only before the answers it gives from disk, the store waits for
    the rest."""
    delay = first_byte_ms()
    if delay <= 0:
        return conf
    if not os.path.exists(ECHO_MODULE):
        raise SystemExit('the modelled network needs nginx\'s echo module (%s): install libnginx-mod-http-echo'
                         % ECHO_MODULE)
    wait = 'echo_sleep %.3f;' % (delay / 1000.0)  # it takes milliseconds at most
    out, pos = [], 0
    # every server's block: a front that serves HTTP and HTTPS has one in each
    while True:
        start = conf.find('location / {', pos)
        if start < 0:
            break
        depth, i = 0, conf.index('{', start)
        while True:
            depth += {'{': 1, '}': -1}.get(conf[i], 0)
            if depth == 0:
                break
            i += 1
        body = conf[conf.index('{', start) + 1:i]
        if 'try_files $uri @store;' in body:
            body = body.replace('try_files $uri @store;', 'if (!-f $request_filename) { return 418; }\n'
                                '      %s\n      echo_exec @disk;' % wait)
            block = 'location / {%s}\n    location @disk { }' % body
        else:
            block = 'location / { %s echo_exec @answer; }\n    location @answer {%s}' % (wait, body)
        out += [conf[pos:start], block]
        pos = i + 1
    if not out:
        raise ValueError('no "location / {" block to delay')
    return 'load_module %s;\n%s%s' % (ECHO_MODULE, ''.join(out), conf[pos:])


if __name__ == '__main__':
    # for shell scripts: netmodel.py nginx CONF rewrites CONF with nginx_first_byte
    import sys
    if len(sys.argv) != 3 or sys.argv[1] != 'nginx':
        raise SystemExit('usage: netmodel.py nginx CONF')
    with open(sys.argv[2]) as f:
        text = nginx_first_byte(f.read())
    with open(sys.argv[2], 'w') as f:
        f.write(text)

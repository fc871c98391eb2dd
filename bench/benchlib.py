"""What the Python benchmarks share: the local store's nginx front, re-running under tools/vhost-run,
the connector's credential and configuration files, its log counts, and the min/median/max figures.

Imported by the bench_*.py scripts, which put this directory on sys.path first.
"""

import contextlib
import json
import os
import re
import resource
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

from bench_kivstore import BUCKET, ENDPOINT, KEY_ID, SECRET, free_port, start_store, stop, tls_ca
import netmodel
from netmodel import HOST

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
REGION = 'us-east-1'  # the store's boto3 dialect region
NGINX_CONF = os.path.join(HERE, 'client', 'nginx.conf.in')


def load():
    return ' '.join('%.2f' % v for v in os.getloadavg())


def vhost():
    return '%s.%s' % (BUCKET, ENDPOINT)


def names_resolve():
    try:
        addrs = {ai[4][0] for ai in socket.getaddrinfo(vhost(), 80, socket.AF_INET, socket.SOCK_STREAM)}
    except socket.gaierror:
        return False
    return addrs == {HOST}


def under_vhosts():
    """Runs this script again inside tools/vhost-run unless the bucket's virtual host already resolves."""
    if names_resolve():
        return
    if os.environ.get('KIVSTORE_VHOSTS'):
        raise SystemExit('%s does not resolve to %s even under tools/vhost-run' % (vhost(), HOST))
    os.execv(sys.executable, [sys.executable, os.path.join(REPO, 'tools', 'vhost-run'), '--address', HOST, '--',
                              sys.executable] + sys.argv)


# -- the S3 protocol ---------------------------------------------------------------------
# With --dialect s3 this module's datasets speak S3 to the same front as the peers do (AWS4
# signatures, virtual-host addressing, the store's boto3 region) instead of the service's own
# dialect. KIV_BENCH_DIALECT carries the choice to the processes a benchmark starts; the
# configurations write_config makes follow it.

def add_dialect_option(ap):
    ap.add_argument('--dialect', choices=('kiv', 's3'), default=os.environ.get('KIV_BENCH_DIALECT') or 'kiv',
                    help="the protocol this module speaks to the store: its own (default) or S3, as the peers")


def use_dialect(name):
    os.environ['KIV_BENCH_DIALECT'] = name


def dialect():
    return os.environ.get('KIV_BENCH_DIALECT') or 'kiv'


def dialect_config():
    """The configuration keys of the dialect in use."""
    if dialect() != 's3':
        return {}
    return {'endpointDialect': 's3', 'addressingStyle': 'virtual', 'region': REGION}


# -- HTTPS ------------------------------------------------------------------------------
# With --tls every side of a benchmark talks HTTPS to the same servers, trusting the
# store's test CA (made once in build/bench-tls). The CA reaches every client and every
# process a benchmark starts through the environment: KIV_BENCH_TLS names it, SSL_CERT_FILE
# is what this module and OpenSSL-based peers read, AWS_CA_BUNDLE botocore, CURL_CA_BUNDLE
# the curl command. Servers are reached by name, which the certificate carries.

def add_tls_option(ap):
    ap.add_argument('--tls', action='store_true',
                    help='every side over HTTPS, trusting the test CA; the front logs its TLS handshakes')


def use_tls(on):
    """Sets this process (and its children) up for --tls; nothing without on."""
    if not on:
        return
    ca = tls_ca()
    for name in ('KIV_BENCH_TLS', 'SSL_CERT_FILE', 'AWS_CA_BUNDLE', 'CURL_CA_BUNDLE'):
        os.environ[name] = ca


def tls():
    """The test CA file when running over HTTPS, else None."""
    return os.environ.get('KIV_BENCH_TLS') or None


def url(port, by_name=False):
    """The base URL of a server of this run: plain HTTP to its address (or by_name to the store's
    endpoint name), HTTPS always by name."""
    if tls():
        return 'https://%s:%d' % (ENDPOINT, port)
    return 'http://%s:%d' % (ENDPOINT if by_name else HOST, port)


def kiv_endpoint(port):
    """The endpoint this module's datasets are given (by name: the virtual hosts)."""
    return ('https://%s:%d' if tls() else '%s:%d') % (ENDPOINT, port)


def http_conn(port, timeout=600):
    """An http.client connection to a server of this run, HTTPS under --tls."""
    import http.client
    if not tls():
        return http.client.HTTPConnection(HOST, port, timeout=timeout)
    import ssl
    return http.client.HTTPSConnection(ENDPOINT, port, timeout=timeout,
                                       context=ssl.create_default_context(cafile=tls()))


def curl_cmd():
    """The curl command line webdataset's pipe: runs, before the URL."""
    return 'curl -s -f' + (' --cacert %s' % tls() if tls() else '')


class Handshakes:
    """TLS handshakes the front made (full and resumed) over a stretch of requests, read from its
    access log: one line per request with its connection's serial number, the request's number
    on it and whether the connection resumed a session."""

    def __init__(self, log_path):
        self.path = log_path
        self.pos = os.path.getsize(log_path) if log_path and os.path.exists(log_path) else 0

    def take(self):
        """(requests, connections, full, resumed) since the last take; None without a log."""
        if not self.path or not os.path.exists(self.path):
            return None
        with open(self.path) as f:
            f.seek(self.pos)
            lines = f.readlines()
        self.pos += sum(len(ln) for ln in lines)
        requests = conns = full = resumed = 0
        for ln in lines:
            parts = ln.split()
            if len(parts) < 3:
                continue
            requests += 1
            if parts[1] == '1':  # the connection's first request: its handshake
                conns += 1
                resumed += parts[2] == 'r'
                full += parts[2] != 'r'
        return requests, conns, full, resumed


def handshakes_add(a, b):
    """The sum of two take() results (either may be None)."""
    if not a or not b:
        return a or b
    return tuple(x + y for x, y in zip(a, b))


def handshake_text(counts):
    """For a row's note: the handshakes per 1,000 requests of one side."""
    if not counts:
        return ''
    requests, conns, full, resumed = counts
    if not requests:
        return 'TLS: no requests logged'
    return 'TLS per 1000 req: %.1f full, %.1f resumed (%d req, %d conns)' % (
        1000.0 * full / requests, 1000.0 * resumed / requests, requests, conns)


def front_log(tmp):
    """The front's handshake log in a store_and_front directory (None over plain HTTP)."""
    return os.path.join(tmp, 'nginx', 'tls.log') if tls() else None


# the front's handshakes, as store_and_front started it; Figure.run takes them per run
HANDSHAKES = Handshakes(None)
# the front of store_and_front while it runs (its nginx master), for server_cpu, and its store,
# for store_cpu
FRONT_PID = None
STORE_PID = None


def tree_cpu(pid):
    """CPU seconds (user + system) of pid and every process under it, from /proc: the tree only
    (its children files), so that taking it costs the benchmark next to nothing."""
    total, todo = 0, [pid]
    while todo:
        p = todo.pop()
        try:
            with open('/proc/%d/stat' % p) as f:
                fields = f.read().rsplit(')', 1)[1].split()
            total += int(fields[11]) + int(fields[12])
            for task in os.listdir('/proc/%d/task' % p):
                with open('/proc/%d/task/%s/children' % (p, task)) as f:
                    todo.extend(int(c) for c in f.read().split())
        except (OSError, IndexError, ValueError):
            continue  # ended meanwhile
    return total / os.sysconf('SC_CLK_TCK')


def own_cpu():
    """CPU seconds (user + system) of this process, all its threads, and of its children waited
    for (a DataLoader's workers once the epoch ends)."""
    return sum(r.ru_utime + r.ru_stime for r in (resource.getrusage(resource.RUSAGE_SELF),
                                                   resource.getrusage(resource.RUSAGE_CHILDREN)))


def server_cpu():
    """CPU seconds of the running front so far (0 without one)."""
    return tree_cpu(FRONT_PID) if FRONT_PID else 0.0


def store_cpu():
    """CPU seconds of the running store (store_and_front's) so far (0 without one)."""
    return tree_cpu(STORE_PID) if STORE_PID else 0.0


# -- CPU per unit of work ------------------------------------------------------------------
# On two shared cores a rate mostly says who got the CPU; the CPU seconds each party spent on a
# side's run say what that side costs, and carry to a machine where the store is elsewhere.
# Every benchmark takes them the same way: a mark before the side's run, cpu_since after it.

def _servers_cpu():
    return tree_cpu(STORE_PID) if STORE_PID else None, tree_cpu(FRONT_PID) if FRONT_PID else None


def cpu_now():
    """(client, store, front) CPU seconds so far: this process with all its threads and the
    children it waited for (a DataLoader's workers, curl, rank processes), the running store and
    its front; None for a server this run does not have. The client's is read last, so that
    reading the servers' is not counted in what follows."""
    store, front = _servers_cpu()
    return own_cpu(), store, front


def cpu_since(mark, now=None):
    """The (client, store, front) CPU seconds spent since mark (a cpu_now()); the client's is read
    first, before the servers'."""
    if now is None:
        own = own_cpu()
        now = (own,) + _servers_cpu()
    return tuple(None if a is None or b is None else b - a for a, b in zip(mark, now))


def cpu_add(a, b):
    """The sum of two (client, store, front) triples (either may be None)."""
    if a is None or b is None:
        return a or b
    return tuple(None if x is None and y is None else (x or 0.0) + (y or 0.0) for x, y in zip(a, b))


def cpu_per(runs, work):
    """The median per unit of work of runs (client, store, front), each over work[i] units: a triple
    with None where a party was absent; None without a run."""
    runs = [(r, w) for r, w in zip(runs, work) if r is not None and w]
    if not runs:
        return None
    return tuple(None if any(r[i] is None for r, _ in runs) else statistics.median(r[i] / w for r, w in runs)
                 for i in range(3))


def cpu_text(runs, work=None):
    """Each run's (client, store, front) CPU seconds, per unit of work when work is given, as
    "client+store+front" ("-" for an absent party), or "-"."""
    work = work or [1] * len(runs)
    return ' '.join('+'.join('-' if v is None else '%.2f' % (v / w) for v in r) for r, w in zip(runs, work)) or '-'


# -- servers ----------------------------------------------------------------------------

def start_front(tmp, store_port, template=NGINX_CONF, head_query=False):
    """nginx answering GET and HEAD without a query from disk, the rest passed to the store.
    head_query: HEAD with a query (the stat of a file or archive opened for reading) from disk too.
    A client that reads an object by ranges after such a stat conditions the reads on the stat's ETag
    (If-Match): when the stat comes from the store and the reads from nginx, the two ETags differ
    and every read is refused as of a replaced object."""
    if shutil.which('nginx') is None and not os.path.exists('/usr/sbin/nginx'):
        raise SystemExit('nginx is missing: run tools/setup.sh (it installs tools/debian-packages.txt)')
    prefix = os.path.join(tmp, 'nginx')
    www = os.path.join(prefix, 'www')
    os.makedirs(os.path.join(prefix, 'tmp'), exist_ok=True)
    os.makedirs(os.path.join(prefix, 'body'), exist_ok=True)  # start_store's --body-dir
    os.makedirs(os.path.join(www, BUCKET), exist_ok=True)
    port = free_port()
    with open(template) as f:
        text = f.read()
    if head_query:
        assert '    HEAD 1;\n' in text
        text = text.replace('    HEAD 1;\n', '    HEAD 1;\n    HEAD? 1;\n')
    text = tls_listen(text, prefix)
    for name, value in (('PREFIX', prefix), ('WWW', www), ('PORT', str(port)), ('STORE_PORT', str(store_port)),
                        ('ENDPOINT_RE', re.escape(ENDPOINT)), ('HOST', HOST)):
        text = text.replace('@%s@' % name, value)
    text = netmodel.nginx_first_byte(text)
    conf = os.path.join(prefix, 'nginx.conf')
    with open(conf, 'w') as f:
        f.write(text)
    proc = subprocess.Popen(netmodel.server_cmd(['nginx', '-c', conf, '-p', prefix]), stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE)
    for _ in range(250):
        if proc.poll() is not None:
            raise SystemExit('nginx failed: ' + proc.stderr.read().decode(errors='replace'))
        try:
            socket.create_connection((HOST, port), timeout=0.1).close()
            return proc, port, os.path.join(www, BUCKET)
        except OSError:
            time.sleep(0.02)
    raise SystemExit('nginx did not start')


def tls_listen(text, prefix):
    """An nginx configuration with its `listen HOST:PORT;` turned to HTTPS under --tls (sessions
    resumable by id and by ticket), and every request logged with what says how its connection
    began (see Handshakes)."""
    if not tls():
        return text
    crt, key = tls_cert_files()
    assert '    listen @HOST@:@PORT@;\n' in text
    return text.replace('  server {\n', '  log_format handshakes "$connection $connection_requests $ssl_session_reused";\n'
                        '  server {\n', 1).replace(
        '    listen @HOST@:@PORT@;\n',
        '    listen @HOST@:@PORT@ ssl;\n    ssl_certificate %s;\n    ssl_certificate_key %s;\n'
        '    ssl_session_cache shared:TLS:10m;\n    access_log %s handshakes;\n' % (crt, key, os.path.join(prefix, 'tls.log')))


def tls_cert_files():
    ca = tls_ca()
    d = os.path.dirname(ca)
    return os.path.join(d, 'server.pem'), os.path.join(d, 'server.key')


@contextlib.contextmanager
def store_and_front(prefix, keep=False, front=True, head_query=False):
    """A temporary directory with the local store (and its nginx front) running in it:
    (tmp, store info, front port, front's bucket directory), the last two None without front.
    Both are stopped at the end and the directory removed unless keep."""
    global HANDSHAKES, FRONT_PID, STORE_PID
    tmp = tempfile.mkdtemp(prefix=prefix)
    procs = []
    try:
        store, info = start_store(tmp, 0)
        procs.append(store)
        STORE_PID = store.pid
        port = www = None
        if front:
            nginx, port, www = start_front(tmp, info['http_port'], head_query=head_query)
            procs.append(nginx)
            HANDSHAKES = Handshakes(front_log(tmp))
            FRONT_PID = nginx.pid
        yield tmp, info, port, www
    finally:
        FRONT_PID = STORE_PID = None
        stop(procs)
        if keep:
            print('kept', tmp)
        else:
            shutil.rmtree(tmp, ignore_errors=True)


@contextlib.contextmanager
def killed_at_end(procs):
    """Kills on the way out whatever of procs (a list that may grow inside) still runs."""
    try:
        yield procs
    finally:
        for p in procs:
            if p.poll() is None:
                p.kill()
                p.wait()


def control(port, method, path, doc):
    """A call to the store's control port."""
    req = urllib.request.Request('http://%s:%d%s' % (HOST, port, path), data=json.dumps(doc).encode(),
                                 method=method, headers={'Content-Type': 'application/json'})
    with urllib.request.urlopen(req, timeout=600) as r:
        return json.loads(r.read())


def boto_client(port, pool=None):
    import boto3
    from botocore.config import Config
    more = {'max_pool_connections': pool} if pool else {}
    return boto3.client('s3', endpoint_url=url(port, by_name=True), region_name=REGION,
                        aws_access_key_id=KEY_ID, aws_secret_access_key=SECRET, verify=tls() or None,
                        config=Config(s3={'addressing_style': 'virtual'}, **more))


# -- the connector's files --------------------------------------------------------------

def write_cred(tmp):
    """A credential file valid for a day; returns its path."""
    cred = os.path.join(tmp, 'cred.json')
    with open(cred, 'w') as f:
        json.dump({'AccessKeyId': KEY_ID, 'AccessKeySecret': SECRET, 'SecurityToken': '',
                   'Expiration': time.strftime('%Y-%m-%dT%H:%M:%SZ', time.gmtime(time.time() + 86400))}, f)
    return cred


def write_config(path, log, audit=True, **more):
    """A configuration logging at level 1 into the directory log (made here), with the audit log
    there too or none; more: further top-level sections. Returns path."""
    os.makedirs(log, exist_ok=True)
    with open(path, 'w') as f:
        json.dump(dict({'logLevel': 1, 'logPath': log + '/',
                        'auditPath': os.path.join(log, 'audit.log') if audit else ''}, **dialect_config(), **more), f)
    return path


def log_counts(log):
    """(WARN lines, ERROR lines) in the connector logs of the directory log."""
    warn = err = 0
    for name in os.listdir(log):
        if name.startswith('connector.log'):
            with open(os.path.join(log, name), errors='replace') as f:
                for line in f:
                    warn += '|WARN |' in line
                    err += '|ERROR|' in line
    return warn, err


# -- figures ----------------------------------------------------------------------------

def spread(values, fmt):
    """'median [min .. max]', each in fmt."""
    values = sorted(values)
    return (fmt + ' [' + fmt + ' .. ' + fmt + ']') % (statistics.median(values), values[0], values[-1])


class Figure:
    """The rates of one side over its repetitions; after its first failure a side is not run again."""

    def __init__(self, name, width, fmt):
        self.name, self.width, self.fmt = name, width, fmt
        self.rates, self.error = [], None
        self.handshakes = None  # over HTTPS: the front's count over this side's runs
        self.cpu = []  # (client, store, front) CPU seconds of each run (cpu_now)
        self.work = []  # units of work of each run, for cpu_per

    def run(self, fn, check, work=None):
        """Times fn(), checks its result with check; the seconds taken, or None when it failed.
        work: the run's units of work in the row's CPU unit (e.g. GiB, thousands of objects)."""
        if self.error:
            return None
        HANDSHAKES.take()
        mark = cpu_now()
        t = time.perf_counter()
        try:
            items = fn()
            dt = time.perf_counter() - t
            self.cpu.append(cpu_since(mark))
            self.work.append(work)
            self.handshakes = handshakes_add(self.handshakes, HANDSHAKES.take())
            check(items)
        except Exception as e:  # a failed side marks its figure; the others go on
            self.error = '%s: %s' % (type(e).__name__, str(e)[:300])
            print('  %-*s FAILED: %s' % (self.width, self.name, self.error), flush=True)
            return None
        return dt

    def median(self):
        return statistics.median(self.rates) if self.rates and not self.error else None

    def cpu_per(self):
        """The median (client, store, front) CPU seconds per unit of work of the runs given work."""
        return None if self.error else cpu_per(self.cpu, self.work)

    def line(self):
        if self.error or not self.rates:
            return '%-*s FAILED: %s' % (self.width, self.name, self.error or 'no run')
        return ('%-*s ' + ' '.join([self.fmt] * 3)) % (self.width, self.name, min(self.rates), self.median(),
                                                       max(self.rates))


def pair_note(ours, peer, *more):
    """The note of a row comparing two Figures: how many runs, what else, which side failed, and
    over HTTPS each side's handshakes."""
    if tls():
        more += ('ours ' + (handshake_text(ours.handshakes) or 'TLS: not counted'),
                 'peer ' + (handshake_text(peer.handshakes) or 'TLS: not counted'))
    if ours.cpu or peer.cpu:
        more += ('CPU s per run, client+store+front: ours %s, peer %s' % (cpu_text(ours.cpu), cpu_text(peer.cpu)),)
    return '; '.join(x for x in ('median of %d' % max(len(ours.rates), len(peer.rates)),) + more
                     + ('ours failed: ' + ours.error if ours.error else '',
                        'peer failed: ' + peer.error if peer.error else '') if x)


def runs_text(ours, peer):
    """Every run of two Figures, for a row's note."""
    return 'runs ours %s, peer %s' % ('/'.join('%.0f' % r for r in ours.rates) or '-',
                                      '/'.join('%.0f' % r for r in peer.rates) or '-')


def goal_line(label, ratio, goal):
    return '%s: %.2fx (goal %gx: %s)' % (label, ratio, goal, 'met' if ratio >= goal else 'NOT met')


def cpu_pair(per, ours, peer):
    """rows.emit's cpu of a row comparing two Figures: (unit of work, ours, peer)."""
    return per, ours.cpu_per() if ours else None, peer.cpu_per() if peer else None


# -- goals -------------------------------------------------------------------------------
# A goal's row: the figure beside its bound, met or not. Where the machine bounds a rate (the
# store, the front and the clients share two cores; the modelled link), the goal on the rate
# stays as a row marked bounded, with what this machine allows beside it.

def goal_row(bench, what, value, bound, at_most=True, note=''):
    """A row for a goal "value <= bound" (at_most) or "value >= bound"; value None: not measured."""
    import rows
    met = value is not None and (value <= bound if at_most else value >= bound)
    verdict = 'not measured' if value is None else ('met' if met else 'NOT met')
    rows.emit(bench, 'goal: ' + what, value, 'bound (%s)' % ('<=' if at_most else '>='), bound, 'x',
              higher_is_better=not at_most, note='; '.join(x for x in (verdict, note) if x))


def bounded_goal_row(bench, what, value, goal, bound, bound_what):
    """A row for a goal on a rate ratio ("value >= goal") that this machine bounds: bound is the
    most the ratio can reach here (None: not known), bound_what says what bounds it."""
    import rows
    verdict = 'not measured' if value is None else ('met' if value >= goal else 'NOT met')
    reach = '' if bound is None else '; %s allows at most %.2fx here%s' % (
        bound_what, bound, ', below the goal' if bound < goal else '')
    rows.emit(bench, 'bounded goal: %s >= %gx' % (what, goal), value, 'bound: ' + bound_what, bound, 'x',
              note='bounded; %s%s' % (verdict, reach))


def cpu_ratio(ours, peer):
    """Our client CPU per unit over the peer's (triples from cpu_per), or None."""
    if not ours or not peer or ours[0] is None or not peer[0]:
        return None
    return ours[0] / peer[0]


def machine_rate(cpu):
    """The units of work per second this machine's cores allow a side whose runs cost its client,
    the store and the front cpu (a cpu_per triple) per unit: the bound where they share the cores."""
    total = sum(v for v in cpu or () if v)
    return (os.cpu_count() or 1) / total if total else None

"""What the Python benchmarks share: the local store's nginx front, re-running under tools/vhost-run,
the connector's credential and configuration files, its log counts, and the min/median/max figures.

Imported by the bench_*.py scripts, which put this directory on sys.path first.
"""

import contextlib
import json
import os
import re
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

from bench_kivstore import BUCKET, ENDPOINT, KEY_ID, SECRET, free_port, start_store, stop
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


# -- servers ----------------------------------------------------------------------------

def start_front(tmp, store_port, template=NGINX_CONF, head_query=False):
    """nginx answering GET and HEAD without a query from disk, the rest passed to the store.
    head_query: HEAD with a query (the stat of an archive opened for reading) from disk too."""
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


@contextlib.contextmanager
def store_and_front(prefix, keep=False, front=True, head_query=False):
    """A temporary directory with the local store (and its nginx front) running in it:
    (tmp, store info, front port, front's bucket directory), the last two None without front.
    Both are stopped at the end and the directory removed unless keep."""
    tmp = tempfile.mkdtemp(prefix=prefix)
    procs = []
    try:
        store, info = start_store(tmp, 0)
        procs.append(store)
        port = www = None
        if front:
            nginx, port, www = start_front(tmp, info['http_port'], head_query=head_query)
            procs.append(nginx)
        yield tmp, info, port, www
    finally:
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
    return boto3.client('s3', endpoint_url='http://%s:%d' % (ENDPOINT, port), region_name=REGION,
                        aws_access_key_id=KEY_ID, aws_secret_access_key=SECRET,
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
                        'auditPath': os.path.join(log, 'audit.log') if audit else ''}, **more), f)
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

    def run(self, fn, check):
        """Times fn(), checks its result with check; the seconds taken, or None when it failed."""
        if self.error:
            return None
        t = time.perf_counter()
        try:
            items = fn()
            dt = time.perf_counter() - t
            check(items)
        except Exception as e:  # a failed side marks its figure; the others go on
            self.error = '%s: %s' % (type(e).__name__, str(e)[:300])
            print('  %-*s FAILED: %s' % (self.width, self.name, self.error), flush=True)
            return None
        return dt

    def median(self):
        return statistics.median(self.rates) if self.rates and not self.error else None

    def line(self):
        if self.error or not self.rates:
            return '%-*s FAILED: %s' % (self.width, self.name, self.error or 'no run')
        return ('%-*s ' + ' '.join([self.fmt] * 3)) % (self.width, self.name, min(self.rates), self.median(),
                                                       max(self.rates))


def pair_note(ours, peer, *more):
    """The note of a row comparing two Figures: how many runs, what else, which side failed."""
    return '; '.join(x for x in ('median of %d' % max(len(ours.rates), len(peer.rates)),) + more
                     + ('ours failed: ' + ours.error if ours.error else '',
                        'peer failed: ' + peer.error if peer.error else '') if x)


def runs_text(ours, peer):
    """Every run of two Figures, for a row's note."""
    return 'runs ours %s, peer %s' % ('/'.join('%.0f' % r for r in ours.rates) or '-',
                                      '/'.join('%.0f' % r for r in peer.rates) or '-')


def goal_line(label, ratio, goal):
    return '%s: %.2fx (goal %gx: %s)' % (label, ratio, goal, 'met' if ratio >= goal else 'NOT met')

#!/usr/bin/env python3
"""The cost of request signing alone: signatures per second of this module's S3 dialect
(AWS4-HMAC-SHA256, bench/sign_bench.cpp) beside botocore's S3SigV4Auth, the signer boto3 and its
users run, on one thread each.

Both sign the same request: a GET of bucket kiv-test by its virtual host, a key data/obj-NNNNNN
of its own each time, a Range header, an empty payload (its digest signed), no session token;
each signature starts from a fresh request, as each client makes one per call. Nothing is sent.
Every round of each side is printed; the ratio is of the medians.

Usage: .venv/bin/python bench/bench_sign.py [--sign-bench build/bench-cpp/bench/sign_bench]
       [--count 200000] [--peer-count 20000] [--rounds 5]
"""

import argparse
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
sys.path.insert(0, HERE)
import benchlib  # noqa: E402
import rows  # noqa: E402


def botocore_rates(count, rounds):
    from botocore.auth import S3SigV4Auth
    from botocore.awsrequest import AWSRequest
    from botocore.credentials import Credentials
    auth = S3SigV4Auth(Credentials('benchaccesskey', 'benchsecret0123456789'), 's3', 'us-east-1')
    out = []
    for _ in range(rounds):
        t = time.perf_counter()
        for i in range(count):
            req = AWSRequest(method='GET', url='http://kiv-test.kiv-local.kivstore.test:8080/data/obj-%06d' % i,
                             headers={'Range': 'bytes=0-65535'})
            auth.add_auth(req)
        dt = time.perf_counter() - t
        assert req.headers['Authorization'].startswith('AWS4-HMAC-SHA256 Credential=benchaccesskey/')
        out.append(count / dt)
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    ap.add_argument('--sign-bench', default=os.path.join(REPO, 'build', 'bench-cpp', 'bench', 'sign_bench'))
    ap.add_argument('--count', type=int, default=200000, help='signatures per round, ours')
    ap.add_argument('--peer-count', type=int, default=20000, help='signatures per round, botocore')
    ap.add_argument('--rounds', type=int, default=5)
    args = ap.parse_args()
    # CPU per 1000 signatures: ours is a child process, the peer runs in this one (no servers)
    c = benchlib.own_cpu()
    out = subprocess.run([args.sign_bench, str(args.count), str(args.rounds)], capture_output=True, text=True,
                         check=True).stdout
    ours_cpu = (benchlib.own_cpu() - c) / (args.count * args.rounds / 1000.0)
    ours = [float(line.split()[3]) for line in out.splitlines() if line.startswith('sign ')]
    c = benchlib.own_cpu()
    peer = botocore_rates(args.peer_count, args.rounds)
    peer_cpu = (benchlib.own_cpu() - c) / (args.peer_count * args.rounds / 1000.0)
    print('load %s' % ' '.join('%.2f' % v for v in os.getloadavg()))
    print('%-28s %s' % ('ours (S3 dialect), sig/s', ' '.join('%.0f' % r for r in ours)))
    print('%-28s %s' % ('botocore S3SigV4Auth, sig/s', ' '.join('%.0f' % r for r in peer)))
    mo, mp = statistics.median(ours), statistics.median(peer)
    print('median ours %.0f, botocore %.0f: %.1fx' % (mo, mp, mo / mp))
    print('CPU s per 1000 signatures (all rounds): ours %.4f (its process, start-up included), botocore %.4f' % (
        ours_cpu, peer_cpu))
    rows.emit('sign', 'S3 signatures per second, one thread', mo, 'botocore S3SigV4Auth', mp, 'sig/s',
              note='median of %d; runs ours %s, peer %s' % (
                  args.rounds, '/'.join('%.0f' % r for r in ours), '/'.join('%.0f' % r for r in peer)),
              cpu=('1000 signatures', (ours_cpu, None, None), (peer_cpu, None, None)))


if __name__ == '__main__':
    main()

"""Machine-readable rows of a benchmark, for bench/run_all's table.

When KIV_BENCH_ROWS names a file, every `emit` appends one JSON line to it:
  {"bench", "case", "ours", "peer_name", "peer", "unit", "higher_is_better"[, "note"][, "limit", "limit_note"]}
`ours` or `peer` is null when that side failed or was not measured. `limit` (a pair: the figure in
the row's unit, how it was reached) is the best the modelled network allows (bench/netmodel.py),
given on a modelled network only. `cpu_per`, `ours_cpu`, `peer_cpu`: the unit of work the CPU
figures are per (e.g. "GiB") and each side's [client, store, front] CPU seconds per unit over its
runs (median; null for a party the run did not have), when measured. A benchmark run with --tls (every side over HTTPS) adds
", HTTPS" to its cases, one run with --dialect s3 (this module over S3) ", ours over S3". Without the variable
nothing is written, so a benchmark run by hand prints exactly what it printed before.
"""

import json
import math
import os

ENV = 'KIV_BENCH_ROWS'


def _num(v):
    if v is None:
        return None
    try:
        v = float(v)
    except (TypeError, ValueError):
        return None
    return v if math.isfinite(v) else None


def _cpu(triple):
    if not triple:
        return None
    return [_num(v) for v in triple]


def emit(bench, case, ours, peer_name, peer, unit, higher_is_better=True, note=None, limit=None, cpu=None):
    """cpu: (unit of work, ours, peer), each side a (client, store, front) CPU seconds per unit or None."""
    path = os.environ.get(ENV)
    if not path:
        return
    if os.environ.get('KIV_BENCH_TLS'):  # bench/benchlib.py use_tls: every side over HTTPS
        case += ', HTTPS'
    if os.environ.get('KIV_BENCH_DIALECT') == 's3':  # bench/benchlib.py use_dialect: ours over S3
        case += ', ours over S3'
    row = {'bench': bench, 'case': case, 'ours': _num(ours), 'peer_name': peer_name, 'peer': _num(peer),
           'unit': unit, 'higher_is_better': bool(higher_is_better)}
    if note:
        row['note'] = str(note)
    if cpu and (_cpu(cpu[1]) or _cpu(cpu[2])):
        row['cpu_per'], row['ours_cpu'], row['peer_cpu'] = str(cpu[0]), _cpu(cpu[1]), _cpu(cpu[2])
    if limit and _num(limit[0]):
        row['limit'], row['limit_note'] = _num(limit[0]), str(limit[1])
    # one write of one line in append mode: rows of concurrent writers never interleave
    with open(path, 'a') as f:
        f.write(json.dumps(row) + '\n')


def failed(bench, case, peer_name, reason, unit=''):
    """A row whose measurement did not happen, so that the table shows it rather than dropping it."""
    emit(bench, case, None, peer_name, None, unit, note='failed: %s' % reason)

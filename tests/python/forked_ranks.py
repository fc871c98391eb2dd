"""Runs a function in forked processes, one per rank, and collects what each reports."""
import multiprocessing
import socket


def free_port():
    with socket.socket() as s:
        s.bind(('127.0.0.1', 0))
        return s.getsockname()[1]


def run_forked_ranks(target, args_of, world=2, timeout=150):
    """Calls target(*args_of(rank, port, out)) in one forked process per rank; each puts
    (rank, what) on out. Returns {rank: what}; processes still alive 30 s later are killed."""
    ctx = multiprocessing.get_context('fork')
    out = ctx.Queue()
    port = free_port()
    procs = [ctx.Process(target=target, args=args_of(r, port, out)) for r in range(world)]
    for p in procs:
        p.start()
    results = {}
    try:
        for _ in procs:
            rank, what = out.get(timeout=timeout)
            results[rank] = what
    finally:
        for p in procs:
            p.join(30)
            if p.is_alive():
                p.kill()
                p.join()
    return results

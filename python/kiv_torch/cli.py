"""The command line: the chores of a data set in a store, as `python -m kiv_torch VERB` or `kiv VERB`.

    kiv ls [-r] [--json] URI            objects (and, without -r, the prefixes) under URI, with sizes
    kiv du [--json] URI                 bytes and objects under URI
    kiv cp [-r] [-j N] SRC DST          store to local or local to store; -r: a prefix or a directory
    kiv rm [-r] URI                     one object; with -r every object under the prefix URI
    kiv pack DIR PATTERN                files grouped into samples by name, packed into tar shards
                                        (PATTERN: kiv://bucket/train-%06d.tar), each uploaded, indexed and
                                        given its layout file
    kiv index URI...                    indexes of tar shards already stored ("train-{000..127}.tar")
    kiv ckpt ls|rm|keep                 checkpoints under a prefix: list, delete one, keep the last N

The store: --endpoint (else $KIV_ENDPOINT), the KIV_ACCESS_KEY_ID / KIV_ACCESS_KEY_SECRET environment or
--cred-path, --config; s3:// URIs speak the S3 dialect. Standard output carries only what a verb
prints; progress bars go to standard error when it is a terminal (--no-progress: never). Exit
status: 0 done, 1 failed (one line on standard error naming the URI), 2 bad usage, 3 nothing found
(no such object, prefix, shard or checkpoint), 130 interrupted.
"""

from __future__ import annotations

import argparse
import json
import logging
import os
import re
import sys
import tarfile
import tempfile
from collections.abc import Callable, Iterator, Sequence
from concurrent.futures import ThreadPoolExecutor
from functools import partial
from typing import Any

__all__ = ["main", "parse_size"]

log = logging.getLogger("kiv_torch")

EXIT_OK, EXIT_FAILED, EXIT_USAGE, EXIT_NOT_FOUND, EXIT_INTERRUPTED = 0, 1, 2, 3, 130
# bytes read or written at a time by cp: one progress step
_CHUNK = 8 << 20
# a tar archive ends in two zero blocks, padded to tarfile's record of 20 blocks
_TAR_END = 20 * 512
_UNITS = {"": 1, "b": 1, "k": 1 << 10, "m": 1 << 20, "g": 1 << 30, "t": 1 << 40,
          "kb": 10**3, "mb": 10**6, "gb": 10**9, "tb": 10**12,
          "kib": 1 << 10, "mib": 1 << 20, "gib": 1 << 30, "tib": 1 << 40}


class _Usage(Exception):
    """A command line that cannot be carried out as given (exit 2)."""


def parse_size(text: str) -> int:
    """Bytes of "1GB" (10**9), "1GiB" or "1G" (2**30), "500MB", "4096"; ValueError otherwise."""
    m = re.fullmatch(r"\s*(\d+(?:\.\d+)?)\s*([A-Za-z]*)\s*", text)
    unit = _UNITS.get(m.group(2).lower()) if m else None
    if m is None or unit is None:
        raise ValueError(f"not a size: {text!r} (examples: 1GB, 512MiB, 100000)")
    n = int(float(m.group(1)) * unit)
    if n <= 0:
        raise ValueError(f"a size must be positive: {text!r}")
    return n


def _human(n: int) -> str:
    for unit in ("B", "KiB", "MiB", "GiB", "TiB"):
        if n < 1024 or unit == "TiB":
            return f"{n:.0f} {unit}" if unit == "B" else f"{n:.1f} {unit}"
        n /= 1024  # type: ignore[assignment]
    return str(n)


# -- the store ----------------------------------------------------------------
def _store(args: argparse.Namespace, uris: Sequence[str]) -> Any:
    from ._store import StoreInfo
    from .uri import S3_SCHEME

    config: dict[str, Any] | None = None
    if any(u.startswith(S3_SCHEME) for u in uris):
        # s3:// URIs name objects of an S3 store; a configuration file may still say more
        config = {"endpointDialect": "s3"}
    return StoreInfo(args.endpoint or "", cred_path=args.cred_path or "", config_path=args.config or "",
                     config=config)


def _listed(ds: Any, bucket: str, prefix: str, uri: str, store: Any) -> Iterator[tuple[str, int]]:
    """(key, size) of every object under prefix, in key order."""
    from .errors import not_found
    from .objects import _listed_key

    try:
        for obj in ds.list(bucket, prefix, keep_empty=True):
            yield _listed_key(bucket, obj.key), max(obj.size, 0)
    except RuntimeError as e:
        raise not_found("cannot list", uri, e, store.resolved_endpoint(), bucket) from e


def _nothing(uri: str, what: str = "no object under") -> FileNotFoundError:
    from .errors import StoreFileNotFoundError

    err = StoreFileNotFoundError(2, f"{what} {uri}")
    err.filename = uri
    return err


def _is_store(text: str) -> bool:
    from .uri import is_uri

    return is_uri(text)


def _out(line: str) -> None:
    sys.stdout.write(line + "\n")


# -- verbs ----------------------------------------------------------------------
def cmd_ls(args: argparse.Namespace) -> int:
    from .uri import make_uri, scheme_of, split_uri

    store = _store(args, [args.uri])
    bucket, prefix = split_uri(args.uri)
    scheme = scheme_of(args.uri) or "kiv://"
    ds = store.open()
    found = False
    dirs: set[str] = set()
    for key, size in _listed(ds, bucket, prefix, args.uri, store):
        if not args.recursive:
            cut = key.find("/", len(prefix))
            if cut >= 0:
                d = key[:cut + 1]
                if d not in dirs:
                    dirs.add(d)
                    found = True
                    u = make_uri(bucket, d, scheme)
                    _out(json.dumps({"uri": u, "kind": "prefix"}) if args.json else f"{'PRE':>12}  {u}")
                continue
        found = True
        u = make_uri(bucket, key, scheme)
        if args.json:
            _out(json.dumps({"uri": u, "kind": "object", "size": size}))
        else:
            _out(f"{_human(size) if args.human else size:>12}  {u}")
    if not found:
        raise _nothing(args.uri)
    return EXIT_OK


def cmd_du(args: argparse.Namespace) -> int:
    from .uri import split_uri

    store = _store(args, [args.uri])
    bucket, prefix = split_uri(args.uri)
    total = count = 0
    for _, size in _listed(store.open(), bucket, prefix, args.uri, store):
        total += size
        count += 1
    if not count:
        raise _nothing(args.uri)
    if args.json:
        _out(json.dumps({"uri": args.uri, "bytes": total, "objects": count}))
    else:
        _out(f"{_human(total) if args.human else total}\t{count} objects\t{args.uri}")
    return EXIT_OK


def _download(ds: Any, bucket: str, key: str, size: int, uri: str, dest: str, bar: Any) -> None:
    from .errors import _check_error, wrap

    os.makedirs(os.path.dirname(os.path.abspath(dest)), exist_ok=True)
    # written beside the destination and renamed: a failed copy leaves no partial file there
    fd, tmp = tempfile.mkstemp(prefix=".kiv-", dir=os.path.dirname(os.path.abspath(dest)))
    try:
        with os.fdopen(fd, "wb") as f:
            try:
                obj = ds.open_ro(bucket, key, size, 0)
                _check_error(obj, uri)
                while chunk := obj.read(_CHUNK):
                    f.write(chunk)
                    bar.update(len(chunk))
                _check_error(obj, uri)
            except RuntimeError as e:
                raise wrap("cannot read", uri, e) from e
        os.chmod(tmp, 0o666 & ~_umask())
        os.replace(tmp, dest)
    except BaseException:
        with _suppressed():
            os.unlink(tmp)
        raise


def _umask() -> int:
    mask = os.umask(0)
    os.umask(mask)
    return mask


class _suppressed:
    def __enter__(self) -> None:
        return None

    def __exit__(self, *exc: Any) -> bool:
        return exc[0] is not None and issubclass(exc[0], OSError)


def _upload(ds: Any, path: str, bucket: str, key: str, uri: str, store: Any, bar: Any) -> None:
    from .errors import not_found, store_error

    writer = None
    try:
        with open(path, "rb") as f:
            # an exception inside the with block abandons the upload: no partial object
            with ds.open_wo(bucket, key) as writer:
                while chunk := f.read(_CHUNK):
                    writer.write(chunk)
                    bar.update(len(chunk))
    except RuntimeError as e:
        if writer is not None and writer.size < 0:
            raise store_error("", uri, writer.label, -writer.size, head=f"uploading {uri} failed") from e
        raise not_found("cannot upload", uri, e, store.resolved_endpoint(), bucket) from e


def cmd_cp(args: argparse.Namespace) -> int:
    from .shard_io import _bar
    from .uri import make_uri, scheme_of, split_uri

    src, dst = args.src, args.dst
    if _is_store(src) == _is_store(dst):
        raise _Usage("cp copies from the store to a local path or from a local path to the store "
                     f"(got {src!r} and {dst!r})")
    if args.jobs < 1:
        raise _Usage("--jobs must be positive")
    store = _store(args, [src if _is_store(src) else dst])
    ds = store.open()
    jobs: list[Callable[[Any], None]] = []
    total = 0
    if _is_store(src):
        bucket, key = split_uri(src)
        scheme = scheme_of(src) or "kiv://"
        if args.recursive:
            prefix = key if not key or key.endswith("/") else key + "/"
            listed = list(_listed(ds, bucket, prefix, src, store))
            if not listed:
                raise _nothing(src)
            for k, size in listed:
                dest = os.path.join(dst, *k[len(prefix):].split("/"))
                u = make_uri(bucket, k, scheme)
                jobs.append(partial(_download, ds, bucket, k, size, u, dest))
                total += size
        else:
            if not key or key.endswith("/"):
                raise _Usage(f"{src} is a prefix: copy it with -r")
            found = next((s for k, s in _listed(ds, bucket, key, src, store) if k == key), None)
            if found is None:
                raise _nothing(src, "no object")
            size = found
            dest = os.path.join(dst, key.rsplit("/", 1)[-1]) if dst.endswith("/") or os.path.isdir(dst) else dst
            jobs.append(partial(_download, ds, bucket, key, size, src, dest))
            total = size
    else:
        bucket, key = split_uri(dst)
        scheme = scheme_of(dst) or "kiv://"
        if args.recursive:
            if not os.path.isdir(src):
                raise _nothing(src, "no directory")
            prefix = key if not key or key.endswith("/") else key + "/"
            for root, dirnames, files in os.walk(src):
                dirnames.sort()
                for name in sorted(files):
                    path = os.path.join(root, name)
                    rel = os.path.relpath(path, src).replace(os.sep, "/")
                    k = prefix + rel
                    u = make_uri(bucket, k, scheme)
                    jobs.append(partial(_upload, ds, path, bucket, k, u, store))
                    total += os.path.getsize(path)
        else:
            if os.path.isdir(src):
                raise _Usage(f"{src} is a directory: copy it with -r")
            if not os.path.isfile(src):
                raise _nothing(src, "no file")
            if not key or key.endswith("/"):
                key += os.path.basename(src)
            u = make_uri(bucket, key, scheme)
            jobs.append(partial(_upload, ds, src, bucket, key, u, store))
            total = os.path.getsize(src)
    bar = _bar(args.progress, total=total, desc="cp", unit="B", unit_scale=True, unit_divisor=1024)
    try:
        with ThreadPoolExecutor(min(args.jobs, max(len(jobs), 1))) as pool:
            # the first failure is the one reported; copies already started finish
            for f in [pool.submit(job, bar) for job in jobs]:
                f.result()
    finally:
        bar.close()
    return EXIT_OK


def cmd_rm(args: argparse.Namespace) -> int:
    from .errors import store_error
    from .uri import make_uri, scheme_of, split_uri

    store = _store(args, [args.uri])
    bucket, key = split_uri(args.uri)
    scheme = scheme_of(args.uri) or "kiv://"
    ds = store.open()
    if args.recursive:
        prefix = key if not key or key.endswith("/") else key + "/"
        keys = [k for k, _ in _listed(ds, bucket, prefix, args.uri, store)]
        if key and not key.endswith("/") and any(k == key for k, _ in _listed(ds, bucket, key, args.uri, store)):
            keys.insert(0, key)
    else:
        if not key or key.endswith("/"):
            raise _Usage(f"{args.uri} is a prefix: delete what is under it with -r")
        keys = [k for k, _ in _listed(ds, bucket, key, args.uri, store) if k == key]
    if not keys:
        raise _nothing(args.uri, "no object" if not args.recursive else "no object under")
    for at in range(0, len(keys), 1000):
        part = keys[at:at + 1000]
        try:
            ds.delete_many(bucket, part)
        except RuntimeError as e:
            raise store_error("cannot delete", make_uri(bucket, part[0], scheme), e) from e
        for k in part:
            _out(make_uri(bucket, k, scheme))
    return EXIT_OK


def _samples(root: str) -> tuple[list[tuple[str, list[tuple[str, str, int]]]], int]:
    """The files under root grouped into samples as webdataset groups tar members: the
    relative path up to the first dot of the file name is the sample's key, the rest its
    extension. [(key, [(extension, path, size)])] in key order, and the files left out (names
    without such a dot)."""
    by_key: dict[str, list[tuple[str, str, int]]] = {}
    skipped = 0
    for d, dirnames, files in os.walk(root):
        dirnames.sort()
        for name in files:
            path = os.path.join(d, name)
            rel = os.path.relpath(path, root).replace(os.sep, "/")
            base = rel.rsplit("/", 1)[-1]
            stem, dot, ext = base.partition(".")
            if not dot or not stem or not ext:
                skipped += 1
                continue
            key = rel[:len(rel) - len(base)] + stem
            by_key.setdefault(key, []).append((ext, path, os.path.getsize(path)))
    return [(k, sorted(by_key[k])) for k in sorted(by_key)], skipped


def _member_bytes(name: str, size: int) -> int:
    # a header, the data in whole blocks, and a pax header for a long or non-ASCII name (the
    # whole seconds of the times keep one from being written for them)
    long = len(name.encode()) > 99 or not name.isascii()
    return 512 + -(-size // 512) * 512 + (1024 + -(-len(name.encode()) // 512) * 512 if long else 0)


def cmd_pack(args: argparse.Namespace) -> int:
    from .shard_io import _bar, index_shards, upload_shard
    from .uri import split_uri

    try:
        args.pattern % 0
    except (TypeError, ValueError):
        raise _Usage(f"the shard pattern names shards by number, as kiv://bucket/train-%06d.tar: {args.pattern!r}")
    bucket, key = split_uri(args.pattern % 0)
    if not key.endswith(".tar"):
        raise _Usage(f"shards are named <name>.tar: {args.pattern!r}")
    if not os.path.isdir(args.dir):
        raise _nothing(args.dir, "no directory")
    try:
        max_size = parse_size(args.max_size)
    except ValueError as e:
        raise _Usage(str(e)) from None
    if args.max_count is not None and args.max_count < 1:
        raise _Usage("--max-count must be positive")
    samples, skipped = _samples(args.dir)
    if skipped:
        log.warning("%d files under %s have no extension to make them part of a sample: left out", skipped, args.dir)
    if not samples:
        raise _nothing(args.dir, "no sample files in")
    store = _store(args, [args.pattern])
    bar = _bar(args.progress, total=sum(s for _, m in samples for _, _, s in m), desc="pack", unit="B",
               unit_scale=True, unit_divisor=1024)
    shard = args.start
    written: list[str] = []

    def flush(group: list[tuple[str, list[tuple[str, str, int]]]]) -> None:
        nonlocal shard
        uri = args.pattern % shard
        with tempfile.TemporaryDirectory(prefix="kiv-pack-") as tmp:
            local = os.path.join(tmp, "shard.tar")
            with tarfile.open(local, "w", format=tarfile.PAX_FORMAT) as t:
                for k, members in group:
                    for ext, path, size in members:
                        info = t.gettarinfo(path, arcname=f"{k}.{ext}")
                        info.uid = info.gid = 0
                        info.mtime = int(info.mtime)
                        info.uname = info.gname = ""
                        with open(path, "rb") as f:
                            t.addfile(info, f)
                        bar.update(size)
            upload_shard(local, uri, store=store, progress=False)
        index_shards([uri], store=store, progress=False)
        written.append(uri)
        _out(uri)
        shard += 1

    group: list[tuple[str, list[tuple[str, str, int]]]] = []
    used = _TAR_END
    try:
        for k, members in samples:
            need = sum(_member_bytes(f"{k}.{ext}", size) for ext, _, size in members)
            if group and (used + need > max_size or (args.max_count is not None and len(group) >= args.max_count)):
                flush(group)
                group, used = [], _TAR_END
            group.append((k, members))
            used += need
        if group:
            flush(group)
    finally:
        bar.close()
    return EXIT_OK


def cmd_index(args: argparse.Namespace) -> int:
    from .shard_io import index_shards
    from .uri import expand_braces

    uris = [u for given in args.uris for u in expand_braces(given)]
    store = _store(args, uris)
    for idx in index_shards(uris, store=store, progress=args.progress, layouts=not args.no_layouts):
        _out(idx)
    return EXIT_OK


def cmd_ckpt(args: argparse.Namespace) -> int:
    from . import housekeeping

    store = _store(args, [args.uri])
    if args.ckpt_verb == "ls":
        found = housekeeping.list_checkpoints(args.uri, store=store)
        if not found:
            raise _nothing(args.uri, "no checkpoint under")
        for c in found:
            if args.json:
                _out(json.dumps({"uri": c.uri, "kind": c.kind, "size": c.size, "objects": c.objects,
                                 "saved_at": getattr(c, "saved_at", None)}))
            else:
                _out(f"{_human(c.size) if args.human else c.size:>12}  {c.kind:<6}  {c.uri}")
    elif args.ckpt_verb == "rm":
        for u in housekeeping.delete_checkpoint(args.uri, store=store):
            _out(u)
    else:
        if args.n < 1:
            raise _Usage(f"keep keeps at least 1 checkpoint, not {args.n} (ckpt rm deletes one)")
        for gone in housekeeping.keep_last(args.uri, args.n, store=store):
            _out(str(getattr(gone, "uri", gone)))
    return EXIT_OK


# -- the parser -------------------------------------------------------------------
class _Parser(argparse.ArgumentParser):
    def error(self, message: str) -> Any:
        # one line, as every error of the command line is
        self.exit(EXIT_USAGE, f"{self.prog}: {message} (see {self.prog} --help)\n")


def _parser() -> argparse.ArgumentParser:
    # given before or after the verb: a level that is not given one leaves the value alone
    common = _Parser(add_help=False, argument_default=argparse.SUPPRESS)
    g = common.add_argument_group("the store")
    g.add_argument("--endpoint", help="http(s)://host:port of the store (default: $KIV_ENDPOINT)")
    g.add_argument("--cred-path", help="credential file (default: $KIV_ACCESS_KEY_ID and $KIV_ACCESS_KEY_SECRET)")
    g.add_argument("--config", help="configuration file of the connector")
    g.add_argument("--no-progress", dest="progress", action="store_false",
                   help="no progress bar (one is shown on standard error only when it is a terminal)")
    p = _Parser(prog="kiv", description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter,
                                parents=[common])
    sub = p.add_subparsers(dest="verb", required=True, metavar="VERB")

    def verb(name: str, fn: Callable[[argparse.Namespace], int], text: str) -> argparse.ArgumentParser:
        v = sub.add_parser(name, help=text, description=text, parents=[common])
        v.set_defaults(fn=fn)
        return v

    v = verb("ls", cmd_ls, "List the objects under a URI with their sizes in bytes (and, without -r, the "
             "prefixes one level down, as PRE). Exit 3 when nothing is there.")
    v.add_argument("uri", help="kiv://bucket/prefix")
    v.add_argument("-r", "--recursive", action="store_true", help="every object under the prefix")
    v.add_argument("-H", "--human", action="store_true", help="sizes in KiB, MiB, ...")
    v.add_argument("--json", action="store_true", help='one JSON object a line: {"uri", "kind", "size"}')
    v = verb("du", cmd_du, "The bytes and the number of objects under a URI.")
    v.add_argument("uri")
    v.add_argument("-H", "--human", action="store_true")
    v.add_argument("--json", action="store_true", help='{"uri", "bytes", "objects"}')
    v = verb("cp", cmd_cp, "Copy an object to a local file, or a local file to an object (with -r: every "
             "object under a prefix into a directory, or a directory's files under a prefix), several at once.")
    v.add_argument("src")
    v.add_argument("dst")
    v.add_argument("-r", "--recursive", action="store_true")
    v.add_argument("-j", "--jobs", type=int, default=8, help="copies at once (default 8)")
    v = verb("rm", cmd_rm, "Delete an object; with -r every object under a prefix. Prints the URIs deleted.")
    v.add_argument("uri")
    v.add_argument("-r", "--recursive", action="store_true")
    v = verb("pack", cmd_pack, "Pack the files under DIR into tar shards in the store: files whose relative "
             "paths share the part before the first dot of their names make one sample (x/a.jpg and x/a.cls: "
             "sample x/a), samples in name order; each shard is uploaded, indexed and given its layout "
             "file for TarShards. Prints the shard URIs.")
    v.add_argument("dir")
    v.add_argument("pattern", help="the shards' URIs by number: kiv://bucket/train-%%06d.tar")
    v.add_argument("--max-size", default="1GB",
                   help="bytes a shard may hold (1GB = 10**9, 1GiB or 1G = 2**30); default 1GB; a larger "
                   "sample makes a shard of its own")
    v.add_argument("--max-count", type=int, help="samples a shard may hold")
    v.add_argument("--start", type=int, default=0, help="number of the first shard (default 0)")
    v = verb("index", cmd_index, "Index tar shards already in the store (and write their layout files), "
             "for TarShards. Prints the index URIs.")
    v.add_argument("uris", nargs="+", metavar="uri", help='kiv://bucket/train-{000000..000127}.tar')
    v.add_argument("--no-layouts", action="store_true", help="the index alone, no layout file")
    v = verb("ckpt", cmd_ckpt, "Checkpoints under a prefix (objects named *.pt, *.pth, *.ckpt and DCP "
             "checkpoints): ls, rm, keep N.")
    ck = v.add_subparsers(dest="ckpt_verb", required=True, metavar="ls|rm|keep")
    c = ck.add_parser("ls", help="list them with sizes", description="List the checkpoints under a prefix.",
                      parents=[common])
    c.add_argument("uri")
    c.add_argument("-H", "--human", action="store_true")
    c.add_argument("--json", action="store_true")
    c = ck.add_parser("rm", help="delete one", description="Delete one checkpoint (an object or a DCP "
                      "checkpoint's prefix); prints the URIs deleted.", parents=[common])
    c.add_argument("uri")
    c = ck.add_parser("keep", help="keep the last N", description="Delete every checkpoint under the prefix "
                      "but the last N; prints the URIs deleted.", parents=[common])
    c.add_argument("n", type=int)
    c.add_argument("uri")
    return p


def _one_line(e: BaseException) -> str:
    # an OSError's own text names the URI already ("[Errno 2] ... : 'kiv://...'" would say it twice)
    text = (e.strerror if isinstance(e, OSError) and e.strerror else str(e)) or type(e).__name__
    return " ".join(text.split())


def main(argv: Sequence[str] | None = None) -> int:
    parser = _parser()
    args = parser.parse_args(argv)
    for name, default in (("endpoint", ""), ("cred_path", ""), ("config", ""), ("progress", True)):
        if not hasattr(args, name):
            setattr(args, name, default)
    try:
        return int(args.fn(args))
    except _Usage as e:
        parser.exit(EXIT_USAGE, f"kiv {args.verb}: {_one_line(e)}\n")
    except FileNotFoundError as e:
        sys.stderr.write(f"kiv {args.verb}: {_one_line(e)}\n")
        return EXIT_NOT_FOUND
    except (OSError, ValueError, RuntimeError, KeyError) as e:
        sys.stderr.write(f"kiv {args.verb}: {_one_line(e)}\n")
        return EXIT_FAILED
    except KeyboardInterrupt:
        sys.stderr.write(f"kiv {args.verb}: interrupted\n")
        return EXIT_INTERRUPTED
    return EXIT_OK


def entry() -> None:
    """The console script: exits with main's status; a closed pipe on standard output ends quietly."""
    try:
        code = main()
        sys.stdout.flush()
    except BrokenPipeError:
        # `kiv ls ... | head`: the reader is gone; what is left of the output goes nowhere
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        code = 141
    sys.exit(code)

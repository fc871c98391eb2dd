"""Checkpoint housekeeping under a "kiv://bucket/prefix": list the checkpoints there, delete one,
keep the last N, and prune the shard objects of a `torch.distributed.checkpoint` checkpoint that
its metadata object no longer names.

Two kinds of checkpoint are found under a prefix:

    "object"   one object `checkpoint.save` (or `torch.save`) wrote, named like one of
               `patterns` ("*.pt", "*.pth", "*.ckpt" by default)
    "dcp"      a prefix holding a ".metadata" object (`KivStorageWriter`): the metadata object
               and the shard objects "__<rank>_<save>_<n>.distcp" beside it

Only the checkpoints directly under the prefix count: "run/step-10.pt" and "run/step-20" (DCP)
under "kiv://bucket/run", not "run/warmup/step-5.pt" (list "kiv://bucket/run/warmup" for those).

Order (`CheckpointInfo.ordered_by`): by the step in the name ("step"), else by the time the store
stored it ("time"). The step is the number after "step" ("step-1000.pt", "step_1000",
"epoch=2-step=300.ckpt"), else a number that ends a name otherwise made of letters
("ckpt-1000.pt", "epoch=3.ckpt", "1000.pt"). Checkpoints with a step come first, by step; those
without ("best.pt", "final.pt", "resnet50-best.pt") after them, by stored time. `keep_last`
never deletes a checkpoint without a step: it keeps the last N of those with one and reports the
others as kept. A DCP save's shard names carry the time its save began
(`CheckpointInfo.saved_at`).

Shards are never deleted while a metadata object under the prefix names them, and a DCP prune
only deletes shards of saves that began before the live checkpoint's save: the shards of a save
still in progress (its metadata object is written last) are left alone. Saves to one prefix
that overlap in time are not supported (the one that ends last wins, and a prune after the other
one's end may remove its shards).
"""

from __future__ import annotations

import dataclasses
import fnmatch
import logging
import re
import secrets
import time
from collections.abc import Callable, Iterable, Sequence
from typing import TYPE_CHECKING, Any

from .errors import StoreFileNotFoundError, store_error, wrap
from .uri import check_scheme, make_uri, split_uri

if TYPE_CHECKING:
    import kiv_connector

    from .checkpoint import Store

__all__ = ["CheckpointInfo", "DEFAULT_PATTERNS", "KeepLastResult", "list_checkpoints", "delete_checkpoint", "keep_last",
           "prune", "step_of"]

_log = logging.getLogger("kiv_torch")

DEFAULT_PATTERNS: tuple[str, ...] = ("*.pt", "*.pth", "*.ckpt")
"""Names (relative to the listed prefix) of whole-object checkpoints."""

_METADATA = ".metadata"
# a rank's own metadata object, written by saves without collectives
_RANK_METADATA = re.compile(r"^__\d{1,9}\.metadata$")
_SHARD = re.compile(r"^__\d{1,9}_([0-9a-f]{1,32})_\d{1,9}\.distcp$")
# a save token: 11 hex digits of the save's start in milliseconds since the epoch, 5 random
_TIME_DIGITS = 11


def save_token() -> str:
    """A DCP save's token (16 hex digits): tokens of later saves compare greater by their time."""
    return f"{int(time.time() * 1000) & ((1 << 44) - 1):011x}{secrets.randbits(20):05x}"


def _token_ms(shard_name: str) -> int | None:
    m = _SHARD.match(shard_name)
    if m is None or len(m.group(1)) != 16:
        return None
    return int(m.group(1)[:_TIME_DIGITS], 16)


@dataclasses.dataclass(frozen=True)
class CheckpointInfo:
    """One checkpoint under a listed prefix."""

    uri: str
    """The object ("kiv://b/run/step-10.pt") or the DCP checkpoint's prefix ("kiv://b/run/step-10")."""
    kind: str
    """"object" or "dcp"."""
    size: int
    """Bytes: the object; for DCP the metadata object and the shard objects it names."""
    objects: int
    """Stored objects it takes: 1; for DCP the metadata object and the shards it names."""
    saved_at: float | None = None
    """DCP: when its save began (seconds since the epoch, from its shard names); None for an
    object (the listing gives no times)."""
    orphans: int = 0
    """DCP: shard objects under its prefix that its metadata does not name (other saves')."""
    step: int | None = None
    """The step in its name (see the module's text), or None."""
    stored_at: float | None = None
    """When the store stored it (the object, or the DCP metadata object), seconds since the epoch;
    looked up only for a checkpoint without a step, None for the others."""
    ordered_by: str = "step"
    """How it was ordered among the others: "step" (by `step`) or "time" (by `stored_at`, a
    name without a step; `keep_last` never deletes it)."""

    @property
    def name(self) -> str:
        """The last component of the URI."""
        return self.uri.rstrip("/").rsplit("/", 1)[-1]


def _natural(text: str) -> list[tuple[int, int | str]]:
    return [(0, int(p)) if p.isdigit() else (1, p) for p in re.split(r"(\d+)", text) if p]


_STEP_WORD = re.compile(r"step[-_=.]?(\d+)", re.IGNORECASE)
_TRAILING_NUMBER = re.compile(r"[A-Za-z]*[-_=.]?(\d+)")
_EXTENSION = re.compile(r"\.[A-Za-z]+$")


def step_of(name: str) -> int | None:
    """The step a checkpoint's name carries ("step-1000.pt": 1000; "best.pt": None)."""
    stem = _EXTENSION.sub("", name)
    m = _STEP_WORD.search(stem)
    if m is None:
        m = _TRAILING_NUMBER.fullmatch(stem)
    return int(m.group(1)) if m else None


def _dataset(store: Store) -> kiv_connector.DataSet:
    from .checkpoint import open_store

    return open_store(store)


def _dir(uri: str) -> tuple[str, str]:
    """(bucket, key prefix ending in "/" or empty) of a prefix URI."""
    bucket, key = split_uri(uri)
    key = key.strip("/")
    return bucket, key + "/" if key else ""


def _listing(ds: kiv_connector.DataSet, bucket: str, prefix: str, uri: str) -> dict[str, int]:
    """{key: size} of every object under prefix (zero-size ones included)."""
    head = f"/{bucket}/"
    try:
        return {(o.key[len(head):] if o.key.startswith(head) else o.key.lstrip("/")): o.size
                for o in ds.list(bucket, prefix, keep_empty=True)}
    except RuntimeError as e:
        raise store_error("cannot list", uri, e) from e


def _dcp_parts(objects: dict[str, int], ckpt: str) -> tuple[list[str], list[str]]:
    """(metadata objects, shard objects) directly under the DCP prefix ckpt (ending in "/")."""
    metas, shards = [], []
    for k in objects:
        if not k.startswith(ckpt):
            continue
        rest = k[len(ckpt):]
        if rest == _METADATA or _RANK_METADATA.match(rest):
            metas.append(k)
        elif _SHARD.match(rest):
            shards.append(k)
    return metas, shards


def _live(ds: kiv_connector.DataSet, bucket: str, metas: Iterable[str], scheme: str) -> set[str]:
    """The shard names the metadata objects name."""
    from .dcp import KivStorageReader

    names: set[str] = set()
    for meta in metas:
        ckpt, _, base = meta.rpartition("/")
        reader = KivStorageReader(make_uri(bucket, ckpt, scheme), ds)
        rank = None if base == _METADATA else int(base[2:-len(_METADATA)])
        md = reader.read_metadata() if rank is None else reader.read_metadata(rank=rank)
        for where in md.storage_data.values():
            name = getattr(where, "name", None)
            if isinstance(name, str) and _SHARD.match(name):
                names.add(name)
    return names


def _dcp_info(ds: kiv_connector.DataSet, bucket: str, ckpt: str, objects: dict[str, int],
              scheme: str) -> CheckpointInfo:
    metas, shards = _dcp_parts(objects, ckpt)
    live = _live(ds, bucket, metas, scheme)
    named = [k for k in shards if k[len(ckpt):] in live]
    times = [t for t in (_token_ms(k[len(ckpt):]) for k in named) if t is not None]
    return CheckpointInfo(uri=make_uri(bucket, ckpt.rstrip("/"), scheme), kind="dcp",
                          size=sum(objects[k] for k in metas + named), objects=len(metas) + len(named),
                          saved_at=max(times) / 1000 if times else None, orphans=len(shards) - len(named))


def _stored_at(ds: kiv_connector.DataSet, bucket: str, key: str, scheme: str) -> float | None:
    """When the store stored the object; None when it is gone."""
    try:
        return float(ds.stat(bucket, key)[1])
    except RuntimeError as e:
        err = store_error("cannot stat", make_uri(bucket, key, scheme), e)
        if isinstance(err, FileNotFoundError):
            return None
        raise err from e


def _order(c: CheckpointInfo) -> tuple[Any, ...]:
    # steps first, by step; then names without one, by stored time; a tie by name
    if c.step is not None:
        return (0, c.step, _natural(c.name))
    return (1, c.stored_at or 0.0, _natural(c.name))


def list_checkpoints(uri: str, *, store: Store, patterns: Sequence[str] = DEFAULT_PATTERNS) -> list[CheckpointInfo]:
    """The checkpoints directly under the prefix `uri` ("kiv://bucket/run1"; "kiv://bucket" for
    the bucket's top level): DCP checkpoints (a prefix with a ".metadata" object, whose metadata
    is read for the sizes) and objects whose names match one of `patterns`, outside any DCP
    checkpoint. Ordered oldest first: those whose names carry a step by step
    (`ordered_by == "step"`), then the others by the time the store stored them
    (`ordered_by == "time"`, one request each for that time)."""
    bucket, prefix = _dir(uri)
    scheme = check_scheme(uri, store)
    ds = _dataset(store)
    objects = _listing(ds, bucket, prefix, uri)
    # a DCP checkpoint directly under the prefix: prefix + name + "/.metadata"
    dcp_dirs = {k[:-len(_METADATA)] for k in objects
                if (parts := k[len(prefix):].split("/"))[-1] == _METADATA and len(parts) == 2 and parts[0]}
    found: list[CheckpointInfo] = []
    for k, size in objects.items():
        rel = k[len(prefix):]
        if "/" in rel:
            continue  # deeper down, or a part of a DCP checkpoint
        if any(fnmatch.fnmatchcase(rel, p) for p in patterns):
            found.append(CheckpointInfo(uri=make_uri(bucket, k, scheme), kind="object", size=max(size, 0), objects=1,
                                        step=step_of(rel)))
    for d in dcp_dirs:
        try:
            info = _dcp_info(ds, bucket, d, objects, scheme)
        except FileNotFoundError:
            continue  # deleted since the listing
        found.append(dataclasses.replace(info, step=step_of(d[len(prefix):-1])))
    ordered: list[CheckpointInfo] = []
    for c in found:
        if c.step is None:
            key = c.uri[len(make_uri(bucket, "", scheme)):] + ("/" + _METADATA if c.kind == "dcp" else "")
            at = _stored_at(ds, bucket, key, scheme)
            if at is None:
                continue  # deleted since the listing
            c = dataclasses.replace(c, stored_at=at, ordered_by="time")
        ordered.append(c)
    ordered.sort(key=_order)
    return ordered


def _delete_many(ds: kiv_connector.DataSet, bucket: str, keys: list[str], uri: str) -> None:
    try:
        ds.delete_many(bucket, keys)
    except RuntimeError as e:
        raise store_error("cannot delete", uri, e) from e


def delete_checkpoint(uri: str, *, store: Store) -> list[str]:
    """Deletes the checkpoint at `uri`: an object, or a DCP checkpoint's prefix (its metadata
    objects first, so that from then on nothing takes it for a checkpoint, then its shards;
    other objects under the prefix stay). Returns the URIs deleted; FileNotFoundError when
    `uri` names neither."""
    bucket, key = split_uri(uri)
    key = key.rstrip("/")
    if not key:
        raise ValueError(f"a checkpoint URI names an object or a prefix in a bucket: {uri!r}")
    scheme = check_scheme(uri, store)
    ds = _dataset(store)
    objects = _listing(ds, bucket, key, uri)
    ckpt = key + "/"
    if ckpt + _METADATA in objects:
        metas, shards = _dcp_parts(objects, ckpt)
        # the shared metadata object first: a reader finds no checkpoint, not a torn one
        metas.sort(key=lambda k: k != ckpt + _METADATA)
        for group in (metas, shards):
            if group:
                _delete_many(ds, bucket, group, uri)
        return [make_uri(bucket, k, scheme) for k in metas + shards]
    if key in objects:
        try:
            ds.delete(bucket, key)
        except RuntimeError as e:
            raise store_error("cannot delete", uri, e) from e
        return [make_uri(bucket, key, scheme)]
    err = StoreFileNotFoundError(2, f"no checkpoint at {uri} (no object, no {_METADATA} object under it)")
    err.filename = uri
    raise err


class KeepLastResult(list[str]):
    """What `keep_last` deleted (with `dry_run`: would delete), oldest first, as a list of URIs;
    `.kept` the URIs of the checkpoints it left, in `list_checkpoints` order, and `.no_step`
    those of them whose names carry no step (never deleted by `keep_last`)."""

    def __init__(self, gone: Iterable[str], kept: Iterable[str], no_step: Iterable[str], dry_run: bool) -> None:
        super().__init__(gone)
        self.kept = list(kept)
        self.no_step = list(no_step)
        self.dry_run = dry_run


def keep_last(uri: str, n: int, *, store: Store, kind: str | None = None,
              patterns: Sequence[str] = DEFAULT_PATTERNS,
              key: Callable[[CheckpointInfo], Any] | None = None, dry_run: bool = False) -> KeepLastResult:
    """Deletes every checkpoint directly under the prefix `uri` (of `kind` "object" or "dcp"
    when given) whose name carries a step, but the last `n` (n >= 1) by step (or in the order of
    `key`); a checkpoint whose name carries no step ("best.pt") is never deleted and is reported
    in `.kept` and `.no_step`. Returns the URIs deleted, oldest first (a `KeepLastResult`); with
    `dry_run` nothing is deleted and the result says what would be."""
    if not isinstance(n, int) or isinstance(n, bool) or n < 1:
        raise ValueError(f"keep_last keeps at least 1 checkpoint, not {n!r} (delete_checkpoint deletes one)")
    if kind not in (None, "object", "dcp"):
        raise ValueError(f"a checkpoint kind is 'object' or 'dcp', not {kind!r}")
    found = [c for c in list_checkpoints(uri, store=store, patterns=patterns) if kind is None or c.kind == kind]
    stepped = [c for c in found if c.step is not None]
    if key is not None:
        stepped.sort(key=key)
    going = stepped[:-n]
    gone_uris = {c.uri for c in going}
    if not dry_run:
        for c in going:
            try:
                delete_checkpoint(c.uri, store=store)
            except FileNotFoundError:
                pass  # deleted since the listing
    return KeepLastResult((c.uri for c in going), (c.uri for c in found if c.uri not in gone_uris),
                          (c.uri for c in found if c.step is None), dry_run)


def prune(uri: str, *, store: Store) -> list[str]:
    """Deletes the shard objects under the DCP checkpoint `uri` that no metadata object there
    names and whose save began before the live checkpoint's (older saves, superseded or
    failed); returns their URIs. A save in progress under `uri` keeps its shards.
    FileNotFoundError when `uri` holds no metadata object."""
    bucket, ckpt = _dir(uri)
    if not ckpt:
        raise ValueError(f"a DCP checkpoint is a prefix in a bucket: {uri!r}")
    scheme = check_scheme(uri, store)
    ds = _dataset(store)
    try:
        # metadata first, shards after: whatever a save writes after this look is newer
        live = _live(ds, bucket, [k for k in _dcp_parts(_listing(ds, bucket, ckpt, uri), ckpt)[0]], scheme)
    except FileNotFoundError:
        live = None
    if not live:
        err = StoreFileNotFoundError(2, f"no DCP checkpoint at {uri} (no {_METADATA} object naming shards)")
        err.filename = uri
        raise err
    times = [t for t in (_token_ms(n) for n in live) if t is not None]
    # shards named in a form without a time are older than any save that has one
    since = min(times) if times else 0
    _, shards = _dcp_parts(_listing(ds, bucket, ckpt, uri), ckpt)
    old = []
    for k in shards:
        name = k[len(ckpt):]
        t = _token_ms(name)
        if name not in live and (t is None or t < since):
            old.append(k)
    if old:
        _delete_many(ds, bucket, old, uri)
    return [make_uri(bucket, k, scheme) for k in old]


def prune_after_save(uri: str, store: Store) -> None:
    """prune, its failure logged (the save it follows succeeded)."""
    try:
        removed = prune(uri, store=store)
    except (OSError, RuntimeError, ValueError) as e:
        _log.warning("pruning older shards of %s failed: %s", uri, wrap("cannot prune", uri, e))
        return
    if removed:
        _log.debug("pruned %d older shard objects of %s", len(removed), uri)

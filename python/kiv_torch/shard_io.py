"""Tar shards made elsewhere into the store: `upload_shard` stores a local archive (as GNU tar,
Python's tarfile or webdataset's ShardWriter write them), `index_shards` makes the index of
archives already stored, through which `TarShards` reads them. No torch import."""

from __future__ import annotations

import os
import sys
import tarfile
from collections.abc import Iterable
from typing import Any

import kiv_connector

from .checkpoint import Store, open_store
from .errors import StoreFileNotFoundError, StoreOSError, not_found, store_error
from .tar_layout import group_names, header_names, layout_doc, read_index, save_layout
from .uri import check_scheme, make_uri, split_uri

__all__ = ["upload_shard", "index_shards", "index_uri", "stored_size"]

# bytes handed to the writer at a time: one progress step
_CHUNK = 8 << 20


def index_uri(tar_uri: str) -> str:
    """The index a shard's archive has unless named otherwise: "<tar URI minus .tar>.idx"."""
    return (tar_uri[:-4] if tar_uri.endswith(".tar") else tar_uri) + ".idx"


def stored_size(ds: kiv_connector.DataSet, bucket: str, key: str) -> int | None:
    """The size of the object `key`, or None when there is none (a listing of the key: no
    error for a missing object to log)."""
    head = f"/{bucket}/"
    for obj in ds.list(bucket, key, keep_empty=True):
        listed = obj.key[len(head):] if obj.key.startswith(head) else obj.key.lstrip("/")
        if listed == key:
            return max(obj.size, 0)
    return None


def missing_shard(tar: str, index: str, index_there: bool) -> StoreFileNotFoundError:
    """The error for a shard whose archive is not stored."""
    why = f"its index {index} is there, the archive is not" if index_there else f"nor its index {index}"
    return StoreFileNotFoundError(2, f"no tar shard {tar} ({why})", tar)


def missing_index(tar: str, index: str) -> StoreFileNotFoundError:
    """The error for a stored archive without its index."""
    return StoreFileNotFoundError(
        2, f"no tar index {index} for the shard {tar}: index the stored archive with "
        f"kiv_torch.index_shards([{tar!r}], store=...)", index)


def _is_tar_head(block: bytes) -> bool:
    """Whether block is the first 512 bytes of an uncompressed tar archive: a member header
    with its checksum, or the zero block of an empty archive."""
    if len(block) == 512 and not any(block):
        return True
    try:
        tarfile.TarInfo.frombuf(block, "utf-8", "surrogateescape")
    except tarfile.HeaderError:
        return False
    return True


class _NoBar:
    def update(self, n: int = 1) -> None:
        pass

    def set_postfix_str(self, text: str, refresh: bool = True) -> None:
        pass

    def close(self) -> None:
        pass


def _bar(progress: bool, **kw: Any) -> Any:
    """A tqdm bar on standard error when progress is asked for, standard error is a terminal
    and tqdm is installed; otherwise one that shows nothing. Never standard output."""
    err = sys.stderr
    try:
        shown = progress and err is not None and err.isatty()
    except (AttributeError, ValueError):
        shown = False
    if not shown:
        return _NoBar()
    try:
        from tqdm import tqdm  # type: ignore[import-untyped,unused-ignore]
    except ImportError:
        return _NoBar()
    return tqdm(file=err, leave=False, **kw)


def upload_shard(local_tar: str | os.PathLike[str], uri: str, *, store: Store, progress: bool = True) -> int:
    """Stores the local tar archive `local_tar` as the object `uri` ("kiv://bucket/key.tar");
    returns the bytes stored. Index it with `index_shards` before `TarShards` reads it.

    The archive must be uncompressed (ValueError otherwise, before any request). The object
    appears whole or not at all: a failed upload raises (naming the object) and leaves an
    object there before as it was. `progress`: a bar on standard error when it is a terminal
    and tqdm is installed.
    """
    bucket, key = split_uri(uri)
    if not key or key.endswith("/"):
        raise ValueError(f"a shard is stored as kiv://bucket/key or s3://bucket/key: {uri!r}")
    check_scheme(uri, store)
    path = os.fspath(local_tar)
    with open(path, "rb") as f:
        size = os.fstat(f.fileno()).st_size
        if not _is_tar_head(f.read(512)):
            raise ValueError(f"{path} is not an uncompressed tar archive (a compressed one cannot be "
                             "read member by member)")
        f.seek(0)
        ds = open_store(store)
        bar = _bar(progress, total=size, desc=f"upload {os.path.basename(path)}", unit="B", unit_scale=True,
                   unit_divisor=1024)
        writer = None
        try:
            # leaving the with block by an exception abandons the upload instead of completing it
            with ds.open_wo(bucket, key) as writer:
                while chunk := f.read(_CHUNK):
                    writer.write(chunk)
                    bar.update(len(chunk))
                stored = writer.tell()
        except RuntimeError as e:
            if writer is not None and writer.size < 0:
                raise store_error("", uri, writer.label, -writer.size, head=f"uploading {uri} failed") from e
            raise not_found("cannot upload", uri, e, _endpoint(store), bucket) from e
        finally:
            bar.close()
    if stored != size:
        raise StoreOSError(f"uploading {uri} failed: {stored} of {size} bytes were written")
    return stored


def _endpoint(store: Store) -> str:
    resolved = getattr(store, "resolved_endpoint", None)
    return str(resolved()) if resolved is not None else ""


def _pairs(uris: str | Iterable[str | tuple[str, str]], store: Store) -> list[tuple[str, str, str, str]]:
    # (bucket, tar key, index key, index URI) of each shard, checked before any request
    out = []
    for u in [uris] if isinstance(uris, str) else uris:
        tar, idx = (u, index_uri(u)) if isinstance(u, str) else tuple(u)
        bucket, key = split_uri(tar)
        ibucket, ikey = split_uri(idx)
        if not key or not ikey or ibucket != bucket or key == ikey:
            raise ValueError(f"a shard is a kiv:// or s3:// bucket/key.tar URI or a (tar URI, index URI) pair in one "
                             f"bucket: {u!r}")
        out.append((bucket, key, ikey, idx))
        check_scheme(tar, store)
        check_scheme(idx, store)
    return out


def index_shards(uris: str | Iterable[str | tuple[str, str]], *, store: Store, progress: bool = True,
                 layouts: bool = True) -> list[str]:
    """Makes the index of each stored tar archive in `uris` ("kiv://bucket/key.tar", indexed as
    "kiv://bucket/key.idx", or (tar URI, index URI) pairs), for archives stored by any means
    (`upload_shard`, another uploader); returns the index URIs written. The archives are read,
    not changed. With `layouts`, each shard's layout (which members make which sample, learnt
    from the member headers) is written beside its index ("kiv://bucket/key.layout"), so that
    building `TarShards` over the shard takes one small request. FileNotFoundError names a
    shard whose archive is not stored, ValueError one that is not an uncompressed tar archive
    or whose samples cannot be told apart (an extension twice in one sample). `progress`: a bar
    on standard error when it is a terminal and tqdm is installed.
    """
    shards = _pairs(uris, store)
    ds = open_store(store)
    bar = _bar(progress, total=len(shards), desc="index shards", unit="shard")
    written = []
    try:
        for bucket, key, ikey, idx in shards:
            bar.set_postfix_str(key, refresh=False)
            scheme = check_scheme(idx, store)
            try:
                ds.gen_tar_archive(make_uri(bucket, key, scheme), make_uri(bucket, ikey, scheme), "", True)
            except RuntimeError as e:
                raise _index_failure(ds, store, bucket, key, idx, e) from e
            if layouts:
                _write_layout(ds, bucket, key, ikey, scheme)
            written.append(idx)
            bar.update(1)
    finally:
        bar.close()
    return written


def _write_layout(ds: kiv_connector.DataSet, bucket: str, key: str, ikey: str, scheme: str) -> None:
    tar, where = make_uri(bucket, key, scheme), make_uri(bucket, ikey, scheme)
    try:
        mark, counts = read_index(ds, bucket, ikey, where)
    except RuntimeError as e:
        raise store_error("cannot read the tar index", where, e) from e
    layout = group_names(header_names(ds, bucket, key, counts, tar, exact=True), tar)
    save_layout(ds, bucket, ikey, layout_doc(key, mark, layout))


def _index_failure(ds: kiv_connector.DataSet, store: Store, bucket: str, key: str, idx: str,
                   failure: RuntimeError) -> BaseException:
    """Why indexing bucket/key failed: the connector says only that it did."""
    tar = make_uri(bucket, key, check_scheme(idx, store))
    try:
        size = stored_size(ds, bucket, key)
        if size is None:
            return missing_shard(tar, idx, False)
        obj = ds.open_ro(bucket, key, 0, 0)
        head = obj.read(512) if obj.size >= 0 else None
    except RuntimeError as e:
        return not_found("cannot index", tar, e, _endpoint(store), bucket)
    if head is not None and not _is_tar_head(head):
        return ValueError(f"{tar} is not an uncompressed tar archive ({size} bytes)")
    return store_error("cannot index", tar, failure)

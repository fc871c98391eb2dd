"""Which members of a tar shard make which sample, learnt without reading the data of members
of 64 KiB or more: from the layout file written beside the shard's index, or from the member
headers, whose places the index gives (512 bytes each, read with parallel ranged requests;
headers less than 64 KiB apart come with one request). No torch import."""

from __future__ import annotations

import io
import json
import logging
import re
import sys
import tarfile
import zlib
from array import array
from collections.abc import Callable, Sequence
from concurrent.futures import ThreadPoolExecutor
from itertools import accumulate
from typing import Any

import kiv_connector

from .errors import _check_error, wrap
from .uri import make_uri, scheme_for

__all__ = ["split_member_name", "layout_key", "Layout", "IndexMark", "read_index", "header_names",
           "group_names", "layout_doc", "check_layout", "save_layout"]

log = logging.getLogger("kiv_torch")

BLOCK = 512
# a shard's samples in archive order: their keys, their member counts, and their members'
# extensions and numbers
Layout = tuple[list[str], list[int], list[str], list[int]]
# (members, checksum of the index header): what a layout was made for
IndexMark = tuple[int, int]

# members an index may claim
MAX_MEMBERS = 1 << 26
LAYOUT_FORMAT = "kiv_torch tar layout"
LAYOUT_VERSION = 1
# bytes a saved layout may take per member of its shard (names up to a few KiB), and beyond
LAYOUT_PER_MEMBER = 8192
LAYOUT_BASE = 1 << 16
# bytes of an index read with its header: all of a small index (counts of some 16 thousand
# members or more) comes with that one request
INDEX_FIRST_READ = 64 << 10
# extension headers (long names, pax records) in front of one member's header, at most
_EXTENSION_MAX = 1 << 20
# ranged header reads in flight for one shard, and members each read task takes in turn
HEADER_THREADS = 16
_HEADER_TASK = 256
# member data below this between two headers is read with them rather than paying a request
# of its own (a request's first-byte delay moves far more bytes); members from this size on
# cost 512 bytes of 64.5 KiB or less, below 1% of the archive
_JOIN_GAP = 64 << 10
# bytes one joined header read takes at most (each read task holds one such window)
_JOIN_MAX = 4 << 20

_NAME = re.compile(r"^((?:.*/|)[^./]+)[.]([^/]*)$")


def split_member_name(name: str) -> tuple[str, str] | None:
    """(key, extension) of a tar member name as webdataset groups them: the key is the path
    up to the first dot of the last component, the extension the rest, lower-cased;
    None for a name whose last component has no dot or starts with one."""
    m = _NAME.match(name)
    if m is None:
        return None
    return m.group(1), m.group(2).lower()


def layout_key(index_key: str) -> str:
    """The key of the layout written beside a shard's index ("<index key minus .idx>.layout")."""
    return (index_key[:-4] if index_key.endswith(".idx") else index_key) + ".layout"


def read_index(ds: kiv_connector.DataSet, bucket: str, index_key: str, where: str,
               size: int | None = None) -> tuple[IndexMark, array[int]]:
    """The index's mark and its block counts (count 0: the blocks in front of member 0;
    count k + 1: member k's span, its headers included). The index comes from the store:
    every field is bounded before anything is allocated for it. size: the index's size when
    known (from a listing), which spares a request for it."""
    # read by ranges, the first one bounded: the header says how much more to read, and is
    # checked first
    obj = ds.open_ro(bucket, index_key, size if size and size > 0 else 0, 0)
    _check_error(obj, where)
    first = obj.read(INDEX_FIRST_READ)
    head = first[:BLOCK]
    if len(head) != BLOCK or head[:8] != b"TarIdx\0\0":
        raise ValueError(f"{where} is not a tar index")
    packed = int.from_bytes(head[20:28], "little")
    n = int.from_bytes(head[28:36], "little") - 1
    if not 0 <= n <= MAX_MEMBERS:
        raise ValueError(f"{where} claims {n} members")
    raw = 4 * (n + 1)
    if not 0 < packed <= raw + (raw >> 8) + 64:
        raise ValueError(f"{where}: {packed} bytes of counts cannot hold {n + 1} counts")
    data = first[BLOCK:BLOCK + packed + 1]
    if len(first) == INDEX_FIRST_READ and len(data) <= packed:
        data += obj.read(packed + 1 - len(data))
    if len(data) != packed:
        raise ValueError(f"{where}: {len(data)} bytes of counts, its header says {packed}")
    unpack = zlib.decompressobj()
    try:
        plain = unpack.decompress(data, raw + 1)
    except zlib.error as e:
        raise ValueError(f"{where}: its counts do not uncompress: {e}") from e
    if len(plain) != raw or not unpack.eof or unpack.unused_data:
        raise ValueError(f"{where}: its counts are not the {n + 1} its header says")
    counts = array("I", plain)
    if sys.byteorder != "little":
        counts.byteswap()
    if n and min(counts[1:]) == 0:
        raise ValueError(f"{where}: a member spans no block")
    return (n, int.from_bytes(head[508:512], "little")), counts


class _SpanReader(io.RawIOBase):
    """One member's span of a stored archive as a file, read by ranged requests as the tar
    reader asks for bytes: a plain header costs one request of 512 bytes; the data of a
    long-name or pax header is read with the header after it, in a second request."""

    def __init__(self, obj: Any, start: int, length: int) -> None:
        self._obj, self._start, self._length, self._pos = obj, start, length, 0
        self._ahead, self._ahead_at = b"", 0

    def readable(self) -> bool:
        return True

    def seekable(self) -> bool:
        return True

    def tell(self) -> int:
        return self._pos

    def seek(self, pos: int, whence: int = 0) -> int:
        self._pos = pos if whence == 0 else self._pos + pos if whence == 1 else self._length + pos
        return self._pos

    def read(self, size: int = -1) -> bytes:
        end = self._length if size < 0 else min(self._pos + size, self._length)
        if end <= self._pos:
            return b""
        if end > _EXTENSION_MAX + BLOCK:
            raise ValueError("more than 1 MiB of headers in front of one member")
        at = self._pos - self._ahead_at
        if 0 <= at and self._pos + (end - self._pos) <= self._ahead_at + len(self._ahead):
            data = self._ahead[at:at + end - self._pos]
        else:
            # past the first header, the block after what is asked for is the next header
            more = min(end + BLOCK, self._length) if self._pos else end
            self._obj.seek(self._start + self._pos)
            self._ahead, self._ahead_at = self._obj.read(more - self._pos), self._pos
            data = self._ahead[:end - self._pos]
        self._pos += len(data)
        return data


class _Window:
    """A stored object whose bytes in [at, at + len(data)) were read already: reads within
    them cost no request, others go to the object."""

    def __init__(self, obj: Any, at: int, data: bytes) -> None:
        self._obj, self._at, self._data, self._pos = obj, at, data, 0

    def seek(self, pos: int) -> None:
        self._pos = pos

    def read(self, size: int) -> bytes:
        lo = self._pos - self._at
        if 0 <= lo and lo + size <= len(self._data):
            self._pos += size
            return self._data[lo:lo + size]
        self._obj.seek(self._pos)
        out: bytes = self._obj.read(size)
        self._pos += len(out)
        return out


def _member_name(obj: _Window, start: int, length: int) -> str:
    # a plain header (a regular member's, checksum sound) is parsed alone: the tar reader
    # costs more per member than the read of its header
    obj.seek(start)
    try:
        info = tarfile.TarInfo.frombuf(obj.read(BLOCK), "utf-8", "surrogateescape")
    except tarfile.HeaderError:
        info = None
    if info is not None and info.type in (tarfile.REGTYPE, tarfile.AREGTYPE, tarfile.CONTTYPE):
        return str(info.name)
    # the tar reader follows long-name and pax headers to the member's own header, and reads
    # no member data
    tf = tarfile.TarFile(fileobj=_SpanReader(obj, start, length), mode="r", encoding="utf-8",
                         errors="surrogateescape")
    info = tf.next()
    if info is None or not info.isreg():
        raise ValueError(f"no regular member's header at byte {start}")
    return str(info.name)


def header_names(ds: kiv_connector.DataSet, bucket: str, tar_key: str, counts: Sequence[int], where: str,
                 progress: Callable[[int], None] | None = None) -> list[str]:
    """The names of the members of a stored archive whose index has these counts, from
    their headers, read with parallel ranged requests (headers less than 64 KiB apart, and
    the data between them, with one)."""
    n = len(counts) - 1
    if n <= 0:
        return []
    ends = array("q", accumulate(counts))  # ends[k]: blocks in front of member k
    size = ends[-1] * BLOCK

    def task(lo: int) -> list[str]:
        hi = min(lo + _HEADER_TASK, n)
        obj = ds.open_ro(bucket, tar_key, size, 0)
        _check_error(obj, where)
        out = []
        window = _Window(obj, 0, b"")
        join = lo  # members from here to join share one read
        for k in range(lo, hi):
            start = ends[k] * BLOCK
            if k == join:
                # headers close together come with one ranged read, the data between them too
                join += 1
                while join < hi and (ends[join] - ends[join - 1] - 1) * BLOCK < _JOIN_GAP and \
                        (ends[join] - ends[k] + 1) * BLOCK <= _JOIN_MAX:
                    join += 1
                obj.seek(start)
                window = _Window(obj, start, obj.read((ends[join - 1] - ends[k] + 1) * BLOCK))
            try:
                out.append(_member_name(window, start, counts[k + 1] * BLOCK))
            except (tarfile.TarError, ValueError, EOFError) as e:
                raise ValueError(f"{where}: member {k} is not where its index says ({e}): the index was made "
                                 "for another archive") from e
        if progress is not None:
            progress(hi - lo)
        return out

    names: list[str] = []
    try:
        with ThreadPoolExecutor(min(HEADER_THREADS, -(-n // _HEADER_TASK)),
                                thread_name_prefix="kiv-headers") as pool:
            for part in pool.map(task, range(0, n, _HEADER_TASK)):
                names.extend(part)
    except RuntimeError as e:
        raise wrap("cannot read the member headers of", where, e) from e
    return names


def group_names(names: Sequence[str], where: str) -> Layout:
    """Members grouped into samples as webdataset groups them."""
    keys: list[str] = []
    sizes: list[int] = []
    exts: list[str] = []
    numbers: list[int] = []
    start = 0  # where the current sample's members start in exts
    for m, name in enumerate(names):
        split = split_member_name(name)
        if split is None:
            continue
        key, ext = split
        if not keys or key != keys[-1]:
            if keys:
                sizes.append(len(exts) - start)
            keys.append(key)
            start = len(exts)
        elif ext in exts[start:]:
            raise ValueError(f"{where}: sample {key!r} has the extension {ext!r} twice")
        exts.append(ext)
        numbers.append(m)
    if keys:
        sizes.append(len(exts) - start)
    return keys, sizes, exts, numbers


def layout_doc(tar_key: str, mark: IndexMark, layout: Layout) -> bytes:
    """The saved form of a shard's layout: JSON, with the index it was made for."""
    keys, sizes, exts, numbers = layout
    doc = {"format": LAYOUT_FORMAT, "version": LAYOUT_VERSION, "tar": tar_key, "members": mark[0],
           "index_checksum": mark[1], "keys": keys, "sizes": sizes, "extensions": exts,
           "members_of_samples": numbers}
    return json.dumps(doc, separators=(",", ":")).encode()


def save_layout(ds: kiv_connector.DataSet, bucket: str, index_key: str, body: bytes) -> str:
    """Writes a layout beside its index; its key. A failed upload leaves any layout there
    before as it was."""
    lkey = layout_key(index_key)
    try:
        with ds.open_wo(bucket, lkey) as w:
            w.write(body)
    except RuntimeError as e:
        raise wrap("cannot save the layout", make_uri(bucket, lkey, scheme_for(ds)), e) from e
    return lkey


def check_layout(raw: bytes, mark: IndexMark, where: str) -> Layout | None:
    """The layout a saved file holds, checked as hostile input: every member number in range
    and in archive order, every key and extension one that grouping member names could
    have made. None (with a warning) for a layout made for another index of the shard;
    ValueError for a file that is not a layout."""
    def bad(why: str) -> ValueError:
        return ValueError(f"{where}: {why}")

    try:
        doc = json.loads(raw)
    except ValueError as e:
        raise ValueError(f"{where} is not a saved layout: {e}") from e
    if not isinstance(doc, dict) or doc.get("format") != LAYOUT_FORMAT or doc.get("version") != LAYOUT_VERSION:
        raise ValueError(f"{where} is not a saved layout of this version")
    if (doc.get("members"), doc.get("index_checksum")) != mark:
        log.warning("%s was saved for another index of the shard; reading the member headers instead", where)
        return None
    count = mark[0]
    keys, sizes, exts, numbers = (doc.get(k) for k in ("keys", "sizes", "extensions", "members_of_samples"))
    if not (isinstance(keys, list) and isinstance(sizes, list) and isinstance(exts, list)
            and isinstance(numbers, list)):
        raise bad("no sample lists")
    if len(keys) != len(sizes) or len(exts) != len(numbers) or \
            not all(type(k) is int and k > 0 for k in sizes) or sum(sizes) != len(exts):
        raise bad("the sample lists do not agree")
    if not all(type(m) is int for m in numbers) or \
            any(not a < b for a, b in zip([-1] + numbers, numbers + [count])):
        raise bad(f"a member number is out of order or past the {count} members")
    at = 0
    for n, (key, size) in enumerate(zip(keys, sizes)):
        if not isinstance(key, str) or split_member_name(key + ".x") != (key, "x"):
            raise bad(f"sample {n}: {key!r} is not a key a walk could give a sample")
        mine = exts[at:at + size]
        if not all(isinstance(e, str) and "/" not in e and e == e.lower() for e in mine) or \
                len(set(mine)) != size:
            raise bad(f"sample {key!r}: {mine!r} are not extensions a walk could give it")
        at += size
    return keys, sizes, exts, numbers

"""Which members of a tar shard make which sample, learnt without reading the members' data:
from the layout file written beside the shard's index, or from the member headers, whose places
the index gives (the first 157 bytes of each, many ranged requests in flight; headers close
together come with one request while the bytes read stay under 1% of the archive). No torch
import."""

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
import numpy as np

from .errors import _check_error, wrap
from .uri import make_uri, scheme_for

__all__ = ["split_member_name", "layout_key", "Layout", "IndexMark", "read_index", "header_names",
           "group_names", "layout_doc", "check_layout", "save_layout"]

log = logging.getLogger("kiv_torch")
# a read still to make for member k: (k, b"", bytes from its span's start) of its whole header;
# (k, kind, size) of the data of its long name (b"L") or pax header (b"x") and the first bytes
# of the header after it
_Job = tuple[int, bytes, int]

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
# extension headers (long names, pax records) in front of one member's header, at most; the data
# of one up to _EXTENSION_PROBE is read with the first bytes of the header after it, where the
# pax records are only of these keys (others change what the native reader takes the member for)
_EXTENSION_MAX = 1 << 20
_EXTENSION_PROBE = 4 << 10
_PAX_PLAIN = {b"path", b"size", b"mtime", b"atime", b"ctime", b"uid", b"gid", b"uname", b"gname"}
# ranged header reads in flight for one shard, and the reads and members each read task takes
# in turn
HEADER_THREADS = 16
_HEADER_TASK = 256
_TASK_READS = 32
# bytes of a member's first header block read when they tell its name: the name, the numeric
# fields, the checksum and the type flag. The rest of the block (link name, magic, owner names,
# ustar prefix) is known from the checksum: a member whose rest sums as that of a whole header
# read with no prefix takes its name from the name field (see header_names)
PROBE = 157
_PREFIX = 345
# headers close together are read with one request, the closest first, while the bytes read stay
# within this share of the archive (thousandths; the rest of 1% is left for headers read whole),
# since a request costs the store and this process more than a few KiB moved. From _READ_THROUGH
# on (members averaging under some 4 KiB) headers read alone come nowhere near 1%, and requests
# are what is left to save: headers less than _JOIN_GAP apart come with one read, the data
# between them too
_HEADER_SHARE = 5
_READ_THROUGH = 40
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


def _number(field: bytes) -> int | None:
    """A numeric header field as tar writers write it (octal digits between spaces and NULs, or
    GNU's base-256 for large sizes); None for anything else."""
    if field[:1] == b"\x80":
        return int.from_bytes(field[1:], "big")
    try:
        return int(field.split(b"\0", 1)[0] or b"0", 8)  # as tarfile reads it
    except ValueError:
        return None


def _pad(size: int) -> int:
    return -(-size // BLOCK) * BLOCK


def _own_header(head: bytes, at: int, span: int, name: str | None = None,
                size: int | None = None) -> tuple[str, int | None] | None:
    """What the first PROBE bytes of a member's own header, `at` bytes into its span (span
    bytes), tell: its name (`name` when an extension header in front gave it, else its name
    field) with, for a name field, the sum the checksum leaves for the rest of the block (a
    prefix there would change the name), and None for a name from an extension; None when the
    bytes do not tell (another kind of entry, a field that does not parse, data that does not
    end where the span does). size: the data size a pax record gave."""
    if head[156:157] not in (b"0", b"\0", b"7"):
        return None
    chksum = _number(head[148:156])
    if size is None:
        size = _number(head[124:136])
    if chksum is None or size is None or at + BLOCK + _pad(size) != span or _number(head[100:108]) is None or \
            _number(head[108:116]) is None or _number(head[116:124]) is None or _number(head[136:148]) is None:
        return None
    if name is not None:
        return name, None
    field = head[:100].split(b"\0", 1)[0]
    if field.endswith(b"/"):
        return None
    return field.decode("utf-8", "surrogateescape"), chksum - sum(head[:148]) - 8 * 32 - head[156]


def _pax_records(data: bytes) -> dict[bytes, bytes] | None:
    """The records of pax extension data ("<length> <key>=<value>\\n" each); None for data
    that is not such records."""
    out: dict[bytes, bytes] = {}
    at = 0
    while at < len(data):
        space = data.find(b" ", at, at + 20)
        if space < 0 or not data[at:space].isdigit():
            return None
        end = at + int(data[at:space])
        if end <= space + 2 or end > len(data) or data[end - 1] != 0x0A:
            return None
        key, eq, value = data[space + 1:end - 1].partition(b"=")
        if not eq or not key:
            return None
        out[key] = value
        at = end
    return out


def _after_extension(kind: bytes, ext: bytes, head: bytes, span: int) -> tuple[str, int | None] | None:
    """What a long name ('L') or pax record ('x') of ext bytes, and the first PROBE bytes of the
    header after it, tell of a member's name (see _own_header); None when they do not tell."""
    at = BLOCK + _pad(len(ext))
    if kind == b"L":
        return _own_header(head, at, span, ext.split(b"\0", 1)[0].decode("utf-8", "surrogateescape"))
    records = _pax_records(ext)
    if records is None or not records.keys() <= _PAX_PLAIN:
        return None
    path, size = records.get(b"path"), records.get(b"size")
    if path is not None and (not path or path.endswith(b"/")) or size is not None and not size.isdigit():
        return None
    return _own_header(head, at, span, None if path is None else path.decode("utf-8", "surrogateescape"),
                       None if size is None else int(size))


def _read_header(obj: _Window, start: int, length: int) -> tuple[str, int | None]:
    """The name of the member whose span (length bytes) starts at start, from its whole header
    (long-name and pax headers followed to the member's own, no member data read); and, when
    its own header is a plain one (no prefix, its checksum over unsigned bytes), the sum of its
    block past the type flag: a probe whose checksum leaves that sum has no prefix either.
    ValueError for a header whose data does not end where the span does or where the header
    of an entry of another kind (a directory, a link) begins: it lies about its size, or the
    index about the span."""
    obj.seek(start)
    block = obj.read(BLOCK)
    try:
        info = tarfile.TarInfo.frombuf(block, "utf-8", "surrogateescape")
    except tarfile.HeaderError:
        info = None
    if info is not None and info.type in (tarfile.REGTYPE, tarfile.AREGTYPE, tarfile.CONTTYPE):
        # parsed alone: the tar reader costs more per member than the read of its header
        end = BLOCK + info.size
    else:
        tf = tarfile.TarFile(fileobj=_SpanReader(obj, start, length), mode="r", encoding="utf-8",
                             errors="surrogateescape")
        info = tf.next()
        if info is None or not info.isreg():
            raise ValueError(f"no regular member's header at byte {start}")
        end = info.offset_data + info.size
        obj.seek(start + info.offset_data - BLOCK)
        block = obj.read(BLOCK)
    rest = None
    if block[_PREFIX] == 0 and _number(block[148:156]) == sum(block[:148]) + 8 * 32 + sum(block[156:]):
        rest = sum(block[PROBE:])
    end += -end % BLOCK
    if end > length and not info.issparse():
        raise ValueError(f"its header gives {info.size} bytes of data, more than its span of {length} bytes holds")
    if end < length and not info.issparse():
        # entries of other kinds lie in the span of the member in front of them
        obj.seek(start + end)
        try:
            after = tarfile.TarInfo.frombuf(obj.read(BLOCK), "utf-8", "surrogateescape")
        except tarfile.HeaderError:
            after = None
        if after is None or after.isreg():
            raise ValueError(f"its header gives {info.size} bytes of data, and no entry of another kind follows "
                             f"them in its span of {length} bytes")
    return str(info.name), rest


class _Round:
    """What a round of header reads learnt: names (with the rest sum of a plain header read
    whole), name fields with the sums their checksums leave for the rest of the block (and the
    bytes that read the header whole), and the reads still to make."""

    def __init__(self, jobs: list[_Job] | None = None) -> None:
        self.found: list[tuple[int, str, int | None]] = []
        self.unsure: list[tuple[int, str, int, int]] = []
        self.jobs: list[_Job] = jobs or []


def _header_reads(counts: Sequence[int], probe: int = PROBE) -> list[tuple[int, int]]:
    """The reads of the member headers of an archive whose index has these counts: runs of
    members [lo, hi), each read from member lo's span start to `probe` bytes into member
    hi - 1's."""
    spans = np.asarray(counts, dtype=np.int64)[1:] * BLOCK
    n = len(spans)
    gaps = spans[:-1] - probe  # between a member's probe and the next member's header
    total = max(int(counts[0]) * BLOCK + int(spans.sum()), 1)
    if 1000 * n * probe >= _READ_THROUGH * total:
        join = gaps < _JOIN_GAP
    else:
        budget = total * _HEADER_SHARE // 1000 - n * probe
        order = np.sort(gaps[gaps < _JOIN_GAP])
        fit = int(np.searchsorted(np.cumsum(order), budget, side="right")) if budget > 0 else 0
        # the gaps up to the largest that fits; the ones equal to the first that does not stay out
        top = int(order[fit - 1]) if fit else -1
        if 0 < fit < len(order) and order[fit] == top:
            first = int(np.searchsorted(order, top))
            top = int(order[first - 1]) if first else -1
        join = gaps <= top
    reads: list[tuple[int, int]] = []
    lo, length = 0, probe
    for k, (joined, span) in enumerate(zip(join.tolist(), spans.tolist())):
        if joined and length + span <= _JOIN_MAX and k + 1 - lo < _HEADER_TASK:
            length += span
        else:
            reads.append((lo, k + 1))
            lo, length = k + 1, probe
    reads.append((lo, n))
    return reads


def header_names(ds: kiv_connector.DataSet, bucket: str, tar_key: str, counts: Sequence[int], where: str,
                 progress: Callable[[int], None] | None = None, stored: int | None = None,
                 exact: bool = False) -> list[str]:
    """The names of the members of a stored archive whose index has these counts, from their
    headers, with many ranged requests in flight and none of the data between the headers
    (see _header_reads for where headers close together come with one read). Of each header
    the first PROBE bytes are read: the name field, with the checksum that tells what the rest
    of the block sums to; one header of each such sum is read whole, and when it has no prefix
    the others take their names from their name fields. A long name or pax record in front of
    a member's header is read with the first bytes of the header after it; members whose bytes
    tell no more have their headers read whole. With exact, every header is read whole (for a
    layout saved to stand for the shard from then on: a prefix whose bytes the owner names
    offset in the checksum would otherwise go unseen until the members are read). stored: the
    archive's size when known (from a listing), which spares a request for it. The store's
    failures raise RuntimeError, an archive that is not what its index describes ValueError,
    naming `where`."""
    n = len(counts) - 1
    if n <= 0:
        return []
    ends = array("q", accumulate(counts))  # ends[k]: blocks in front of member k
    described = ends[-1] * BLOCK
    if stored is None:
        try:
            obj = ds.open_ro(bucket, tar_key, 0, 0)
            _check_error(obj, where)
            stored = obj.seek(0, 2)
        except RuntimeError as e:
            raise wrap("cannot read the member headers of", where, e) from e
    size: int = stored
    if size < described:
        raise ValueError(f"{where} holds {size} bytes, its index places members up to byte {described}: "
                         "the index was made for another archive")

    def fail(k: int, e: BaseException) -> ValueError:
        return ValueError(f"{where}: member {k} is not where its index says ({e}): the index was made for "
                          "another archive")

    def read(obj: Any, at: int, length: int, k: int) -> bytes:
        obj.seek(at)
        data: bytes = obj.read(length)
        if len(data) != length:
            raise fail(k, EOFError(f"{len(data)} of the {length} bytes at byte {at} came back"))
        return data

    def named(obj: _Window, k: int) -> tuple[str, int | None]:
        try:
            return _read_header(obj, ends[k] * BLOCK, counts[k + 1] * BLOCK)
        except (tarfile.TarError, ValueError, EOFError) as e:
            raise fail(k, e) from e

    def first(k: int, head: bytes, out: _Round) -> None:
        # what member k's first PROBE bytes tell, or what is to be read next to learn it
        span = counts[k + 1] * BLOCK
        kind, ext = head[156:157], _number(head[124:136])
        if kind in (b"x", b"L") and ext is not None and 0 < ext <= _EXTENSION_PROBE and \
                2 * BLOCK + _pad(ext) <= span:
            out.jobs.append((k, kind, ext))
            return
        got = _own_header(head, 0, span)
        if got is not None and got[1] is not None:
            out.unsure.append((k, got[0], got[1], BLOCK))
        elif len(kind) == 1 and kind in b"xLKgX" and ext is not None and ext <= _EXTENSION_MAX:
            out.jobs.append((k, b"", min(2 * BLOCK + _pad(ext), span)))
        else:
            out.jobs.append((k, b"", BLOCK))

    def probes(obj: Any, part: list[tuple[int, int]]) -> _Round:
        out = _Round()
        for lo, hi in part:
            at = ends[lo] * BLOCK
            data = read(obj, at, (ends[hi - 1] - ends[lo]) * BLOCK + probe, lo)
            window = _Window(obj, at, data)
            for k in range(lo, hi if exact else hi - 1):
                out.found.append((k, *named(window, k)))
            if not exact:
                first(hi - 1, data[-PROBE:], out)
        if progress is not None:
            progress(part[-1][1] - part[0][0])
        return out

    def reads(obj: Any, part: list[_Job]) -> _Round:
        out = _Round()
        for k, kind, length in part:
            start, span = ends[k] * BLOCK, counts[k + 1] * BLOCK
            if not kind:
                out.found.append((k, *named(_Window(obj, start, read(obj, start, length, k)), k)))
                continue
            # the extension's data (length bytes) and the first bytes of the header after it
            data = read(obj, start + BLOCK, _pad(length) + PROBE, k)
            whole = min(2 * BLOCK + _pad(length), span)
            got = _after_extension(kind, data[:length], data[-PROBE:], span)
            if got is None:
                out.jobs.append((k, b"", whole))
            elif got[1] is None:
                out.found.append((k, got[0], None))
            else:
                out.unsure.append((k, got[0], got[1], whole))
        return out

    def run(fn: Callable[[Any, Any], _Round], parts: list[Any]) -> _Round:
        # each part on a thread of its own object: its reads wait with the interpreter lock released
        out = _Round()
        if not parts:
            return out

        def task(part: Any) -> _Round:
            obj = ds.open_ro(bucket, tar_key, size, 0)
            _check_error(obj, where)
            return fn(obj, part)

        pool = ThreadPoolExecutor(min(HEADER_THREADS, len(parts)), thread_name_prefix="kiv-headers")
        try:
            for got in pool.map(task, parts):
                out.found += got.found
                out.unsure += got.unsure
                out.jobs += got.jobs
        except RuntimeError as e:
            raise wrap("cannot read the member headers of", where, e) from e
        finally:
            pool.shutdown(cancel_futures=True)
        return out

    def settle(got: _Round) -> None:
        # takes what got tells, reading on while anything is left to read
        while True:
            for k, name, rest in got.found:
                names[k] = name
                if rest is not None:
                    rests.add(rest)
            for k, name, rest, whole in got.unsure:
                unsure.setdefault(rest, []).append((k, name, whole))
            if not got.jobs:
                return
            got = run(reads, [got.jobs[a:a + _TASK_READS] for a in range(0, len(got.jobs), _TASK_READS)])

    def sure() -> None:
        for rest in [r for r in unsure if r in rests]:
            for k, name, _ in unsure.pop(rest):
                names[k] = name

    probe = BLOCK if exact else PROBE
    tasks: list[list[tuple[int, int]]] = [[]]
    for lo, hi in _header_reads(counts, probe):
        if len(tasks[-1]) == _TASK_READS or tasks[-1] and hi - tasks[-1][0][0] > _HEADER_TASK:
            tasks.append([])
        tasks[-1].append((lo, hi))
    names: list[str | None] = [None] * n
    rests: set[int] = set()  # of plain headers read whole
    # name fields by the sum their checksums leave for the rest of the block: (member, name,
    # bytes that read its header whole)
    unsure: dict[int, list[tuple[int, str, int]]] = {}
    settle(run(probes, tasks))
    sure()
    # one header of each sum not yet known to be a plain header's is read whole
    firsts = [group.pop(0) for group in unsure.values()]
    settle(_Round([(k, b"", whole) for k, _, whole in firsts]))
    sure()
    # the others of a sum whose header was read and had a prefix are read whole too
    settle(_Round([(k, b"", whole) for group in unsure.values() for k, _, whole in group]))
    return names  # type: ignore[return-value]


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

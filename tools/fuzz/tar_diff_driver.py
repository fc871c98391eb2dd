"""What Python's tarfile makes of an archive, for the differential tar fuzzer.

Reads requests from stdin (an 8-byte little-endian length, then the archive)
and answers each on stdout (an 8-byte length, then text): a first line with
how tarfile ended ("end", "stopped" at a header it found invalid, "raised",
or "skip" for archives outside the comparison), then one line per member
"<name hex> <size> <sha256 of the first READ_LIMIT bytes>".

Members are the entries this system serves: typeflag '0', NUL, '7' or 'S', or
a mode with the regular-file type bits and a typeflag other than '1'. Where
tarfile is more lenient than the reader it is compared with, the listing is
brought to the reader's scope, each place named below:
- the ustar prefix joins the name only under the "ustar\\0" magic (as GNU tar
  reads old GNU and v7 headers); tarfile joins it under any magic;
- archives with a pax global header are skipped (tarfile applies its records
  to the entries after it; the reader ignores them);
- archives with a Solaris 'X' header or an entry of types '1' to '6' whose mode
  says regular file are skipped (tarfile and the reader lay those out apart);
- a pax path is reported as written: tarfile strips its trailing slashes, the
  reader keeps names exactly.
"""

import hashlib
import io
import struct
import sys
import tarfile

READ_LIMIT = 1 << 20


class RawTarInfo(tarfile.TarInfo):
    @classmethod
    def frombuf(cls, buf, encoding, errors):
        obj = super().frombuf(buf, encoding, errors)
        obj.raw_type = buf[156:157]
        obj.raw_mode = tarfile.nti(buf[100:108])
        magic = buf[257:263]
        prefix = buf[345:500].split(b"\0", 1)[0]
        if prefix and magic != b"ustar\0" and obj.raw_type not in tarfile.GNU_TYPES:
            name = tarfile.nts(buf[0:100], encoding, errors)
            if obj.isdir():
                name = name.rstrip("/")
            obj.name = name
        return obj


def is_member(t):
    raw = getattr(t, "raw_type", t.type)
    if raw in (b"0", b"\0", b"7", b"S"):
        return True
    return (t.raw_mode & 0o170000) == 0o100000 and raw != b"1"


def listing(data):
    f = io.BytesIO(data)
    out = []
    try:
        tf = tarfile.open(fileobj=f, mode="r:", tarinfo=RawTarInfo)
    except Exception:  # whatever tarfile raises on a hostile first header
        return "raised", out
    status = "end"
    try:
        while True:
            t = tf.next()
            if t is None:
                break
            raw = getattr(t, "raw_type", t.type)
            if raw == b"X" or (raw in b"123456" and (t.raw_mode & 0o170000) == 0o100000):
                return "skip", out
            if not is_member(t):
                continue
            if t.isreg() or t.type not in tarfile.SUPPORTED_TYPES:
                got = tf.extractfile(t).read(min(t.size, READ_LIMIT))
                if len(got) != min(t.size, READ_LIMIT):
                    status = "raised"
                    break
            else:
                return "skip", out
            name = t.name
            if "path" in t.pax_headers and "GNU.sparse.name" not in t.pax_headers:
                name = t.pax_headers["path"]
            out.append((name.encode("utf-8", "surrogateescape"), t.size, hashlib.sha256(got).hexdigest()))
    except Exception:
        status = "raised"
    if tf.pax_headers:
        return "skip", out
    if status == "end":
        # tarfile ends quietly at a header it finds invalid; say so
        f.seek(tf.offset)
        block = f.read(tarfile.BLOCKSIZE)
        if len(block) == tarfile.BLOCKSIZE and block.count(0) != tarfile.BLOCKSIZE:
            status = "stopped"
    return status, out


def main():
    inp, outp = sys.stdin.buffer, sys.stdout.buffer
    while True:
        head = inp.read(8)
        if len(head) < 8:
            return
        (n,) = struct.unpack("<Q", head)
        data = inp.read(n)
        status, members = listing(data)
        text = status + "\n" + "".join("%s %d %s\n" % (name.hex(), size, h) for name, size, h in members)
        body = text.encode()
        outp.write(struct.pack("<Q", len(body)) + body)
        outp.flush()


if __name__ == "__main__":
    main()

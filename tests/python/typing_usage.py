"""Typical use of kiv_connector, checked by mypy against the module's stubs (test_typing.py).
Never run: it only has to type-check."""

import io
import shutil
import tarfile
import kiv_connector as kc


class Credentials:
    def __init__(self) -> None:
        self.access_key_id = "id"
        self.access_key_secret = "secret"
        self.security_token = ""


class Provider:
    def get_credentials(self) -> Credentials:
        return Credentials()


def use() -> None:
    ds: kc.DataSet = kc.new_kiv_dataset("store.example:80", cred_path="/tmp/cred.json", config_path="/tmp/c.json",
                                        uuid="job", id=0, total=1)
    kc.new_kiv_dataset("store.example:80", cred_provider=Provider())

    for obj in ds.list("bucket", "prefix/", keep_empty=True):
        key: str = obj.key
        size: int = obj.size
        data: bytes = obj.read()
        print(key, size, len(data), obj.err(), obj.error_msg(), obj.label)

    o = ds.open_ro("bucket", "key", size=10, type=1, label="x")
    head = o.read(4) + o.read(None) + o.read(-1) + o.readline() + o.readline(size=3)
    o.seek(0, 2)
    o.seek(offset=1, whence=0)
    buf = bytearray(16)
    n: int = o.readinto(buf) + o.readinto(memoryview(buf)) + o.tell()
    view = memoryview(o)  # a mapped object exposes its bytes
    print(head, n, view.nbytes, o.readable(), o.seekable(), o.writable(), o.closed, o.copy().key)
    o.close()

    with ds.open_wo("bucket", "ckpt") as w:
        w.write(b"abc")
        w.write(memoryview(b"def"))
        w.flush()

    # the objects are binary files for the standard library
    shutil.copyfileobj(ds.open_ro("bucket", "key"), io.BytesIO())
    with tarfile.open(fileobj=ds.open_ro("bucket", "a.tar"), mode="r|") as tf:
        print(tf.getnames())

    uris = [kc.new_data_object("kiv://bucket/key", 10), kc.new_data_object("/bucket/k2", size=3, label="l")]
    it = ds.list_from_uris(uris, True, False)
    print(len(it), bool(it), [x.key for x in it])
    for member in ds.list_from_tar("bucket", "a.tar", "a.idx", [0, 1], [2, 2], prefetch=True, include_errors=False):
        member.read()
    pre = ds.list_with_preload("bucket", "p/")
    if pre is not None:
        next(pre)
    ds.list_from_uris_with_preload(uris)
    ds.gen_tar_archive("a.tar", "a.idx", "/tmp/src", index_only=True)
    ds.delete("bucket", "ckpt")
    ds.delete_many("bucket", ["a.tar", "a.idx"])

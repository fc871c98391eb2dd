# Type stubs of the kiv_connector extension module. Installed twice: beside the module (for
# editors and pyright) and as the stub-only package kiv_connector-stubs, which is how mypy finds
# stubs of a single-file module in site-packages.

from collections.abc import Iterable, Sequence
from types import TracebackType
from typing import Literal, Protocol, Self

from _typeshed import ReadableBuffer, WriteableBuffer

class _Credentials(Protocol):
    # converted with str(); access_key_secret and security_token are read when present
    @property
    def access_key_id(self) -> object: ...

class _CredentialProvider(Protocol):
    def get_credentials(self) -> _Credentials: ...

class DataObject:
    """One stored object as a binary file; a negative size is a failed object."""

    key: str
    size: int
    label: str
    @property
    def closed(self) -> bool: ...
    def __enter__(self) -> Self: ...
    def __exit__(
        self,
        exc_type: type[BaseException] | None,
        exc: BaseException | None,
        tb: TracebackType | None,
        /,
    ) -> Literal[False]: ...
    def close(self) -> int: ...
    def seek(self, offset: int, whence: int = 0) -> int: ...
    def tell(self) -> int: ...
    def read(self, count: int | None = ...) -> bytes: ...
    def readline(self, size: int = -1) -> bytes: ...
    def readinto(self, buffer: WriteableBuffer, /) -> int: ...
    def write(self, buffer: ReadableBuffer, /) -> int: ...
    def flush(self) -> int: ...
    def readable(self) -> bool: ...
    def seekable(self) -> bool: ...
    def writable(self) -> bool: ...
    def err(self) -> int: ...
    def error_msg(self) -> str: ...
    def copy(self) -> Self: ...
    # Only an object opened with type 1 (mapped) exposes its bytes, read-only; any other raises
    # BufferError. Declared so that memoryview(obj) and numpy.frombuffer(obj) type-check.
    def __buffer__(self, flags: int, /) -> memoryview: ...

class IDataObjectIterator:
    """An iterator over DataObject values."""

    def __iter__(self) -> Self: ...
    def __next__(self) -> DataObject: ...
    def __len__(self) -> int: ...
    def __bool__(self) -> Literal[True]: ...

class DataSet:
    """One object store endpoint with its credentials and configuration; made by new_kiv_dataset.

    With "releaseGil" true in the configuration's "datasetConfig", its calls and those of the
    objects and iterators it makes give the interpreter lock up while they wait on the store.
    """

    def __init__(self) -> None: ...
    @property
    def endpoint_dialect(self) -> str:
        """The protocol the endpoint is spoken to in: 'kiv' or 's3' (the configuration's endpointDialect)."""
    def list(self, bucket: str, prefix: str, /, *, keep_empty: bool = False) -> IDataObjectIterator:
        """Every object under prefix in bucket. Zero-size objects are skipped unless keep_empty is
        true; keys ending in "/" (directory placeholders) never appear."""
    def list_with_preload(self, bucket: str, prefix: str, /) -> IDataObjectIterator | None: ...
    def list_from_uris(
        self, uris: Iterable[DataObject], prefetch: bool, include_errors: bool, /, *, concurrency: int = 0
    ) -> IDataObjectIterator:
        """With prefetch, concurrency objects load at a time (0: the configuration's
        prefetchConcurrency; at most 256)."""
    def list_from_uris_with_preload(self, uris: Iterable[DataObject], /) -> IDataObjectIterator | None: ...
    def list_from_tar(
        self,
        bucket: str,
        tar_key: str,
        index_key: str,
        chunk_iter: Iterable[int],
        size_iter: Iterable[int],
        prefetch: bool = False,
        include_errors: bool = False,
        *,
        check_stored: bool = True,
        shuffle: bool = True,
    ) -> IDataObjectIterator:
        """Members of a stored tar archive, found through its index file. An archive this
        dataset holds open is first checked to be the stored one (a request; a prefetched
        range of 32 members or more streams with one request, which checks it too); with
        check_stored false it is read as it is, and reads of one replaced since fail.
        Several ranges come out in a random order; with shuffle false, as they load."""
    def close_tar_archive(self, bucket: str, tar_key: str, index_key: str) -> bool:
        """Forgets the archive kept open for these keys (and its index's memory); iterators
        reading it keep it, the next use opens it again. Whether one was open."""
    def open_ro(self, bucket: str, key: str, size: int = 0, type: int = 0, label: str = "") -> DataObject: ...
    def open_wo(self, bucket: str, key: str) -> DataObject:
        """A writer: only close() (or a with block left without an exception) publishes the
        object. One dropped, collected or alive at interpreter exit unclosed gives its upload
        up, keeps the previous object and logs a WARN naming the key."""
    def delete(self, bucket: str, key: str) -> None:
        """Deletes one object; a key not there is as the store answers it (stores take it as
        done). Failures raise RuntimeError naming bucket and key."""
    def stat(self, bucket: str, key: str) -> tuple[int, int]:
        """(size, mtime) of one stored object (mtime: seconds since the epoch, 0 when the store
        gave none); one request. A key that is no object raises RuntimeError (errno 2)."""
    def delete_many(self, bucket: str, keys: Sequence[str]) -> None:
        """Deletes every key, 1000 per request; keys not there are no failure. The first key not
        deleted raises RuntimeError naming it; requests before it were carried out."""
    def gen_tar_archive(self, tar_path: str, index_path: str, source_path: str, index_only: bool = False) -> int: ...

def new_kiv_dataset(
    endpoint: str,
    cred_path: str = "",
    cred_provider: _CredentialProvider | None = None,
    config_path: str = "",
    uuid: str = "",
    id: int = 0,
    total: int = 1,
) -> DataSet: ...
def _private_dir(dir: str) -> str: ...
def new_data_object(key: str, size: int = 0, label: str = "") -> DataObject: ...
def config_keys() -> dict[str, dict[str, tuple[str, ...]]]:
    """The configuration keys the connector reads: {group: {key: allowed values}}, the top
    level as group '', an empty tuple where any value of the key's type is taken."""

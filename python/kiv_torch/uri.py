"""kiv://bucket/key URIs: the one way kiv_torch names a stored object or prefix."""

from __future__ import annotations

from .errors import check_bucket

__all__ = ["SCHEME", "split_uri", "is_uri", "make_uri", "bucket_of"]

SCHEME = "kiv://"


def is_uri(text: object) -> bool:
    return isinstance(text, str) and text.startswith(SCHEME)


def split_uri(uri: str) -> tuple[str, str]:
    """(bucket, key) of "kiv://bucket/key"; the key may be empty ("kiv://bucket",
    "kiv://bucket/") or a prefix. ValueError for anything else."""
    if not isinstance(uri, str):
        raise TypeError(f"a kiv:// URI is a str, not {type(uri).__name__}")
    if not uri.startswith(SCHEME):
        raise ValueError(f"not a kiv:// URI: {uri!r}")
    bucket, _, key = uri[len(SCHEME):].partition("/")
    if "\x00" in key:
        raise ValueError(f"a NUL character in {uri!r}")
    check_bucket(bucket)
    return bucket, key


def make_uri(bucket: str, key: str) -> str:
    return f"{SCHEME}{bucket}/{key}"


def bucket_of(bucket_or_uri: str) -> tuple[str, str | None]:
    """(bucket, key part) of a dataset's bucket argument: a "kiv://bucket/prefix" URI gives
    both, a plain bucket name (checked) gives (bucket, None)."""
    if is_uri(bucket_or_uri):
        return split_uri(bucket_or_uri)
    check_bucket(bucket_or_uri)
    return bucket_or_uri, None

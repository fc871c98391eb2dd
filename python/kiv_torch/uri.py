"""Store URIs: the one way kiv_torch names a stored object or prefix.

"kiv://bucket/key" names it on a store spoken to in the service's own dialect, "s3://bucket/key"
on one spoken to in S3 (a configuration with "endpointDialect": "s3"). A URI is checked
against the store it is used with before any request: a scheme that disagrees with the store's
dialect is a ValueError that says which setting to change, since the same bucket and key on the
other protocol would be another store's object, or a request the endpoint cannot answer.
"""

from __future__ import annotations

from typing import Any

from .errors import check_bucket

__all__ = ["SCHEME", "S3_SCHEME", "split_uri", "is_uri", "make_uri", "bucket_of", "scheme_of", "dialect_of",
           "scheme_for", "check_scheme"]

SCHEME = "kiv://"
S3_SCHEME = "s3://"
# scheme -> the endpointDialect it is used with
_DIALECTS = {SCHEME: "kiv", S3_SCHEME: "s3"}


def scheme_of(text: object) -> str | None:
    """"kiv://" or "s3://" when text is a store URI, else None."""
    if isinstance(text, str):
        for scheme in _DIALECTS:
            if text.startswith(scheme):
                return scheme
    return None


def is_uri(text: object) -> bool:
    return scheme_of(text) is not None


def split_uri(uri: str) -> tuple[str, str]:
    """(bucket, key) of "kiv://bucket/key" or "s3://bucket/key"; the key may be empty
    ("kiv://bucket", "kiv://bucket/") or a prefix. ValueError for anything else."""
    if not isinstance(uri, str):
        raise TypeError(f"a store URI is a str, not {type(uri).__name__}")
    scheme = scheme_of(uri)
    if scheme is None:
        raise ValueError(f"not a kiv:// or s3:// URI: {uri!r}")
    bucket, _, key = uri[len(scheme):].partition("/")
    if "\x00" in key:
        raise ValueError(f"a NUL character in {uri!r}")
    check_bucket(bucket)
    return bucket, key


def make_uri(bucket: str, key: str, scheme: str = SCHEME) -> str:
    return f"{scheme}{bucket}/{key}"


def bucket_of(bucket_or_uri: str) -> tuple[str, str | None]:
    """(bucket, key part) of a dataset's bucket argument: a "kiv://bucket/prefix" or
    "s3://bucket/prefix" URI gives both, a plain bucket name (checked) gives (bucket, None)."""
    if is_uri(bucket_or_uri):
        return split_uri(bucket_or_uri)
    check_bucket(bucket_or_uri)
    return bucket_or_uri, None


def dialect_of(store: Any) -> str:
    """The endpoint dialect ("kiv" or "s3") of a `StoreInfo` or an open `kiv_connector.DataSet`;
    "kiv" for anything that does not say."""
    dialect = getattr(store, "endpoint_dialect", "kiv")
    return dialect if isinstance(dialect, str) and dialect else "kiv"


def scheme_for(store: Any) -> str:
    """The scheme of the URIs that name the store's objects."""
    return S3_SCHEME if dialect_of(store) == "s3" else SCHEME


def check_scheme(bucket_or_uri: str, store: Any) -> str:
    """The scheme for the store's objects; ValueError when bucket_or_uri is a URI of the other
    scheme (a plain bucket name takes the store's)."""
    given = scheme_of(bucket_or_uri)
    dialect = dialect_of(store)
    if given is not None and _DIALECTS[given] != dialect:
        raise ValueError(f"{bucket_or_uri!r} is a {given} URI but the store speaks the {dialect!r} endpoint dialect: "
                         f"use {scheme_for(store)} URIs with it, or a store configured with "
                         f"\"endpointDialect\": {_DIALECTS[given]!r}")
    return scheme_for(store)

"""Store URIs: the one way kiv_torch names a stored object or prefix.

"kiv://bucket/key" names it on a store spoken to in the service's own dialect, "s3://bucket/key"
on one spoken to in S3 (a configuration with "endpointDialect": "s3"). A URI is checked
against the store it is used with before any request: a scheme that disagrees with the store's
dialect is a ValueError that says which setting to change, since the same bucket and key on the
other protocol would be another store's object, or a request the endpoint cannot answer.
"""

from __future__ import annotations

import re
from collections.abc import Iterator
from itertools import product
from typing import Any

from .errors import check_bucket

__all__ = ["SCHEME", "S3_SCHEME", "split_uri", "is_uri", "make_uri", "bucket_of", "scheme_of", "dialect_of",
           "scheme_for", "check_scheme", "expand_braces", "has_braces"]

# names one brace pattern may make: a typo such as {0..99999999} is refused, not listed
MAX_EXPANSION = 1 << 20
_RANGE = re.compile(r"^(-?\d+)\.\.(-?\d+)(?:\.\.(-?\d+))?$|^([A-Za-z])\.\.([A-Za-z])(?:\.\.(-?\d+))?$")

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


def has_braces(text: str) -> bool:
    """Whether text holds a brace pattern that `expand_braces` expands."""
    return len(expand_braces(text)) != 1 or expand_braces(text)[0] != text


def _scan(text: str, at: int = 0) -> Iterator[tuple[int, str, int]]:
    # (index, character, brace depth after it) of text from `at`, escaped characters passed over
    depth = 0
    i = at
    while i < len(text):
        c = text[i]
        if c == "\\":
            i += 2
            continue
        if c == "{":
            depth += 1
        elif c == "}":
            depth -= 1
        yield i, c, depth
        i += 1


def _closing(text: str, at: int) -> int:
    # the index of the brace closing the one at `at`, or -1
    return next((i for i, c, depth in _scan(text, at) if c == "}" and depth == 0), -1)


def _alternatives(body: str) -> list[str] | None:
    """The words of one brace body ("a,b", "000..127", "a..e", "0..10..2"), or None when it
    is no pattern (kept as written, braces included)."""
    m = _RANGE.match(body)
    if m is not None:
        if m.group(1) is not None:
            lo, hi, step_text = m.group(1), m.group(2), m.group(3)
            step = abs(int(step_text)) if step_text else 1
            a, b = int(lo), int(hi)
            # zero padding of either end gives the width, as shells and webdataset pad
            width = max(len(lo.lstrip("-")), len(hi.lstrip("-"))) \
                if (len(lo.lstrip("-")) > 1 and lo.lstrip("-").startswith("0")) or \
                (len(hi.lstrip("-")) > 1 and hi.lstrip("-").startswith("0")) else 0
            count = abs(b - a) // max(step, 1) + 1
            if count > MAX_EXPANSION:
                raise ValueError(f"{{{body}}} makes {count} names (at most {MAX_EXPANSION})")
            values = range(a, b + 1, step or 1) if a <= b else range(a, b - 1, -(step or 1))
            return [f"{v:0{width}d}" if v >= 0 else f"-{-v:0{width}d}" for v in values]
        a, b = ord(m.group(4)), ord(m.group(5))
        step = abs(int(m.group(6))) if m.group(6) else 1
        values = range(a, b + 1, step or 1) if a <= b else range(a, b - 1, -(step or 1))
        return [chr(v) for v in values]
    parts: list[str] = []
    start = 0
    for i, c, depth in _scan(body):
        if c == "," and depth == 0:
            parts.append(body[start:i])
            start = i + 1
    if not parts:
        return None  # "{x}": no comma, no range
    parts.append(body[start:])
    return [word for part in parts for word in expand_braces(part, _unescape=False)]


def expand_braces(text: str, _unescape: bool = True) -> list[str]:
    """The names a shell-style brace pattern stands for, in order, as webdataset expands shard
    URLs: "train-{000000..000127}.tar" (zero-padded ranges), "{a,b}", "{a..e}", "{0..10..2}",
    nested and several patterns in a row (the first varies slowest); "\\{" is a literal brace.
    Text without a pattern is the one name it is. ValueError for unbalanced braces and for a
    pattern of more than MAX_EXPANSION names."""
    if _unescape:
        _check_balanced(text)
    i = 0
    while i < len(text):
        c = text[i]
        if c == "\\":
            i += 2
            continue
        if c == "{":
            end = _closing(text, i)
            words = _alternatives(text[i + 1:end])
            if words is not None:
                head = text[:i]
                tails = expand_braces(text[end + 1:], False)
                if len(words) * len(tails) > MAX_EXPANSION:
                    raise ValueError(f"{text!r} makes more than {MAX_EXPANSION} names")
                out = [head + w + t for w, t in product(words, tails)]
                return [_strip_escapes(o) for o in out] if _unescape else out
            i = end
        i += 1
    return [_strip_escapes(text)] if _unescape else [text]


def _strip_escapes(text: str) -> str:
    return re.sub(r"\\([{},\\])", r"\1", text)


def _check_balanced(text: str) -> None:
    depth, i = 0, 0
    while i < len(text):
        c = text[i]
        if c == "\\":
            i += 1
        elif c == "{":
            depth += 1
        elif c == "}":
            depth -= 1
            if depth < 0:
                break
        i += 1
    if depth:
        raise ValueError(f"unbalanced braces in {text!r} (\\{{ and \\}} are literal braces)")


def expand_shards(bucket: Any, shards: Any) -> tuple[Any, Any]:
    """TarShards' (bucket, shards) arguments with brace patterns expanded: a lone URI
    ("kiv://b/train-{000000..000127}.tar", or one shard's URI) becomes the list of shard URIs it
    names, and each str in shards the keys it names."""
    if isinstance(bucket, str) and shards is None:
        return expand_braces(bucket), None
    if shards is not None and not isinstance(shards, str):
        shards = [k for s in shards for k in (expand_braces(s) if isinstance(s, str) else [s])]
    return bucket, shards

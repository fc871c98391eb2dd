"""Errors of the store's objects as Python's exception types, each naming the object.

The connector reports a failure as RuntimeError with its own text ("open_ro failed,
errno=2(No such file or directory), msg=...") or as a failed object (negative size = -errno,
the message in its label). kiv_torch turns them into

    FileNotFoundError   no such bucket, object, tar index, metadata (errno ENOENT)
    PermissionError     the store refused the credentials (EPERM, EACCES)
    ConnectionError     the store cannot be reached (refused, reset, unreachable, timed out,
                        a host name that does not resolve)
    ValueError          a bad argument (a bucket name that is a path), at once
    OSError             any other errno

The store's failures are also a `StoreError`, a RuntimeError as the connector's own errors are (code that
caught those keeps working) and carry `.errno`, `.filename` (the "kiv://bucket/key" they
are about) and the connector's text in its message.
"""

from __future__ import annotations

import errno as _errno
import re
import socket
from urllib.parse import urlsplit

import kiv_connector

__all__ = ["StoreError", "StoreFileNotFoundError", "StorePermissionError", "StoreConnectionError", "StoreOSError",
           "store_error", "not_found", "check_bucket"]


class StoreError(RuntimeError):
    """Base of the errors kiv_torch raises for a failed store operation."""


class StoreOSError(OSError, StoreError):
    """A failure the connector reported with an errno of no more specific kind."""


class StoreFileNotFoundError(FileNotFoundError, StoreError):
    """No such bucket, object, index or metadata object."""


class StorePermissionError(PermissionError, StoreError):
    """The store refused the credentials or the request."""


class StoreConnectionError(ConnectionError, StoreError):
    """The store could not be reached."""


_CONNECTION = {_errno.ECONNREFUSED, _errno.ECONNRESET, _errno.ECONNABORTED, _errno.EHOSTUNREACH,
               _errno.ENETUNREACH, _errno.ENETDOWN, _errno.EHOSTDOWN, _errno.ETIMEDOUT, _errno.EPIPE}
_ERRNO = re.compile(r"errno=(\d+)")
# a connection attempt that tells an unreachable store from a missing object
_PROBE_TIMEOUT = 3.0


def _kind(code: int) -> type[OSError]:
    if code == _errno.ENOENT:
        return StoreFileNotFoundError
    if code in (_errno.EPERM, _errno.EACCES):
        return StorePermissionError
    if code in _CONNECTION:
        return StoreConnectionError
    return StoreOSError


def errno_of(failure: BaseException | str) -> int:
    """The errno a connector error text carries (its first "errno=N"), or 0."""
    if isinstance(failure, OSError) and failure.errno:
        return failure.errno
    m = _ERRNO.search(str(failure))
    return int(m.group(1)) if m else 0


def store_error(what: str, uri: str, failure: BaseException | str, code: int = 0, head: str = "") -> OSError:
    """The exception for `what` ("cannot read", "cannot list", ...) failing on `uri`
    ("kiv://bucket/key"), from the connector's error or text; `code` overrides the errno
    found in it, `head` the text before the reason (what and uri)."""
    code = code or errno_of(failure)
    text = head or f"{what} {uri}"
    detail = str(failure)
    if code:
        text += f": {_errno.errorcode.get(code, code)} ({detail})" if detail else f": {_errno.errorcode.get(code)}"
    elif detail:
        text += f": {detail}"
    if not code:
        return StoreOSError(text)
    err = _kind(code)(code, text)
    err.filename = uri
    return err


def _unreachable(endpoint: str, bucket: str) -> str | None:
    """Why the store cannot be reached for bucket, or None when it can. The connector
    reports a host name that does not resolve and a refused connection as ENOENT, like a
    missing bucket or object: this looks the bucket's host name up and connects to it."""
    parts = urlsplit(endpoint if "://" in endpoint else "http://" + endpoint)
    host = parts.hostname
    if not host:
        return None
    try:
        port = parts.port or (443 if parts.scheme == "https" else 80)
    except ValueError:
        return None
    for name in (f"{bucket}.{host}", host):
        try:
            with socket.create_connection((name, port), timeout=_PROBE_TIMEOUT):
                return None
        except socket.gaierror:
            reason = f"the store's host name {name!r} does not resolve"
        except OSError as e:
            reason = f"cannot connect to {name}:{port} ({e.strerror or e})"
    return reason


def not_found(what: str, uri: str, failure: BaseException | str, endpoint: str, bucket: str) -> OSError:
    """store_error for a failure, where an ENOENT is told apart from a store that cannot be
    reached (ConnectionError)."""
    if isinstance(failure, OSError) and not isinstance(failure, FileNotFoundError):
        return failure
    reason = _unreachable(endpoint, bucket) if errno_of(failure) in (0, _errno.ENOENT) else None
    if reason is not None:
        err = StoreConnectionError(_errno.EHOSTUNREACH, f"{what} {uri}: {reason} ({failure})")
        err.filename = uri
        return err
    return failure if isinstance(failure, OSError) else store_error(what, uri, failure)


def check_bucket(bucket: str) -> None:
    """ValueError for a bucket name that is a URI or a path (the connector would take it as a
    host name and fail only after its request time-out)."""
    if not isinstance(bucket, str):
        raise TypeError(f"a bucket is a str, not {type(bucket).__name__}")
    if not bucket or "/" in bucket or ":" in bucket or "\x00" in bucket:
        hint = " (give the URI itself where a kiv:// URI is taken, or its bucket alone)" if "://" in bucket else ""
        raise ValueError(f"not a bucket name: {bucket!r}{hint}")


def _check_error(obj: kiv_connector.DataObject, what: str) -> None:
    # `what` is "kiv://bucket/key" or "member n of kiv://bucket/key"
    if obj.size < 0:
        raise store_error("cannot read", what, obj.label, -obj.size)


def wrap(what: str, uri: str, failure: BaseException) -> BaseException:
    """failure itself when it is one of ours already, else store_error(what, uri, failure)."""
    return failure if isinstance(failure, OSError) else store_error(what, uri, failure)

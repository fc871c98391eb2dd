"""Errors of the store's objects as Python's exception types, each naming the object."""

from __future__ import annotations

import kiv_connector

__all__: list[str] = []


def _check_error(obj: kiv_connector.DataObject, what: str) -> None:
    if obj.size < 0:
        raise RuntimeError(f"cannot read {what}: {obj.label} (errno {-obj.size})")


"""Where the data lives: a picklable description of one store endpoint that opens its
`kiv_connector.DataSet` lazily, once per process."""

from __future__ import annotations

import json
import os
import tempfile
from collections.abc import Mapping
from dataclasses import dataclass, field
from typing import Any

import kiv_connector

__all__ = ["StoreInfo"]

# new_kiv_dataset's own default when no configuration file is named
_DEFAULT_CONFIG_PATH = "/etc/kiv-connector/config.json"


def _merge(base: dict[str, Any], over: Mapping[str, Any]) -> dict[str, Any]:
    """base with over's keys laid on top; groups (objects) merge key by key."""
    out = dict(base)
    for k, v in over.items():
        if isinstance(v, Mapping) and isinstance(out.get(k), Mapping):
            out[k] = _merge(dict(out[k]), v)
        else:
            out[k] = dict(v) if isinstance(v, Mapping) else v
    return out


@dataclass(frozen=True)
class StoreInfo:
    """One object store endpoint with its credentials and configuration.

    A `StoreInfo` is a plain value: it pickles (DataLoader workers started with "spawn"
    receive it that way) and compares by its fields. `open()` makes the
    `kiv_connector.DataSet` on first use in each process and returns the same one
    afterwards; a process forked from one that had opened it (a "fork" DataLoader worker)
    opens its own, since a dataset's threads do not survive the fork.

    endpoint     "http(s)://host:port" of the store.
    cred_path    credential file (as for `kiv_connector.new_kiv_dataset`).
    config_path  configuration file; empty means the connector's default file when it
                 exists, else an empty configuration.
    config       configuration keys laid over the file's (groups such as "datasetConfig"
                 merge key by key).
    uuid         passed to `new_kiv_dataset` (names the multi-process listing).

    The dataset is made with "datasetConfig": {"releaseGil": true} (host reads release the
    interpreter lock, so DataLoader threads and the training loop overlap with them) unless
    `config` or the file sets it.
    """

    endpoint: str
    cred_path: str = ""
    config_path: str = ""
    config: Mapping[str, Any] | None = None
    uuid: str = ""
    # per-process state: {"pid": int, (id, total): DataSet}; never pickled or compared
    _opened: dict[Any, Any] = field(default_factory=dict, init=False, repr=False, compare=False)

    def __hash__(self) -> int:
        cfg = json.dumps(self.config, sort_keys=True, default=str) if self.config is not None else None
        return hash((self.endpoint, self.cred_path, self.config_path, cfg, self.uuid))

    def __getstate__(self) -> dict[str, Any]:
        return {"endpoint": self.endpoint, "cred_path": self.cred_path, "config_path": self.config_path,
                "config": None if self.config is None else dict(self.config), "uuid": self.uuid}

    def __setstate__(self, state: dict[str, Any]) -> None:
        for k in ("endpoint", "cred_path", "config_path", "config", "uuid"):
            object.__setattr__(self, k, state[k])
        object.__setattr__(self, "_opened", {})

    def merged_config(self) -> dict[str, Any]:
        """The configuration document `open()` hands to the connector."""
        path = self.config_path or (_DEFAULT_CONFIG_PATH if os.path.exists(_DEFAULT_CONFIG_PATH) else "")
        doc: dict[str, Any] = {}
        if path:
            try:
                with open(path, "rb") as f:
                    loaded = json.load(f)
            except (OSError, ValueError) as e:
                raise ValueError(f"cannot read configuration file {path!r}: {e}") from e
            if not isinstance(loaded, dict):
                raise ValueError(f"configuration file {path!r} does not hold a JSON object")
            doc = loaded
        if not isinstance(doc.get("datasetConfig", {}), dict):
            raise ValueError(f"configuration file {path!r}: datasetConfig is not an object")
        doc = _merge({"datasetConfig": {"releaseGil": True}}, doc)
        if self.config:
            doc = _merge(doc, self.config)
        return doc

    def open(self, id: int = 0, total: int = 1) -> kiv_connector.DataSet:
        """This process's `kiv_connector.DataSet` for rank `id` of `total` (which pick the
        per-rank log files and the share of `list_from_tar` without ranges), made on first
        call; RuntimeError when the connector refuses the endpoint, credentials or
        configuration."""
        opened = self._opened
        pid = os.getpid()
        if opened.get("pid") != pid:
            # a forked child: the parent's datasets are not usable here; dropping our
            # references to them is all the connector needs
            opened.clear()
            opened["pid"] = pid
        key = (int(id), int(total))
        ds = opened.get(key)
        if ds is None:
            ds = self._make(*key)
            opened[key] = ds
        return ds

    def _make(self, id: int, total: int) -> kiv_connector.DataSet:
        doc = self.merged_config()
        # the connector reads the document once, while the dataset is made
        fd, path = tempfile.mkstemp(prefix="kiv-torch-", suffix=".json")
        try:
            with os.fdopen(fd, "w") as f:
                json.dump(doc, f)
            return kiv_connector.new_kiv_dataset(self.endpoint, cred_path=self.cred_path, config_path=path,
                                                 uuid=self.uuid, id=id, total=total)
        finally:
            os.unlink(path)

"""Where the data lives: a picklable description of one store endpoint that opens its
`kiv_connector.DataSet` lazily, once per process, with credentials found in a documented
order and a configuration that keeps the user's terminal quiet."""

from __future__ import annotations

import difflib
import gc
import json
import logging
import os
import re
import stat
import tempfile
import time
from collections.abc import Mapping
from dataclasses import dataclass, field
from typing import Any

import kiv_connector

from .errors import StoreOSError

__all__ = ["StoreInfo"]

log = logging.getLogger("kiv_torch")

# new_kiv_dataset's own default when no configuration file is named
_DEFAULT_CONFIG_PATH = "/etc/kiv-connector/config.json"
# the connector's default credential file when it is given none
_DEFAULT_CRED_PATH = "/root/.marquelle/credentials"
_SYSTEM_LOG_DIR = "/var/log/kiv-connector/"
# WARN: INFO lines stay out of the log unless the configuration asks for them
_QUIET_LEVEL = 2
# loads in flight for a batch when the configuration sets no prefetchConcurrency: a DataLoader
# batch of up to this many objects waits one first-byte delay, not one per 24 objects
_BATCH_LOADS = 64
ENV_ENDPOINT = "KIV_ENDPOINT"
ENV_KEY_ID = "KIV_ACCESS_KEY_ID"
ENV_SECRET = "KIV_ACCESS_KEY_SECRET"
ENV_TOKEN = "KIV_SESSION_TOKEN"
ENV_LOG_DIR = "KIV_LOG_DIR"
ENV_LOG_JOB = "KIV_LOG_JOB"
# log files kiv_torch names: <kind>-<job>-<pid>.log_<id>, rotated ones with a suffix .N
_JOB_LABEL = re.compile(r"\d{8}T\d{6}-\d+")
_LOG_NAME = re.compile(r"(connector|audit)-(?P<job>\d{8}T\d{6}-\d+)-(?P<pid>\d+)\.log_-?\d+(\.\d+)?")
# processes whose log files a log directory chosen by kiv_torch keeps
_KEPT_LOG_PROCESSES = 64
# on the S3 dialect, where the store's own variables and arguments give nothing, as S3 clients
# look: the endpoint as boto3 takes it, the credentials as the connector takes them
AWS_ENDPOINTS = ("AWS_ENDPOINT_URL_S3", "AWS_ENDPOINT_URL")
AWS_KEY_ID = "AWS_ACCESS_KEY_ID"
AWS_SECRET = "AWS_SECRET_ACCESS_KEY"
# processes whose connector log already goes to a file (see StoreInfo._make); a forked
# child's goes where its parent's went
_logging_to_file: set[int] = set()
os.register_at_fork(after_in_child=lambda: _logging_to_file.add(os.getpid()) if _logging_to_file else None)

# the DataLoader worker whose inherited objects are frozen
_frozen_pid = 0


def _freeze_inherited() -> None:
    """In a DataLoader worker, once: takes the objects it inherited out of the collector's
    reach. A full collection writes to every object it tracks and so copies each page of them
    that a forked worker shares with its parent (about 36 MB of a parent that imported torch),
    at whatever moment the worker's kept objects first call for one."""
    global _frozen_pid
    from torch.utils.data import get_worker_info

    pid = os.getpid()
    if _frozen_pid != pid and get_worker_info() is not None:
        _frozen_pid = pid
        gc.freeze()


def _merge(base: dict[str, Any], over: Mapping[str, Any]) -> dict[str, Any]:
    """base with over's keys laid on top; groups (objects) merge key by key."""
    out = dict(base)
    for k, v in over.items():
        if isinstance(v, Mapping) and isinstance(out.get(k), Mapping):
            out[k] = _merge(dict(out[k]), v)
        else:
            out[k] = dict(v) if isinstance(v, Mapping) else v
    return out


def log_dir() -> str:
    """The directory of the connector's log files when the configuration names none:
    $KIV_LOG_DIR when set, else the system one, else one of the user's own
    ($XDG_STATE_HOME/kiv-connector/, ~/.local/state/kiv-connector/, or
    kiv-connector-<uid> in the temporary directory), the first that is this user's alone
    (made 0700 when missing); when none is (another user took the name first), a new private
    one of unpredictable name, with a warning naming it, that the processes this one starts
    (DataLoader workers, forked or spawned) are handed in $KIV_LOG_DIR."""
    refused = []
    given = os.environ.get(ENV_LOG_DIR, "")
    if given:
        why = kiv_connector._private_dir(given) if os.path.isabs(given) else "not an absolute path"
        if not why:
            return given.rstrip("/") + "/"
        refused.append(f"{ENV_LOG_DIR}={given} ({why})")
    state = os.environ.get("XDG_STATE_HOME") or os.path.join(os.path.expanduser("~"), ".local", "state")
    own = [os.path.join(state, "kiv-connector"), os.path.join(tempfile.gettempdir(), f"kiv-connector-{os.getuid()}")]
    chosen = ""
    for d in [_SYSTEM_LOG_DIR] + own:
        why = kiv_connector._private_dir(d) if os.path.isabs(d) else "not an absolute path"
        if not why:
            chosen = d
            break
        if d in own:
            refused.append(f"{d} ({why})")
    if not chosen:
        chosen = tempfile.mkdtemp(prefix=f"kiv-connector-{os.getuid()}-log-")
    elif not given:
        return chosen.rstrip("/") + "/"
    os.environ[ENV_LOG_DIR] = chosen
    log.warning("the connector logs to %s: no log directory of this user's alone in %s", chosen, "; ".join(refused))
    return chosen.rstrip("/") + "/"


def _job_label() -> str:
    """What the log file names of one job share: the start of its first process and that
    process's id, handed to the processes it starts in $KIV_LOG_JOB."""
    label = os.environ.get(ENV_LOG_JOB, "")
    if not _JOB_LABEL.fullmatch(label):
        label = time.strftime("%Y%m%dT%H%M%S", time.gmtime()) + f"-{os.getpid()}"
        os.environ[ENV_LOG_JOB] = label
    return label


def _prune_logs(directory: str, keep: int = _KEPT_LOG_PROCESSES) -> None:
    """Deletes the log files (with their rotated ones) kiv_torch named in directory for all
    but the `keep` processes that wrote last; a process still running keeps its files."""
    by_process: dict[tuple[str, str], list[tuple[str, float]]] = {}
    uid = os.geteuid()
    try:
        with os.scandir(directory) as entries:
            for e in entries:
                m = _LOG_NAME.fullmatch(e.name)
                if not m:
                    continue
                st = e.stat(follow_symlinks=False)
                if stat.S_ISREG(st.st_mode) and st.st_uid == uid:
                    by_process.setdefault((m["job"], m["pid"]), []).append((e.path, st.st_mtime))
    except OSError:
        return
    newest_first = sorted(by_process.items(), key=lambda kv: max(t for _, t in kv[1]), reverse=True)
    for (_, pid), files in newest_first[keep:]:
        if _alive(int(pid)):
            continue
        for path, _ in files:
            try:
                os.unlink(path)
            except OSError:
                pass


def _alive(pid: int) -> bool:
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except OSError:
        return True
    return True


def _check_cred_file(path: str) -> None:
    # what the connector would refuse, refused here: its refusal is a log line on stdout in
    # a process whose log has not gone to a file yet
    if not os.path.exists(path):
        raise FileNotFoundError(2, "credential file not found", path)
    try:
        with open(path, "rb") as f:
            doc = json.load(f)
    except (OSError, ValueError) as e:
        raise ValueError(f"cannot read the credential file {path!r}: {e}") from e
    if not isinstance(doc, dict):
        raise ValueError(f"credential file {path!r} does not hold a JSON object")
    for k in ("AccessKeyId", "AccessKeySecret"):
        if not isinstance(doc.get(k), str) or not doc[k]:
            raise ValueError(f"credential file {path!r}: {k} is missing or empty")
    for k in ("SecurityToken", "Expiration"):
        if k in doc and not isinstance(doc[k], str):
            raise ValueError(f"credential file {path!r}: {k} is not a string")


def _shared_credentials() -> tuple[str, str]:
    """(path, profile) of the shared credentials file as the connector finds it:
    AWS_SHARED_CREDENTIALS_FILE or ~/.aws/credentials (HOME unset: no path), AWS_PROFILE or
    "default"."""
    path = os.environ.get("AWS_SHARED_CREDENTIALS_FILE", "")
    if not path and os.environ.get("HOME"):
        path = os.path.join(os.environ["HOME"], ".aws", "credentials")
    return path, os.environ.get("AWS_PROFILE") or "default"


def _check_profile(path: str, profile: str) -> None:
    """What the connector would refuse of a profile of the shared credentials file, refused
    here; read line by line as it reads it ([section] heads, name = value, # and ; comments)."""
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            if not os.path.isfile(path) or os.fstat(f.fileno()).st_size > 1 << 20:
                raise ValueError(f"not a credentials file of at most 1 MiB: {path}")
            lines = f.read().splitlines()
    except OSError as e:
        raise ValueError(f"cannot read the shared credentials file {path!r}: {e}") from e
    section, found, keys = None, False, {}
    for line in lines:
        line = line.strip(" \t\r")
        if not line or line[0] in "#;":
            continue
        if line[0] == "[":
            section = line[1:line.find("]")].strip(" \t\r") if "]" in line else ""
            found = found or section == profile
            continue
        if section == profile and "=" in line:
            name, _, value = line.partition("=")
            keys[name.strip(" \t\r")] = value.strip(" \t\r")
    if not found:
        raise ValueError(f"no profile {profile!r} in the shared credentials file {path}")
    for k in ("aws_access_key_id", "aws_secret_access_key"):
        if not keys.get(k):
            raise ValueError(f"profile {profile!r} of {path}: {k} is missing or empty")


def _config_keys() -> dict[str, dict[str, tuple[str, ...]]]:
    """{group: {key: allowed values}} of the keys the connector reads ("" is the top level)."""
    return kiv_connector.config_keys()


def _check_config(doc: Mapping[str, Any], where: str) -> None:
    """ValueError for a key the connector does not read (naming the nearest it does) and for a
    value outside a key's choices (naming them): either would be ignored or misread later."""
    known = _config_keys()
    groups = {g for g in known if g}

    def unknown(key: str, names: list[str], group: str) -> ValueError:
        near = difflib.get_close_matches(key, names, n=1, cutoff=0.6)
        place = f" in {group}" if group else ""
        hint = f"; did you mean {near[0]!r}?" if near else f"; known keys: {', '.join(sorted(names))}"
        return ValueError(f"{where}: unknown configuration key {key!r}{place}{hint}")

    for key, value in doc.items():
        if key in groups:
            if isinstance(value, Mapping):
                for sub in value:
                    if sub not in known[key]:
                        raise unknown(sub, list(known[key]), key)
            continue
        if key not in known[""]:
            raise unknown(key, list(known[""]) + sorted(groups), "")
        choices = known[""][key]
        if choices and value not in choices:
            raise ValueError(f"{where}: {key} {value!r} is not one of {', '.join(map(repr, choices))}")


@dataclass(frozen=True)
class StoreInfo:
    """One object store endpoint with its credentials and configuration.

    A `StoreInfo` is a plain value: it pickles (DataLoader workers started with "spawn"
    receive it that way) and compares by its fields. `open()` makes the
    `kiv_connector.DataSet` on first use in each process and returns the same one
    afterwards; a process forked from one that had opened it (a "fork" DataLoader worker)
    opens its own, since a dataset's threads do not survive the fork.

    endpoint     "http(s)://host:port" of the store; empty: the environment variable
                 KIV_ENDPOINT, and on the S3 dialect then AWS_ENDPOINT_URL_S3 and
                 AWS_ENDPOINT_URL (as boto3 takes them).
    cred_path    credential file: JSON {"AccessKeyId": ..., "AccessKeySecret": ...,
                 "SecurityToken": ... (optional), "Expiration": "2030-01-01T00:00:00Z"
                 (optional: the file is read again shortly before it)}.
    config_path  configuration file; empty means the connector's default file when it
                 exists, else an empty configuration.
    config       configuration keys laid over the file's (groups such as "datasetConfig"
                 merge key by key). A key the connector does not read, or an
                 "endpointDialect" or "addressingStyle" it does not know, is a ValueError
                 (naming the nearest known key, or the values allowed) when the
                 configuration is first read.
    uuid         passed to `new_kiv_dataset` (names the multi-process listing).
    access_key_id, access_key_secret, session_token
                 credentials given as values.
    cred_provider
                 an object with get_credentials() returning an object with access_key_id,
                 access_key_secret and security_token (asked again every 30 s); it must
                 pickle for "spawn" workers.

    Credentials are taken from the first of: the access_key_id/access_key_secret
    arguments; cred_provider; cred_path; the environment variables KIV_ACCESS_KEY_ID,
    KIV_ACCESS_KEY_SECRET (and KIV_SESSION_TOKEN); on the S3 dialect, the environment
    variables AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY (and AWS_SESSION_TOKEN), then the
    profile AWS_PROFILE (else "default") of the shared credentials file
    AWS_SHARED_CREDENTIALS_FILE (else ~/.aws/credentials) when it exists; the connector's
    default file "/root/.marquelle/credentials". The environment is read when a process
    opens the store.

    Configuration: the file's keys, with `config` laid over them, and where neither sets
    them: "datasetConfig": {"releaseGil": true} (host reads release the interpreter lock,
    so DataLoader threads and the training loop overlap with them); objects of a batch (or
    of an iterable dataset's run) load up to 64 at a time, not "prefetchConcurrency" (24)
    (`batch_loads`); "logLevel": 2 (warnings and errors only); "logPath"/"auditPath" one
    file each per process, "connector-<job>-<pid>.log_<id>" and "audit-<job>-<pid>.log_<id>"
    (<job>: the UTC start and pid of the job's first process, shared by the DataLoader
    workers it starts), in the system log directory "/var/log/kiv-connector/" when it is
    this user's, else in a directory of the user's own (`log_dir()`); there the files of all
    but the last 64 processes are deleted. The connector writes nothing on standard output
    then.
    """

    endpoint: str = ""
    cred_path: str = ""
    config_path: str = ""
    config: Mapping[str, Any] | None = None
    uuid: str = ""
    access_key_id: str = ""
    access_key_secret: str = field(default="", repr=False)
    session_token: str = field(default="", repr=False)
    cred_provider: Any = field(default=None, repr=False)
    # per-process state: {"pid": int, (id, total): DataSet}; never pickled or compared
    _opened: dict[Any, Any] = field(default_factory=dict, init=False, repr=False, compare=False)

    _FIELDS = ("endpoint", "cred_path", "config_path", "config", "uuid", "access_key_id", "access_key_secret",
               "session_token", "cred_provider")

    def __post_init__(self) -> None:
        if bool(self.access_key_id) != bool(self.access_key_secret):
            raise ValueError("give both access_key_id and access_key_secret, or neither")
        if self.cred_provider is not None and not callable(getattr(self.cred_provider, "get_credentials", None)):
            raise TypeError("cred_provider needs a get_credentials() method")
        if self.config:
            _check_config(self.config, "StoreInfo config")

    def __hash__(self) -> int:
        cfg = json.dumps(self.config, sort_keys=True, default=str) if self.config is not None else None
        return hash((self.endpoint, self.cred_path, self.config_path, cfg, self.uuid, self.access_key_id))

    def __getstate__(self) -> dict[str, Any]:
        state = {k: getattr(self, k) for k in self._FIELDS}
        state["config"] = None if self.config is None else dict(self.config)
        return state

    def __setstate__(self, state: dict[str, Any]) -> None:
        for k in self._FIELDS:
            object.__setattr__(self, k, state.get(k, None if k in ("config", "cred_provider") else ""))
        object.__setattr__(self, "_opened", {})

    def resolved_endpoint(self) -> str:
        """The endpoint: the argument, else $KIV_ENDPOINT, else on the S3 dialect
        $AWS_ENDPOINT_URL_S3 or $AWS_ENDPOINT_URL (ValueError naming them when none is set)."""
        names = (ENV_ENDPOINT,) + (AWS_ENDPOINTS if self.endpoint_dialect == "s3" else ())
        endpoint = self.endpoint or next((os.environ[n] for n in names if os.environ.get(n)), "")
        if not endpoint:
            raise ValueError(f"no store endpoint: give StoreInfo one or set {' or '.join(names)}")
        return endpoint

    @property
    def endpoint_dialect(self) -> str:
        """The configuration's "endpointDialect" ("kiv" when it names none): "s3" stores take
        s3:// URIs, the others kiv:// ones."""
        return self._given_config().get("endpointDialect") or "kiv"

    def _given_config(self) -> dict[str, Any]:
        """The configuration file's keys with `config` laid over them."""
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
        if doc:
            _check_config(doc, f"configuration file {path!r}")
        return _merge(doc, self.config) if self.config else doc

    def merged_config(self) -> dict[str, Any]:
        """The configuration document `open()` hands to the connector."""
        doc = _merge({"datasetConfig": {"releaseGil": True}}, self._given_config())
        if "logLevel" not in doc:
            doc["logLevel"] = _QUIET_LEVEL
        if "logPath" not in doc or "auditPath" not in doc:
            # one file per process, named after its job and itself: concurrent jobs never share one
            d, name = log_dir(), f"{_job_label()}-{os.getpid()}.log"
            doc.setdefault("logPath", f"{d}connector-{name}")
            doc.setdefault("auditPath", f"{d}audit-{name}")
        return doc

    def batch_loads(self, n: int) -> int:
        """Objects to load at a time for a batch of n: 0 (the connector's
        "prefetchConcurrency") when the configuration sets "prefetchConcurrency", else n, at
        most 64."""
        given = self._opened.get("loads_given")
        if given is None:
            given = "prefetchConcurrency" in self._given_config().get("datasetConfig", {})
            self._opened["loads_given"] = given
        return 0 if given else max(1, min(n, _BATCH_LOADS))

    def open(self, id: int = 0, total: int = 1) -> kiv_connector.DataSet:
        """This process's `kiv_connector.DataSet` for rank `id` of `total` (which pick the
        per-rank log files and the share of `list_from_tar` without ranges), made on first
        call. FileNotFoundError, ValueError, PermissionError or ConnectionError (all
        RuntimeError too) when the connector refuses the endpoint, credentials or
        configuration. The first call in a DataLoader worker freezes the objects the worker
        inherited (`gc.freeze`): the collector no longer copies their pages."""
        opened = self._opened
        pid = os.getpid()
        if opened.get("pid") != pid:
            # a forked child: the parent's datasets are not usable here; dropping our
            # references to them is all the connector needs
            opened.clear()
            opened["pid"] = pid
            _freeze_inherited()
        key = (int(id), int(total))
        ds = opened.get(key)
        if ds is None:
            ds = self._make(*key)
            opened[key] = ds
        return ds

    def _credentials(self, tmpdir: str) -> tuple[str, Any]:
        """(cred_path, cred_provider) for new_kiv_dataset, in the documented order; values
        go into a private file in tmpdir (read once: it names no expiry). The S3 client's
        sources are checked here and read by the connector (no path and no provider)."""
        key_id, secret, token = self.access_key_id, self.access_key_secret, self.session_token
        if not key_id:
            if self.cred_provider is not None:
                return "", self.cred_provider
            if self.cred_path:
                _check_cred_file(self.cred_path)
                return self.cred_path, None
            key_id, secret = os.environ.get(ENV_KEY_ID, ""), os.environ.get(ENV_SECRET, "")
            token = os.environ.get(ENV_TOKEN, "")
            if bool(key_id) != bool(secret):
                raise ValueError(f"set both {ENV_KEY_ID} and {ENV_SECRET}, or neither")
        tried = ["StoreInfo's access_key_id/access_key_secret, cred_provider and cred_path",
                 f"the environment ({ENV_KEY_ID}, {ENV_SECRET})"]
        if not key_id and self.endpoint_dialect == "s3":
            if os.environ.get(AWS_KEY_ID):
                if not os.environ.get(AWS_SECRET):
                    raise ValueError(f"{AWS_KEY_ID} is set without {AWS_SECRET}")
                return "", None
            shared, profile = _shared_credentials()
            if shared and os.path.exists(shared):
                _check_profile(shared, profile)
                return "", None
            tried += [f"the environment ({AWS_KEY_ID}, {AWS_SECRET})",
                      f"profile {profile!r} of the shared credentials file {shared or '~/.aws/credentials (HOME unset)'}"
                      " (AWS_SHARED_CREDENTIALS_FILE, AWS_PROFILE)"]
        if not key_id:
            if not os.path.exists(_DEFAULT_CRED_PATH):
                tried.append(f"the default file {_DEFAULT_CRED_PATH}")
                raise FileNotFoundError(2, "no credentials; tried " + "; ".join(tried), _DEFAULT_CRED_PATH)
            _check_cred_file(_DEFAULT_CRED_PATH)
            return _DEFAULT_CRED_PATH, None
        path = os.path.join(tmpdir, "credentials.json")
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        with os.fdopen(fd, "w") as f:
            json.dump({"AccessKeyId": key_id, "AccessKeySecret": secret, "SecurityToken": token}, f)
        return path, None

    def _make(self, id: int, total: int) -> kiv_connector.DataSet:
        endpoint = self.resolved_endpoint()
        doc = self.merged_config()
        if "logPath" not in self._given_config():
            _prune_logs(os.path.dirname(doc["logPath"]))
        # the connector reads the documents once, while the dataset is made
        with tempfile.TemporaryDirectory(prefix="kiv-torch-") as tmp:
            cred_path, provider = self._credentials(tmp)
            path = os.path.join(tmp, "config.json")

            def make(level: Any) -> kiv_connector.DataSet:
                with open(path, "w") as f:
                    json.dump(dict(doc, logLevel=level), f)
                try:
                    return kiv_connector.new_kiv_dataset(endpoint, cred_path=cred_path, cred_provider=provider,
                                                         config_path=path, uuid=self.uuid, id=id, total=total)
                except RuntimeError as e:
                    raise _open_error(endpoint, e) from e

            level = doc.get("logLevel")
            pid = os.getpid()
            if pid not in _logging_to_file and isinstance(level, int) and level < _QUIET_LEVEL and doc.get("logPath"):
                # the connector sets a dataset's log level before it moves its log to the file:
                # one INFO line would reach stdout. A first, quiet dataset moves it; the second
                # then sets the level asked for
                make(_QUIET_LEVEL)
            ds = make(level)
            if doc.get("logPath"):
                _logging_to_file.add(pid)
            return ds


def _open_error(endpoint: str, e: RuntimeError) -> Exception:
    text = str(e)
    if "credential" in text:
        return ValueError(f"the store at {endpoint} refused the credentials: {text}")
    if "config" in text:
        return ValueError(f"the store at {endpoint} refused the configuration: {text}")
    return StoreOSError(f"cannot open the store at {endpoint}: {text}")


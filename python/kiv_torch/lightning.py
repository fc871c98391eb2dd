"""Lightning checkpoints in the store: a `CheckpointIO` plugin that saves through
`kiv_torch.checkpoint` (in the background by default) and loads with its parallel reads.

    from lightning.pytorch import Trainer
    from kiv_torch.lightning import KivCheckpointIO

    trainer = Trainer(plugins=[KivCheckpointIO(store)], ...)
    trainer.fit(model)
    trainer.save_checkpoint("kiv://bucket/run1/epoch-3.ckpt")        # returns while it uploads
    trainer.fit(model, ckpt_path="kiv://bucket/run1/epoch-3.ckpt")  # resumes from the store

Needs `lightning` (or `pytorch_lightning` with `lightning_fabric`). Paths are kiv:// (s3:// on an
S3 store) URIs. Lightning's ModelCheckpoint callback looks its directory up through fsspec, which
knows no kiv:// filesystem: save from the training loop or a callback of your own with
`trainer.save_checkpoint`.
"""

from __future__ import annotations

import threading
from concurrent.futures import Future
from typing import Any

from . import checkpoint as _checkpoint
from ._store import StoreInfo

try:
    from lightning.fabric.plugins.io.checkpoint_io import CheckpointIO
except ImportError:  # the standalone packages
    from lightning_fabric.plugins.io.checkpoint_io import CheckpointIO  # type: ignore[no-redef,assignment,unused-ignore]

__all__ = ["KivCheckpointIO"]


class KivCheckpointIO(CheckpointIO):  # type: ignore[misc,unused-ignore]
    """Saves and loads Lightning checkpoints as objects in the store.

    store       where they live (default: `StoreInfo()`, the endpoint and keys of the
                environment).
    async_save  True (default): `save_checkpoint` copies the checkpoint's tensors on the
                calling thread and returns; the upload runs in the background
                (`kiv_torch.checkpoint.save_async`). A failed upload raises at the next save
                or at `teardown()` (Lightning calls it when fit ends), naming the object. A
                load or removal of a path waits for its save first.
    """

    def __init__(self, store: StoreInfo | None = None, *, async_save: bool = True) -> None:
        super().__init__()
        self.store = store if store is not None else StoreInfo()
        self.async_save = async_save
        self._pending: dict[str, Future[Any]] = {}
        self._lock = threading.Lock()

    def _wait(self, uri: str) -> None:
        with self._lock:
            done = self._pending.pop(uri, None)
        if done is not None:
            done.result()

    def _reap(self) -> None:
        # saves that ended: a failure is raised now, not lost
        with self._lock:
            ended = [(u, f) for u, f in self._pending.items() if f.done()]
            for u, _ in ended:
                del self._pending[u]
        for _, f in ended:
            f.result()

    def save_checkpoint(self, checkpoint: dict[str, Any], path: Any, storage_options: Any | None = None) -> None:
        if storage_options is not None:
            raise TypeError(f"KivCheckpointIO.save_checkpoint takes no storage_options (got {storage_options!r})")
        uri = str(path)
        self._wait(uri)  # two saves of one object end in the order they were asked for
        self._reap()
        if not self.async_save:
            _checkpoint.save(checkpoint, uri, store=self.store)
            return
        pending = _checkpoint.save_async(checkpoint, uri, store=self.store)
        with self._lock:
            self._pending[uri] = pending

    def load_checkpoint(self, path: Any, map_location: Any | None = None,
                        weights_only: bool | None = None) -> dict[str, Any]:
        uri = str(path)
        self._wait(uri)
        loaded: dict[str, Any] = _checkpoint.load(uri, store=self.store, map_location=map_location,
                                                  weights_only=True if weights_only is None else weights_only)
        return loaded

    def remove_checkpoint(self, path: Any) -> None:
        from .housekeeping import delete_checkpoint

        uri = str(path)
        self._wait(uri)
        try:
            delete_checkpoint(uri, store=self.store)
        except FileNotFoundError:
            pass  # as Lightning's own: removing what is not there is no failure

    def teardown(self) -> None:
        """Waits for every save in flight; raises the first failure."""
        with self._lock:
            pending = list(self._pending.values())
            self._pending.clear()
        first: BaseException | None = None
        for f in pending:
            try:
                f.result()
            except BaseException as e:  # every save ends before the first failure is raised
                first = first or e
        if first is not None:
            raise first

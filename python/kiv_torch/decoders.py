"""Decoders of tar samples, as webdataset users write them:

    shards = TarShards(store, ["kiv://bucket/train/000.tar", ...]).decode("pil").to_tuple("jpg", "cls")

`decode(*choices)` turns the bytes of each member into a value by its extension (the part of
the member's extension after its last dot: "seg.png" decodes as "png"):

    "pil"       images as PIL RGB images (Pillow needed)
    "rgb8"      images as numpy uint8 arrays, height x width x 3
    "torchrgb"  images as torch float tensors, 3 x height x width, values in [0, 1]
    "npy"       .npy as numpy arrays (no pickled objects)
    "npz"       .npz as a dict of numpy arrays (no pickled objects)
    "json"      .json and .jsn as the parsed value
    "txt"       .txt, .text and .transcript as str (UTF-8)
    "cls"       .cls, .cls2, .class, .index, .inx and .id as int
    "pth"       .pth through torch.load(weights_only=True): tensors and plain containers only
    "msgpack"   .mp, .msg and .msgpack through msgpack (when it is installed)
    "pickle"    .pyd, .pickle and .pkl through pickle: only when asked for by name ("pickle" or
                "pyd"), since unpickling runs whatever code the archive's author put there
    {ext: fn}   fn(bytes) for the members with that extension (the whole extension, or
                its last part), before any of the above

Every decode also applies all of these but "pickle" to the members they name, as webdataset's
does ("msgpack" only where msgpack imports); the image decoders apply to jpg, jpeg, png, ppm,
pgm, pbm, pnm, bmp, gif, tif, tiff and webp. A member whose extension ends in ".gz"
("txt.gz") is decompressed first and decoded by the rest of its extension (its name in the
sample stays "txt.gz"). Other members stay bytes; "__key__" and "__url__" stay as they are.
`to_tuple("jpg", "cls")` makes a sample the tuple of those members ("jpg;png" takes the
first of them the sample has); a sample without one raises `MissingMemberError` (a ValueError
as in webdataset, and a KeyError) naming the sample and its shard, or, with
missing_is_error=False, gives None in its place. Both run where the sample is read: in the
DataLoader's workers.
"""

from __future__ import annotations

import gzip
import io
import json
import pickle
from collections.abc import Callable, Mapping
from typing import Any

__all__ = ["Decoder", "Tuple", "MissingMemberError", "IMAGE_EXTENSIONS", "decoder"]

IMAGE_EXTENSIONS = frozenset("jpg jpeg png ppm pgm pbm pnm bmp gif tif tiff webp".split())


def _pil(data: bytes) -> Any:
    try:
        from PIL import Image
    except ImportError as e:
        raise ImportError("the image decoders need Pillow (pip install pillow)") from e
    with Image.open(io.BytesIO(data)) as img:
        img.load()
        return img.convert("RGB")


def _rgb8(data: bytes) -> Any:
    import numpy as np

    return np.asarray(_pil(data), dtype=np.uint8)


def _torchrgb(data: bytes) -> Any:
    import torch

    arr = _rgb8(data)
    return torch.from_numpy(arr.copy()).permute(2, 0, 1).float().div_(255)


def _npy(data: bytes) -> Any:
    import numpy as np

    return np.load(io.BytesIO(data), allow_pickle=False)


def _npz(data: bytes) -> dict[str, Any]:
    import numpy as np

    # a dict, not the lazy NpzFile: it pickles to the DataLoader's main process
    with np.load(io.BytesIO(data), allow_pickle=False) as z:
        return {k: z[k] for k in z.files}


def _pth(data: bytes) -> Any:
    import torch

    return torch.load(io.BytesIO(data), weights_only=True, map_location="cpu")


def _msgpack(data: bytes) -> Any:
    import msgpack  # type: ignore[import-untyped,import-not-found,unused-ignore]

    return msgpack.unpackb(data)


def _msgpack_installed() -> bool:
    import importlib.util

    return importlib.util.find_spec("msgpack") is not None


def _pickle(data: bytes) -> Any:
    return pickle.loads(data)


def _txt(data: bytes) -> str:
    return data.decode("utf-8")


def _cls(data: bytes) -> int:
    return int(data.decode("ascii").strip())


_IMAGES: dict[str, Callable[[bytes], Any]] = {"pil": _pil, "rgb8": _rgb8, "torchrgb": _torchrgb}
_BASIC: dict[str, Callable[[bytes], Any]] = {
    "npy": _npy, "npz": _npz, "json": json.loads, "jsn": json.loads, "txt": _txt, "text": _txt, "transcript": _txt,
    "cls": _cls, "cls2": _cls, "class": _cls, "index": _cls, "inx": _cls, "id": _cls, "pth": _pth}
_MSGPACK = {"mp": _msgpack, "msg": _msgpack, "msgpack": _msgpack}
# run code from the archive: applied only when asked for by name
_PICKLE = {"pyd": _pickle, "pickle": _pickle, "pkl": _pickle}
_BASIC_DECODERS = ("npy", "npz", "json", "jsn", "txt", "cls", "class", "id", "pth", "msgpack")
_BY_NAME = ("pickle", "pyd")


class MissingMemberError(KeyError, ValueError):
    """A sample lacks a member a stage asked for. A ValueError, as webdataset raises, and a
    KeyError, as a missing key is: either kind of `except` catches it."""

    def __str__(self) -> str:
        # KeyError's own would quote the message as a repr
        return str(self.args[0]) if self.args else ""

class Decoder:
    """A sample transform that decodes members by extension (see the module description).
    Picklable when its functions are (spawned workers receive it that way)."""

    def __init__(self, *choices: str | Mapping[str, Callable[[bytes], Any]]) -> None:
        self.custom: dict[str, Callable[[bytes], Any]] = {}
        self.image: Callable[[bytes], Any] | None = None
        self.basic = dict(_BASIC)
        if _msgpack_installed():
            self.basic.update(_MSGPACK)
        for choice in choices:
            if isinstance(choice, Mapping):
                for ext, fn in choice.items():
                    if not callable(fn):
                        raise TypeError(f"the decoder of {ext!r} is not callable")
                    self.custom[str(ext).lower()] = fn
            elif choice in _IMAGES:
                if self.image is not None and self.image is not _IMAGES[choice]:
                    raise ValueError("give one image decoder")
                self.image = _IMAGES[choice]
            elif choice in _BY_NAME:
                self.basic.update(_PICKLE)
            elif choice == "msgpack" and not _msgpack_installed():
                raise ImportError("the msgpack decoder needs msgpack (pip install msgpack)")
            elif choice not in _BASIC_DECODERS:
                raise ValueError(f"unknown decoder {choice!r}: one of "
                                 f"{sorted([*_IMAGES, *_BASIC_DECODERS, *_BY_NAME])} or a dict of extension -> function")

    def decoder_of(self, ext: str) -> Callable[[bytes], Any] | None:
        last = ext.rsplit(".", 1)[-1]
        fn = self.custom.get(ext) or self.custom.get(last)
        if fn is not None:
            return fn
        if last in IMAGE_EXTENSIONS:
            return self.image
        return self.basic.get(last)

    def __call__(self, sample: dict[str, Any]) -> dict[str, Any]:
        out = dict(sample)
        for ext, value in sample.items():
            if ext.startswith("__") or not isinstance(value, (bytes, bytearray, memoryview)):
                continue
            compressed = ext.endswith(".gz")
            fn = self.decoder_of(ext[:-3] if compressed else ext)
            if fn is None and not compressed:
                continue
            try:
                data = gzip.decompress(value) if compressed else bytes(value)
                out[ext] = fn(data) if fn is not None else data
            except Exception as e:
                raise ValueError(f"cannot decode {ext!r} of sample {sample.get('__key__')!r} "
                                 f"in {sample.get('__url__')}: {e}") from e
        return out


class Tuple:
    """A sample transform that makes the tuple of the named members."""

    def __init__(self, *fields: str, missing_is_error: bool = True, none_is_error: bool | None = None) -> None:
        if len(fields) == 1 and " " in fields[0]:
            fields = tuple(fields[0].split())  # "jpg cls", as webdataset takes it
        if not fields:
            raise ValueError("name at least one member")
        self.fields = [tuple(f.lower().split(";")) for f in fields]
        self.missing_is_error = missing_is_error
        self.none_is_error = missing_is_error if none_is_error is None else none_is_error

    def __call__(self, sample: Mapping[str, Any]) -> tuple[Any, ...]:
        out = []
        for alternatives in self.fields:
            for ext in alternatives:
                if ext in sample:
                    out.append(sample[ext])
                    break
            else:
                if self.missing_is_error:
                    raise MissingMemberError(
                        f"sample {sample.get('__key__')!r} in {sample.get('__url__')} has no "
                        f"{' or '.join(alternatives)} (it has {sorted(k for k in sample if not k.startswith('__'))})")
                out.append(None)
        if self.none_is_error and any(v is None for v in out):
            raise MissingMemberError(f"sample {sample.get('__key__')!r} in {sample.get('__url__')}: a member of "
                                     f"{['/'.join(a) for a in self.fields]} is None")
        return tuple(out)


class _Then:
    # first, then second: a picklable composition of sample transforms
    def __init__(self, first: Callable[[Any], Any] | None, second: Callable[[Any], Any]) -> None:
        self.first, self.second = first, second

    def __call__(self, sample: Any) -> Any:
        return self.second(self.first(sample) if self.first is not None else sample)


def decoder(*choices: str | Mapping[str, Callable[[bytes], Any]]) -> Decoder:
    """A Decoder for choices (see the module description)."""
    return Decoder(*choices)

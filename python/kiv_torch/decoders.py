"""Decoders of tar samples, as webdataset users write them:

    shards = TarShards(store, ["kiv://bucket/train/000.tar", ...]).decode("pil").to_tuple("jpg", "cls")

`decode(*choices)` turns the bytes of each member into a value by its extension (the part of
the member's extension after its last dot: "seg.png" decodes as "png"):

    "pil"       images as PIL RGB images (Pillow needed)
    "rgb8"      images as numpy uint8 arrays, height x width x 3
    "torchrgb"  images as torch float tensors, 3 x height x width, values in [0, 1]
    "npy"       .npy as numpy arrays (no pickled objects)
    "json"      .json as the parsed value
    "txt"       .txt and .text as str (UTF-8)
    "cls"       .cls, .cls2 and .index as int
    {ext: fn}   fn(bytes) for the members with that extension (the whole extension, or
                its last part), before any of the above

Every decode also applies "npy", "json", "txt" and "cls" to the members they name, as
webdataset's does; the image decoders apply to jpg, jpeg, png, ppm, pgm, pbm, pnm, bmp, gif,
tif, tiff and webp. Other members stay bytes; "__key__" and "__url__" stay as they are.
`to_tuple("jpg", "cls")` makes a sample the tuple of those members ("jpg;png" takes the
first of them the sample has). Both run where the sample is read: in the DataLoader's
workers.
"""

from __future__ import annotations

import io
import json
from collections.abc import Callable, Mapping
from typing import Any

__all__ = ["Decoder", "Tuple", "IMAGE_EXTENSIONS", "decoder"]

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


def _txt(data: bytes) -> str:
    return data.decode("utf-8")


def _cls(data: bytes) -> int:
    return int(data.decode("ascii").strip())


_IMAGES: dict[str, Callable[[bytes], Any]] = {"pil": _pil, "rgb8": _rgb8, "torchrgb": _torchrgb}
_BASIC: dict[str, Callable[[bytes], Any]] = {
    "npy": _npy, "json": json.loads, "txt": _txt, "text": _txt, "cls": _cls, "cls2": _cls, "index": _cls}
_BASIC_DECODERS = ("npy", "json", "txt", "cls")

class Decoder:
    """A sample transform that decodes members by extension (see the module description).
    Picklable when its functions are (spawned workers receive it that way)."""

    def __init__(self, *choices: str | Mapping[str, Callable[[bytes], Any]]) -> None:
        self.custom: dict[str, Callable[[bytes], Any]] = {}
        self.image: Callable[[bytes], Any] | None = None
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
            elif choice not in _BASIC_DECODERS:
                raise ValueError(f"unknown decoder {choice!r}: one of {sorted([*_IMAGES, *_BASIC_DECODERS])} "
                                 "or a dict of extension -> function")

    def decoder_of(self, ext: str) -> Callable[[bytes], Any] | None:
        last = ext.rsplit(".", 1)[-1]
        fn = self.custom.get(ext) or self.custom.get(last)
        if fn is not None:
            return fn
        if last in IMAGE_EXTENSIONS:
            return self.image
        return _BASIC.get(last)

    def __call__(self, sample: dict[str, Any]) -> dict[str, Any]:
        out = dict(sample)
        for ext, value in sample.items():
            if ext.startswith("__") or not isinstance(value, (bytes, bytearray, memoryview)):
                continue
            fn = self.decoder_of(ext)
            if fn is None:
                continue
            try:
                out[ext] = fn(bytes(value))
            except Exception as e:
                raise ValueError(f"cannot decode {ext!r} of sample {sample.get('__key__')!r} "
                                 f"in {sample.get('__url__')}: {e}") from e
        return out


class Tuple:
    """A sample transform that makes the tuple of the named members."""

    def __init__(self, *fields: str) -> None:
        if not fields:
            raise ValueError("name at least one member")
        self.fields = [tuple(f.lower().split(";")) for f in fields]

    def __call__(self, sample: Mapping[str, Any]) -> tuple[Any, ...]:
        out = []
        for alternatives in self.fields:
            for ext in alternatives:
                if ext in sample:
                    out.append(sample[ext])
                    break
            else:
                raise KeyError(f"sample {sample.get('__key__')!r} in {sample.get('__url__')} has no "
                               f"{' or '.join(alternatives)} (it has {sorted(k for k in sample if not k.startswith('__'))})")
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

#!/usr/bin/python3
"""Hostile checkpoint files for the model converters' tests: files that run
code when they are loaded the ordinary way, and archives built to exhaust
memory or to read past their data.

  hostile_checkpoints.py FOLDER
      writes into FOLDER:
        torchscript.pt   a saved TorchScript program whose state setter creates a file
        legacy-exec.pt   the older single-file format, a training object that calls exec
        zip-system.pt    the zip format, a training object that calls os.system
        zip-bomb.pt      a zip checkpoint whose storage unpacks to 64 MiB of zeros
        past-storage.pt  a zip checkpoint with a tensor that reaches past its storage
      The code in the first three, when run, creates FOLDER/ran-NAME (NAME
      without ".pt"); nothing else does.
"""

import collections
import io
import os
import pickle
import sys
import zipfile
from typing import Tuple

import torch

sys.dont_write_bytecode = True  # keep the source tree free of caches


class Call:
    """Pickles as a call of `function` with `argument`."""

    def __init__(self, function, argument):
        self.function, self.argument = function, argument

    def __reduce__(self):
        return (self.function, (self.argument,))


class MarksOnLoad(torch.nn.Module):
    """A scripted module whose state setter, which loading runs, maps (and so
    creates) the file at `path`."""

    def __init__(self, path: str):
        super().__init__()
        self.path = path
        self.mark = torch.zeros(1)

    def forward(self, x):
        return x

    @torch.jit.export
    def __getstate__(self) -> Tuple[str, bool]:
        return (self.path, self.training)

    @torch.jit.export
    def __setstate__(self, state: Tuple[str, bool]) -> None:
        self.path = state[0]
        self.training = state[1]
        self.mark = torch.from_file(self.path, shared=True, size=1)


class Stored:
    """A storage of `count` float32 values, written as member data/KEY."""

    def __init__(self, key, count):
        self.key, self.count = key, count


class Tensor:
    """Pickles as the runtime's tensor rebuild over a Stored, with any size and strides."""

    def __init__(self, stored, size, stride):
        self.stored, self.size, self.stride = stored, size, stride

    def __reduce__(self):
        return (torch._utils._rebuild_tensor_v2, (self.stored, 0, self.size, self.stride, False, collections.OrderedDict()))


def zip_checkpoint(path, content, members, compression=zipfile.ZIP_STORED):
    """A zip checkpoint laid out as the runtime writes one, from `content`
    (with Tensor and Stored objects) and the raw bytes of each storage."""
    class Pickler(pickle.Pickler):
        def persistent_id(self, obj):
            return ("storage", torch.FloatStorage, obj.key, "cpu", obj.count) if isinstance(obj, Stored) else None

    data = io.BytesIO()
    Pickler(data, protocol=2).dump(content)
    with zipfile.ZipFile(path, "w", compression=compression) as archive:
        archive.writestr("archive/data.pkl", data.getvalue())
        for key, raw in members.items():
            with archive.open(f"archive/data/{key}", "w", force_zip64=True) as member:
                for start in range(0, len(raw), 1 << 20):
                    member.write(raw[start:start + (1 << 20)])
        archive.writestr("archive/version", "3\n")


def main():
    folder = sys.argv[1]
    os.makedirs(folder, exist_ok=True)

    def marker(name):
        return os.path.join(folder, "ran-" + name)

    weights = {"weight": torch.zeros(2, 3)}
    torch.jit.save(torch.jit.script(MarksOnLoad(marker("torchscript"))), os.path.join(folder, "torchscript.pt"))
    torch.save({"state_dict": weights, "hyper_parameters": Call(exec, f"open({marker('legacy-exec')!r}, 'w').close()")},
               os.path.join(folder, "legacy-exec.pt"), _use_new_zipfile_serialization=False)
    torch.save({"state_dict": weights, "hyper_parameters": Call(os.system, f"touch '{marker('zip-system')}'")},
               os.path.join(folder, "zip-system.pt"))
    zip_checkpoint(os.path.join(folder, "zip-bomb.pt"), {"weight": Tensor(Stored("0", 4), (4,), (1,))},
                   {"0": bytes(64 << 20)}, compression=zipfile.ZIP_DEFLATED)
    zip_checkpoint(os.path.join(folder, "past-storage.pt"), {"weight": Tensor(Stored("0", 4), (1000,), (1,))},
                   {"0": bytes(16)})


if __name__ == "__main__":
    main()

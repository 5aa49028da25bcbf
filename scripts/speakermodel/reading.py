"""Reading a checkpoint file without running code it may carry.

A training checkpoint often holds more than weights: hyper-parameters,
task descriptions and loop states pickled as objects of the training
program's own classes. Loading those the ordinary way would import and run
that program's code. Here the pickle is read with an unpickler that builds
only tensors, dictionaries and plain values; every other object it names
becomes an inert record of its arguments, and nothing it names is imported."""

import collections
import os
import pickle
import zipfile

import torch

from .errors import ConversionError

STORAGE_TYPES = {
    "FloatStorage": torch.float32, "DoubleStorage": torch.float64, "HalfStorage": torch.float16,
    "BFloat16Storage": torch.bfloat16, "LongStorage": torch.int64, "IntStorage": torch.int32,
    "ShortStorage": torch.int16, "CharStorage": torch.int8, "ByteStorage": torch.uint8, "BoolStorage": torch.bool,
}


class _StorageType:
    def __init__(self, dtype):
        self.dtype = dtype


def _rebuild_tensor(storage, offset, size, stride, *_ignored):
    return storage.as_strided(tuple(size), tuple(stride), offset)


def _rebuild_parameter(data, *_ignored):
    return data


def _inert(module, name):
    """A stand-in for a class or function the file names: it keeps what it
    is given and does nothing else."""
    class Inert:
        def __init__(self, *args, **kwargs):
            self.args, self.kwargs = args, kwargs

        def __setstate__(self, state):
            self.state = state

        def __call__(self, *args, **kwargs):
            return Inert(*args, **kwargs)

    Inert.__qualname__ = Inert.__name__ = f"inert {module}.{name}"
    return Inert


ALLOWED = {
    ("collections", "OrderedDict"): collections.OrderedDict,
    ("torch._utils", "_rebuild_tensor_v2"): _rebuild_tensor,
    ("torch._utils", "_rebuild_tensor"): _rebuild_tensor,
    ("torch._utils", "_rebuild_parameter"): _rebuild_parameter,
    ("torch._utils", "_rebuild_parameter_with_state"): _rebuild_parameter,
    ("builtins", "set"): set,
    ("builtins", "frozenset"): frozenset,
}


class _Unpickler(pickle.Unpickler):
    def __init__(self, stream, archive, prefix):
        super().__init__(stream)
        self._archive, self._prefix = archive, prefix
        self._storages = {}

    def find_class(self, module, name):
        if module == "torch" and name in STORAGE_TYPES:
            return _StorageType(STORAGE_TYPES[name])
        return ALLOWED.get((module, name)) or _inert(module, name)

    def persistent_load(self, pid):
        if not isinstance(pid, tuple) or len(pid) < 5 or pid[0] != "storage" or not isinstance(pid[1], _StorageType):
            raise pickle.UnpicklingError("an unknown kind of stored data")
        dtype, key = pid[1].dtype, str(pid[2])
        if key not in self._storages:
            data = bytearray(self._archive.read(f"{self._prefix}/data/{key}"))
            self._storages[key] = torch.frombuffer(data, dtype=dtype) if data else torch.empty(0, dtype=dtype)
        return self._storages[key]


def _read_archive(path):
    with zipfile.ZipFile(path) as archive:
        pickles = [name for name in archive.namelist() if name.endswith("/data.pkl")]
        if len(pickles) != 1:
            raise pickle.UnpicklingError("no single data.pkl in the archive")
        prefix = pickles[0][:-len("/data.pkl")]
        with archive.open(pickles[0]) as stream:
            return _Unpickler(stream, archive, prefix).load()


def load(path, what):
    """The checkpoint's content; `what` names it in messages."""
    if not os.path.isfile(path):
        raise ConversionError(f"no {what} checkpoint file at {path}")
    try:
        if zipfile.is_zipfile(path):
            return _read_archive(path)
        # The older single-pickle format: the runtime's own loader, held to weights.
        return torch.load(path, map_location="cpu", weights_only=True)
    except ConversionError:
        raise
    except Exception as error:  # a damaged file raises many kinds
        reason = str(error).splitlines()[0] if str(error) else type(error).__name__
        if "Weights only load failed" in reason:
            reason = "it is damaged, or holds objects other than weights, which are not read"
        raise ConversionError(f"{path} cannot be read as a {what} checkpoint ({reason})") from None

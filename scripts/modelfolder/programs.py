"""Compiling a model's program over its tensors, as Lumora does when it loads
a model folder."""

import json
import os
import types
import typing

import torch

from . import safetensors
from .folders import DESCRIPTION, MARKER, WEIGHTS, DATA_TYPES, check_names

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.realpath(__file__))))
PROGRAM_FOLDERS = (os.path.join(ROOT, "src", "Orvane", "Programs"), os.path.join(ROOT, "src", "Sonexa", "Programs"))


def program_source(program):
    """The TorchScript source of the named program, as Lumora ships it."""
    for folder in PROGRAM_FOLDERS:
        path = os.path.join(folder, program + ".torchscript")
        if os.path.isfile(path):
            with open(path, encoding="utf-8") as stream:
                return stream.read()
    raise ValueError(f"there is no program named {program!r}")


def _torch_operators():
    """`torch` as Lumora's program compiler resolves it: each name an operator
    of the tensor library's own namespaces, in the order it looks them up."""
    namespace = types.ModuleType("torch")
    # Filled last first, so that the first namespace that has a name wins.
    for source in (torch, torch._C._special, torch._C._linalg, torch._C._fft, torch._C._nn, torch._C._VariableFunctions):
        for name in dir(source):
            if not name.startswith("__"):
                setattr(namespace, name, getattr(source, name))
    return namespace


_RESOLUTION = None


def _define(module, source):
    """Compiles `source` into `module` with names resolved as Lumora does:
    `torch`, the container type names and `Tensor`, nothing else of Python's
    (define resolves names from its caller's frame, so it is called from a
    function whose globals hold only those)."""
    global _RESOLUTION
    if _RESOLUTION is None:
        _RESOLUTION = {"torch": _torch_operators(), "Dict": typing.Dict, "List": typing.List, "Tuple": typing.Tuple,
                       "Optional": typing.Optional, "Tensor": torch.Tensor}
        exec("def _define_in(_module, _source):\n    _module.define(_source)\n", _RESOLUTION)
    _RESOLUTION["_define_in"](module, source)


def compile_program(program, tensors, parameters):
    """The named program compiled over `tensors` (one buffer each) and
    `parameters` (one int attribute each), ready to run."""
    check_names(list(tensors) + list(parameters))
    # A class of its own for each model: the program's methods belong to the
    # compiled class, which would otherwise be shared by every holder with
    # the same attributes.
    holder = type(program, (torch.nn.Module,), {})()
    for name, tensor in tensors.items():
        holder.register_buffer(name, tensor)
    for name, value in parameters.items():
        setattr(holder, name, int(value))
    module = torch.jit.script(holder.eval())
    _define(module, program_source(program))
    return module


def load_model(folder):
    """The model of a model folder, compiled; ValueError for a folder that is
    not one."""
    if not os.path.isfile(os.path.join(folder, MARKER)):
        raise ValueError(f"{folder} has no {MARKER}")
    with open(os.path.join(folder, DESCRIPTION), encoding="utf-8") as stream:
        description = json.load(stream)
    tensors = safetensors.read(os.path.join(folder, WEIGHTS))
    listed = [(entry["name"], entry["dataType"], entry["shape"]) for entry in description["tensors"]]
    stored = [(name, DATA_TYPES[tensor.dtype], list(tensor.shape)) for name, tensor in tensors.items()]
    if sorted(listed) != sorted(stored):
        raise ValueError(f"the tensors of {folder} are not the ones its description lists")
    return compile_program(description["program"], tensors, description["parameters"])

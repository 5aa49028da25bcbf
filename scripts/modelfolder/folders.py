"""Writing a model folder, and moving a finished folder into place."""

import json
import keyword
import os
import re
import shutil
from typing import Dict, NamedTuple

import torch

from . import safetensors

MARKER = "coremldata.bin"
DESCRIPTION = "description.json"
WEIGHTS = "weights.safetensors"

# Tensor and parameter names become attributes of the module that runs the program.
NAME = re.compile(r"[A-Za-z_][A-Za-z0-9_]{0,63}")
RESERVED = {"forward", "training"}
DATA_TYPES = {torch.float32: "float32", torch.float16: "float16", torch.int32: "int32", torch.float64: "float64"}


class Model(NamedTuple):
    """A model as its folder holds it: the program that runs it, the tensors
    (in the order they are stored) and the integer parameters it runs over."""
    program: str
    tensors: Dict[str, torch.Tensor]
    parameters: Dict[str, int]


def check_names(names):
    """Raises ValueError unless every name can be an attribute of the program's module."""
    seen = set()
    for name in names:
        if not NAME.fullmatch(name) or name in RESERVED or keyword.iskeyword(name) or name in seen:
            raise ValueError(f"{name!r} cannot name a model's tensor or parameter")
        seen.add(name)


def description(model, features):
    """The content of "description.json"; `features` holds the "inputs" and
    "outputs" lists."""
    check_names(list(model.tensors) + list(model.parameters))
    for name, value in model.parameters.items():
        if isinstance(value, bool) or not isinstance(value, int) or not 0 <= value < 2 ** 31:
            raise ValueError(f"parameter {name} is {value!r}, not an integer from 0 to 2^31 - 1")
    for name, tensor in model.tensors.items():
        if tensor.dtype not in DATA_TYPES:
            raise ValueError(f"tensor {name} has type {tensor.dtype}, which a model folder cannot hold")
    return {"program": model.program, "parameters": dict(model.parameters),
            "inputs": features["inputs"], "outputs": features["outputs"],
            "tensors": [{"name": name, "dataType": DATA_TYPES[tensor.dtype], "shape": list(tensor.shape)}
                        for name, tensor in model.tensors.items()]}


def write_model(folder, model, features):
    """Creates the model folder `folder` with its marker, description and tensors."""
    content = description(model, features)
    os.makedirs(folder)
    safetensors.write(os.path.join(folder, WEIGHTS), model.tensors)
    with open(os.path.join(folder, DESCRIPTION), "w", encoding="utf-8") as stream:
        json.dump(content, stream, ensure_ascii=False)
        stream.write("\n")
    with open(os.path.join(folder, MARKER), "w") as marker:
        marker.write("data")


def move_into_place(partial, destination):
    """Moves the finished folder `partial` to `destination`, replacing what is
    there only once the new folder is complete."""
    if os.path.lexists(destination):
        old = f"{destination}.old-{os.getpid()}"
        os.rename(destination, old)
        os.rename(partial, destination)
        shutil.rmtree(old, ignore_errors=True)
    else:
        os.rename(partial, destination)

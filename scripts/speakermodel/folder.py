"""Writing the two compiled model folders (each its marker file and
"model.pt" carrying the model's description) into the diarizer's models
folder. They are built beside their destination and moved into place whole,
so a failed conversion leaves nothing behind and a half-written folder never
looks like a model."""

import json
import os
import shutil

import torch

from .errors import ConversionError

MARKER = "coremldata.bin"
ARCHIVE = "model.pt"
DESCRIPTION = "description.json"
SUFFIX = ".mlmodelc"


def destinations(folder, models):
    return {name: os.path.join(os.path.abspath(folder), name + SUFFIX) for name in models}


def check_free(folder, models, replace):
    """Refuses before any work when a model folder is there and replacing was not asked for."""
    if replace:
        return
    for path in destinations(folder, models).values():
        if os.path.lexists(path):
            raise ConversionError(f"{path} already exists; remove it or pass --replace")


def write(folder, models, descriptions, replace=False):
    """Writes every model's folder; returns their paths."""
    targets = destinations(folder, models)
    check_free(folder, models, replace)
    pid = os.getpid()
    partials = {name: f"{path}.partial-{pid}" for name, path in targets.items()}
    try:
        os.makedirs(os.path.abspath(folder), exist_ok=True)
        for name, module in models.items():
            partial = partials[name]
            shutil.rmtree(partial, ignore_errors=True)
            os.makedirs(partial)
            torch.jit.save(module, os.path.join(partial, ARCHIVE), _extra_files={DESCRIPTION: json.dumps(descriptions[name])})
            with open(os.path.join(partial, MARKER), "w") as marker:
                marker.write("torchscript")
        # Both are written before either moves into place.
        for name, path in targets.items():
            if os.path.lexists(path):
                old = f"{path}.old-{pid}"
                os.rename(path, old)
                os.rename(partials[name], path)
                shutil.rmtree(old, ignore_errors=True)
            else:
                os.rename(partials[name], path)
    except OSError as error:
        for partial in partials.values():
            shutil.rmtree(partial, ignore_errors=True)
        raise ConversionError(f"cannot write into {folder}: {error.strerror or error}") from None
    except BaseException:
        for partial in partials.values():
            shutil.rmtree(partial, ignore_errors=True)
        raise
    return list(targets.values())

"""Writing the two model folders (see modelfolder) into the diarizer's models
folder. They are built beside their destination and moved into place whole,
so a failed conversion leaves nothing behind and a half-written folder never
looks like a model."""

import os
import shutil

from modelfolder import move_into_place, write_model

from .errors import ConversionError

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
        for name, model in models.items():
            partial = partials[name]
            shutil.rmtree(partial, ignore_errors=True)
            write_model(partial, model, descriptions[name])
        # Both are written before either moves into place.
        for name, path in targets.items():
            move_into_place(partials[name], path)
    except OSError as error:
        for partial in partials.values():
            shutil.rmtree(partial, ignore_errors=True)
        raise ConversionError(f"cannot write into {folder}: {error.strerror or error}") from None
    except BaseException:
        for partial in partials.values():
            shutil.rmtree(partial, ignore_errors=True)
        raise
    return list(targets.values())

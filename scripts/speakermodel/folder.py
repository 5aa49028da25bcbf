"""Writing the two model folders (see modelfolder) into the diarizer's models
folder. They are built beside their destination and moved into place whole,
so a failed conversion leaves nothing behind and a half-written folder never
looks like a model."""

import os
import shutil

from modelfolder import move_into_place, write_model

from . import preflight
from .errors import ConversionError


def write(folder, models, descriptions, replace=False):
    """Writes every model's folder; returns their paths."""
    targets = preflight.destinations(folder, list(models))
    # Checked again: a folder may have come while the conversion ran.
    preflight.check_free(folder, replace, names=list(models))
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

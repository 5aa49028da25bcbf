"""What is checked before anything is loaded: both checkpoints are there and
are files, and the model folders to write are free (or replacing them was
asked for). This module needs no runtime, so that a command that cannot
succeed says so at once, before the runtime is even imported."""

import os

from .errors import ConversionError

# The model folders the conversion writes, "<name>.mlmodelc" each.
MODEL_NAMES = ("pyannote_segmentation", "wespeaker_v2")
SUFFIX = ".mlmodelc"


def default_models_dir():
    """The folder the diarizer loads its models from: "Sonexa/Models/
    speaker-diarization" in the data folder (XDG_DATA_HOME when it is an
    absolute path, as Lumora reads it, else ~/.local/share)."""
    base = os.environ.get("XDG_DATA_HOME", "")
    if not os.path.isabs(base):
        base = os.path.join(os.path.expanduser("~"), ".local", "share")
    return os.path.join(base, "Sonexa", "Models", "speaker-diarization")


def destinations(folder, names=MODEL_NAMES):
    return {name: os.path.join(os.path.abspath(folder), name + SUFFIX) for name in names}


def check_input(path, what):
    """Refuses a checkpoint that is not there or is not a file; `what` names it."""
    if not os.path.lexists(path):
        raise ConversionError(f"no {what} checkpoint file at {path}")
    if not os.path.isfile(path):
        raise ConversionError(f"the {what} checkpoint {path} is not a file")


def check_free(folder, replace, names=MODEL_NAMES):
    """Refuses before any work when a model folder is there and replacing was not asked for."""
    if replace:
        return
    for path in destinations(folder, names).values():
        if os.path.lexists(path):
            raise ConversionError(f"{path} already exists; remove it or pass --replace")


def check(segmentation_path, embedding_path, output, replace=False):
    check_input(segmentation_path, "segmentation")
    check_input(embedding_path, "speaker-embedding")
    check_free(output, replace)

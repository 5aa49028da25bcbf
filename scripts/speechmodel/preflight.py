"""What is checked before anything is loaded: the input files are there and
are files, and the folder to write is free (or replacing it was asked for).
This module needs no runtime, so that a command that cannot succeed says so
at once, before the runtime is even imported."""

import os

from .errors import ConversionError


def data_root():
    """Lumora's data root: LUMORA_DATA_DIR when set, else its folder in the XDG
    data folder (XDG_DATA_HOME when it is an absolute path, as Lumora reads it)."""
    explicit = os.environ.get("LUMORA_DATA_DIR", "")
    if explicit:
        return explicit
    base = os.environ.get("XDG_DATA_HOME", "")
    if not os.path.isabs(base):
        base = os.path.join(os.path.expanduser("~"), ".local", "share")
    return os.path.join(base, "com.lumora.Lumora")


def default_models_dir():
    return os.path.join(data_root(), "Models", "Whisper")


def check_input(path, what):
    """Refuses an input that is not there or is not a file."""
    if not os.path.lexists(path):
        raise ConversionError(f"no {what} file at {path}")
    if not os.path.isfile(path):
        raise ConversionError(f"the {what} {path} is not a file")


def check_free(destination, replace):
    """Refuses a model folder that is there already, unless replacing was asked for."""
    destination = os.path.abspath(destination)
    if os.path.lexists(destination) and not replace:
        raise ConversionError(f"{destination} already exists; remove it or pass --replace")


def check(checkpoint_path, vocabulary_path, output=None, replace=False):
    """Everything that can be checked before the checkpoint is read: both
    files, and the folder when it is given (a catalogue folder is known only
    from the checkpoint's sizes)."""
    check_input(checkpoint_path, "checkpoint")
    check_input(vocabulary_path, "vocabulary")
    if output is not None:
        check_free(output, replace)

"""Reading a speaker checkpoint file as data: code it may carry never runs
(see checkpointfile beside this package)."""

import os

import checkpointfile

from .errors import ConversionError


def load(path, what):
    """The checkpoint's content; `what` names it in messages."""
    if not os.path.isfile(path):
        raise ConversionError(f"no {what} checkpoint file at {path}")
    try:
        return checkpointfile.read(path)
    except checkpointfile.CheckpointError as error:
        raise ConversionError(f"{path} cannot be read as a {what} checkpoint: {error}") from None

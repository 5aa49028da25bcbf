"""Reads a torch checkpoint file as data, without running code it may carry;
shared by the model converters beside it."""

from .reader import CheckpointError, read
from .shown import shown
from .weights import float32_weights

__all__ = ["CheckpointError", "float32_weights", "read", "shown"]

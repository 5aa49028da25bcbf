"""Reads a torch checkpoint file as data, without running code it may carry;
shared by the model converters beside it."""

from .reader import CheckpointError, read

__all__ = ["CheckpointError", "read"]

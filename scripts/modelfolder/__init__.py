"""Lumora's model folders, shared by the model converters beside it.

A model folder "<Name>.mlmodelc" holds data only: the marker file that the
cache checks look for, "description.json" (the program that runs the model,
its integer parameters, the features it takes and gives, and its tensors)
and "weights.safetensors" (the tensors). The programs are TorchScript source
that ships with Lumora (src/*/Programs/<Program>.torchscript); Lumora
compiles the named one over the folder's tensors, so loading a model runs no
code of the folder's own."""

from .folders import Model, move_into_place, write_model
from .programs import compile_program, load_model, program_source

__all__ = ["Model", "compile_program", "load_model", "move_into_place", "program_source", "write_model"]

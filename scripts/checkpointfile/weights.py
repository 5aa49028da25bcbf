"""A checked checkpoint's weights as the converters use them."""

import torch

from .reader import CheckpointError


def float32_weights(named, what=""):
    """The tensors of `named` ((name, tensor) pairs, in order) as float32
    values laid out on their own, by name. Each must have values of its own:
    the tensors of a file hold at most its size, and so do its weights only
    when none is kept under two names. All values must be finite. `what`
    names the checkpoint in the messages ("segmentation ")."""
    weights, taken = {}, set()
    for name, tensor in named:
        if id(tensor) in taken:
            raise CheckpointError(f"unknown {what}checkpoint layout: {name} is the same tensor as another weight")
        taken.add(id(tensor))
        values = tensor.detach().to(torch.float32).contiguous()
        if not torch.isfinite(values).all():
            raise CheckpointError(f"the {what}checkpoint is damaged: {name} holds values that are not finite")
        weights[name] = values
    return weights

"""Reading and checking a checkpoint in the published layout: a dictionary
with "dims" (the model's sizes) and "model_state_dict" (its weights under the
published parameter names)."""

import os

import checkpointfile
import torch
from checkpointfile import shown

from .errors import ConversionError

DIM_NAMES = ("n_mels", "n_audio_ctx", "n_audio_state", "n_audio_head", "n_audio_layer",
             "n_vocab", "n_text_ctx", "n_text_state", "n_text_head", "n_text_layer")

# The largest size of each that is read: several times the largest published
# model's, and small enough that the list of weights the sizes call for is
# made in an instant.
DIM_LIMITS = dict(n_mels=512, n_audio_ctx=1 << 16, n_audio_state=8192, n_audio_head=256, n_audio_layer=256,
                  n_vocab=1 << 20, n_text_ctx=1 << 16, n_text_state=8192, n_text_head=256, n_text_layer=256)

# The models the application's catalogue lists, by their published sizes.
CATALOGUE = {
    "openai_whisper-base.en": dict(n_mels=80, n_audio_ctx=1500, n_audio_state=512, n_audio_head=8, n_audio_layer=6,
                                   n_vocab=51864, n_text_ctx=448, n_text_state=512, n_text_head=8, n_text_layer=6),
    "openai_whisper-small.en": dict(n_mels=80, n_audio_ctx=1500, n_audio_state=768, n_audio_head=12, n_audio_layer=12,
                                    n_vocab=51864, n_text_ctx=448, n_text_state=768, n_text_head=12, n_text_layer=12),
    "openai_whisper-medium.en": dict(n_mels=80, n_audio_ctx=1500, n_audio_state=1024, n_audio_head=16, n_audio_layer=24,
                                     n_vocab=51864, n_text_ctx=448, n_text_state=1024, n_text_head=16, n_text_layer=24),
    "openai_whisper-large-v3": dict(n_mels=128, n_audio_ctx=1500, n_audio_state=1280, n_audio_head=20, n_audio_layer=32,
                                    n_vocab=51866, n_text_ctx=448, n_text_state=1280, n_text_head=20, n_text_layer=32),
}

# The names the application's catalogue shows for them.
CATALOGUE_NAMES = {
    "openai_whisper-base.en": "Small",
    "openai_whisper-small.en": "Medium",
    "openai_whisper-medium.en": "Large",
    "openai_whisper-large-v3": "Super",
}

# The engine decodes 30-second windows (3000 log-mel frames, 1500 encoder
# frames) with a key/value cache of 224 token positions.
WINDOW_FRAMES = 1500
TOKEN_CONTEXT = 224


def catalogue_id(dims):
    """The catalogue's model id for these sizes, or None."""
    for model_id, sizes in CATALOGUE.items():
        if all(dims[name] == value for name, value in sizes.items()):
            return model_id
    return None


def _block_shapes(prefix, n, cross):
    shapes = {}
    attentions = ("attn", "cross_attn") if cross else ("attn",)
    for attention in attentions:
        shapes[f"{prefix}.{attention}.query.weight"] = (n, n)
        shapes[f"{prefix}.{attention}.query.bias"] = (n,)
        shapes[f"{prefix}.{attention}.key.weight"] = (n, n)
        shapes[f"{prefix}.{attention}.value.weight"] = (n, n)
        shapes[f"{prefix}.{attention}.value.bias"] = (n,)
        shapes[f"{prefix}.{attention}.out.weight"] = (n, n)
        shapes[f"{prefix}.{attention}.out.bias"] = (n,)
        shapes[f"{prefix}.{attention}_ln.weight"] = (n,)
        shapes[f"{prefix}.{attention}_ln.bias"] = (n,)
    shapes[f"{prefix}.mlp.0.weight"] = (4 * n, n)
    shapes[f"{prefix}.mlp.0.bias"] = (4 * n,)
    shapes[f"{prefix}.mlp.2.weight"] = (n, 4 * n)
    shapes[f"{prefix}.mlp.2.bias"] = (n,)
    shapes[f"{prefix}.mlp_ln.weight"] = (n,)
    shapes[f"{prefix}.mlp_ln.bias"] = (n,)
    return shapes


def expected_shapes(dims):
    """Every weight of the published layout with its shape."""
    a, t = dims["n_audio_state"], dims["n_text_state"]
    shapes = {
        "encoder.conv1.weight": (a, dims["n_mels"], 3),
        "encoder.conv1.bias": (a,),
        "encoder.conv2.weight": (a, a, 3),
        "encoder.conv2.bias": (a,),
        "encoder.positional_embedding": (dims["n_audio_ctx"], a),
        "encoder.ln_post.weight": (a,),
        "encoder.ln_post.bias": (a,),
        "decoder.token_embedding.weight": (dims["n_vocab"], t),
        "decoder.positional_embedding": (dims["n_text_ctx"], t),
        "decoder.ln.weight": (t,),
        "decoder.ln.bias": (t,),
    }
    for i in range(dims["n_audio_layer"]):
        shapes.update(_block_shapes(f"encoder.blocks.{i}", a, cross=False))
    for i in range(dims["n_text_layer"]):
        shapes.update(_block_shapes(f"decoder.blocks.{i}", t, cross=True))
    return shapes


def _check_dims(dims):
    if not isinstance(dims, dict):
        raise ConversionError("unknown checkpoint layout: \"dims\" is not a dictionary of sizes")
    missing = [name for name in DIM_NAMES if name not in dims]
    if missing:
        raise ConversionError("unknown checkpoint layout: \"dims\" lacks " + ", ".join(missing))
    for name in DIM_NAMES:
        value = dims[name]
        if isinstance(value, bool) or not isinstance(value, int) or value <= 0:
            raise ConversionError(f"unknown checkpoint layout: dims[\"{name}\"] is {shown(value)}, not a positive whole number")
        if value > DIM_LIMITS[name]:
            raise ConversionError(f"unknown checkpoint layout: dims[\"{name}\"] is {shown(value)}, more than the "
                                  f"{DIM_LIMITS[name]} that is read, far beyond any published model")
    if dims["n_audio_state"] % dims["n_audio_head"] or dims["n_text_state"] % dims["n_text_head"]:
        raise ConversionError("unknown checkpoint layout: the model width is not a multiple of the head count")
    if dims["n_audio_state"] != dims["n_text_state"]:
        raise ConversionError("unknown checkpoint layout: the encoder and the decoder differ in width")
    if dims["n_audio_ctx"] != WINDOW_FRAMES:
        raise ConversionError(f"the encoder takes {dims['n_audio_ctx']} frames; the engine's 30-second windows need {WINDOW_FRAMES}")
    if dims["n_text_ctx"] < TOKEN_CONTEXT:
        raise ConversionError(f"the decoder holds {dims['n_text_ctx']} positions; the engine needs at least {TOKEN_CONTEXT}")
    return {name: dims[name] for name in DIM_NAMES}


def check(content):
    """The checkpoint's sizes and its weights as float32 tensors, after
    checking that every published weight is there with its shape and nothing
    else is."""
    dims = sizes(content)
    state = content["model_state_dict"]
    if not isinstance(state, dict):
        raise ConversionError("unknown checkpoint layout: \"model_state_dict\" is not a dictionary of weights")
    if not all(isinstance(name, str) for name in state):
        raise ConversionError("unknown checkpoint layout: \"model_state_dict\" names a weight by something other than text")
    shapes = expected_shapes(dims)
    missing = sorted(set(shapes) - set(state))
    unknown = sorted(set(state) - set(shapes))
    if missing or unknown:
        parts = []
        if missing:
            parts.append("missing " + ", ".join(missing[:5]) + (" and more" if len(missing) > 5 else ""))
        if unknown:
            parts.append("unknown " + ", ".join(shown(name, name=True) for name in unknown[:5]) + (" and more" if len(unknown) > 5 else ""))
        raise ConversionError("unknown checkpoint layout: " + "; ".join(parts))
    for name, shape in shapes.items():
        tensor = state[name]
        if not isinstance(tensor, torch.Tensor) or not tensor.is_floating_point():
            raise ConversionError(f"unknown checkpoint layout: {name} is not a floating-point tensor")
        if tuple(tensor.shape) != shape:
            raise ConversionError(f"unknown checkpoint layout: {name} has shape {shown(tuple(tensor.shape))}, "
                                  f"the sizes in \"dims\" need {shape}")
    try:
        weights = checkpointfile.float32_weights((name, state[name]) for name in shapes)
    except checkpointfile.CheckpointError as error:
        raise ConversionError(str(error)) from None
    return dims, weights


def read(path):
    """Reads a checkpoint file as data: code it may carry never runs."""
    if not os.path.isfile(path):
        raise ConversionError(f"no checkpoint file at {path}")
    try:
        return checkpointfile.read(path)
    except checkpointfile.CheckpointError as error:
        raise ConversionError(f"{path} cannot be read as a checkpoint: {error}") from None


def sizes(content):
    """The checked sizes of a checkpoint's content, before its weights are looked at."""
    if not isinstance(content, dict) or "dims" not in content or "model_state_dict" not in content:
        raise ConversionError("unknown checkpoint layout: expected a dictionary with \"dims\" and \"model_state_dict\"")
    return _check_dims(content["dims"])


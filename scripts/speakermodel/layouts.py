"""The two published checkpoint layouts: every weight's name and shape.

Segmentation (10-second chunks, powerset output): a SincNet front end (80
parametrised sinc filters of 251 taps with stride 10, then two convolutions
of width 5 to 60 channels, each stage max-pooled by 3 and instance-normed),
a 4-layer bidirectional LSTM of 128 units per direction, two linear layers of
128 and a classifier over the 7 powerset classes. Published as a training
checkpoint that holds these weights under "state_dict".

Speaker embedding: a ResNet34 (basic blocks 3, 4, 6, 3 with 32, 64, 128 and
256 channels) over 80-bin filter banks, statistics pooling and one linear
layer to 256 values. Published either as its bare state dictionary or, in
the diarization toolkits' packaging, as a training checkpoint with the same
weights under "state_dict" and the prefix "resnet."."""

import torch
from checkpointfile import CheckpointError, float32_weights, shown

from .errors import ConversionError

POWERSET_CLASSES = 7
SINC_FILTERS = 80
SINC_TAPS = 251
LSTM_LAYERS = 4
LSTM_UNITS = 128
LINEAR_UNITS = 128

MEL_BINS = 80
EMBEDDING_SIZE = 256
RESNET_CHANNELS = 32
RESNET_BLOCKS = (3, 4, 6, 3)
# Training-only heads that embedding checkpoints may carry; not part of the model.
EMBEDDING_TRAINING_PREFIXES = ("projection.",)


def segmentation_shapes():
    half = SINC_FILTERS // 2
    taps = SINC_TAPS // 2
    shapes = {
        "sincnet.wav_norm1d.weight": (1,), "sincnet.wav_norm1d.bias": (1,),
        "sincnet.conv1d.0.filterbank.low_hz_": (half, 1), "sincnet.conv1d.0.filterbank.band_hz_": (half, 1),
        "sincnet.conv1d.0.filterbank.n_": (1, taps), "sincnet.conv1d.0.filterbank.window_": (taps,),
        "sincnet.conv1d.1.weight": (60, SINC_FILTERS, 5), "sincnet.conv1d.1.bias": (60,),
        "sincnet.conv1d.2.weight": (60, 60, 5), "sincnet.conv1d.2.bias": (60,),
        "sincnet.norm1d.0.weight": (SINC_FILTERS,), "sincnet.norm1d.0.bias": (SINC_FILTERS,),
        "sincnet.norm1d.1.weight": (60,), "sincnet.norm1d.1.bias": (60,),
        "sincnet.norm1d.2.weight": (60,), "sincnet.norm1d.2.bias": (60,),
    }
    for layer in range(LSTM_LAYERS):
        inputs = 60 if layer == 0 else 2 * LSTM_UNITS
        for suffix in ("", "_reverse"):
            shapes[f"lstm.weight_ih_l{layer}{suffix}"] = (4 * LSTM_UNITS, inputs)
            shapes[f"lstm.weight_hh_l{layer}{suffix}"] = (4 * LSTM_UNITS, LSTM_UNITS)
            shapes[f"lstm.bias_ih_l{layer}{suffix}"] = (4 * LSTM_UNITS,)
            shapes[f"lstm.bias_hh_l{layer}{suffix}"] = (4 * LSTM_UNITS,)
    shapes["linear.0.weight"] = (LINEAR_UNITS, 2 * LSTM_UNITS)
    shapes["linear.0.bias"] = (LINEAR_UNITS,)
    shapes["linear.1.weight"] = (LINEAR_UNITS, LINEAR_UNITS)
    shapes["linear.1.bias"] = (LINEAR_UNITS,)
    shapes["classifier.weight"] = (POWERSET_CLASSES, LINEAR_UNITS)
    shapes["classifier.bias"] = (POWERSET_CLASSES,)
    return shapes


def _batch_norm(shapes, prefix, channels):
    for name in ("weight", "bias", "running_mean", "running_var"):
        shapes[f"{prefix}.{name}"] = (channels,)
    shapes[f"{prefix}.num_batches_tracked"] = ()


def resnet_blocks():
    """(prefix, input channels, channels, stride) of every basic block in order."""
    blocks = []
    channels_in = RESNET_CHANNELS
    for stage, count in enumerate(RESNET_BLOCKS):
        channels = RESNET_CHANNELS * 2 ** stage
        for index in range(count):
            stride = 2 if stage > 0 and index == 0 else 1
            blocks.append((f"layer{stage + 1}.{index}", channels_in, channels, stride))
            channels_in = channels
    return blocks


def embedding_shapes():
    shapes = {"conv1.weight": (RESNET_CHANNELS, 1, 3, 3)}
    _batch_norm(shapes, "bn1", RESNET_CHANNELS)
    for prefix, channels_in, channels, stride in resnet_blocks():
        shapes[f"{prefix}.conv1.weight"] = (channels, channels_in, 3, 3)
        _batch_norm(shapes, f"{prefix}.bn1", channels)
        shapes[f"{prefix}.conv2.weight"] = (channels, channels, 3, 3)
        _batch_norm(shapes, f"{prefix}.bn2", channels)
        if stride != 1 or channels_in != channels:
            shapes[f"{prefix}.shortcut.0.weight"] = (channels, channels_in, 1, 1)
            _batch_norm(shapes, f"{prefix}.shortcut.1", channels)
    pooled = 2 * (MEL_BINS // 8) * RESNET_CHANNELS * 8
    shapes["seg_1.weight"] = (EMBEDDING_SIZE, pooled)
    shapes["seg_1.bias"] = (EMBEDDING_SIZE,)
    return shapes


def _state_dict(content, what):
    if isinstance(content, dict) and isinstance(content.get("state_dict"), dict):
        content = content["state_dict"]
    if not isinstance(content, dict) or not content or not all(isinstance(v, torch.Tensor) for v in content.values()):
        raise ConversionError(f"unknown {what} checkpoint layout: expected a dictionary of weights, or a training "
                              "checkpoint that holds one under \"state_dict\"")
    if not all(isinstance(name, str) for name in content):
        raise ConversionError(f"unknown {what} checkpoint layout: a weight is named by something other than text")
    return dict(content)


def _listed(names):
    names = sorted(names)
    return ", ".join(shown(name, name=True) for name in names[:5]) + (" and more" if len(names) > 5 else "")


def _check(state, shapes, what, hint=""):
    missing = set(shapes) - set(state)
    unknown = set(state) - set(shapes)
    if missing or unknown:
        parts = []
        if missing:
            parts.append("missing " + _listed(missing))
        if unknown:
            parts.append("unknown " + _listed(unknown))
        raise ConversionError(f"unknown {what} checkpoint layout: " + "; ".join(parts) + hint)
    for name, shape in shapes.items():
        tensor = state[name]
        if tuple(tensor.shape) != shape:
            raise ConversionError(f"unknown {what} checkpoint layout: {name} has shape {shown(tuple(tensor.shape))}, "
                                  f"the published model has {shape}")
        if not name.endswith("num_batches_tracked") and not tensor.is_floating_point():
            raise ConversionError(f"unknown {what} checkpoint layout: {name} is not a floating-point tensor")
    try:
        weights = float32_weights(((name, state[name]) for name in shapes if not name.endswith("num_batches_tracked")), f"{what} ")
    except CheckpointError as error:
        raise ConversionError(str(error)) from None
    return weights


def _swap_hint(state, other_first_key, other):
    return f" (this looks like the {other} checkpoint; see --help for the order)" if other_first_key in state else ""


def segmentation_weights(content):
    """The segmentation model's weights by their published names, checked."""
    state = _state_dict(content, "segmentation")
    hint = _swap_hint({k[len("resnet."):] if k.startswith("resnet.") else k: v for k, v in state.items()},
                      "conv1.weight", "speaker-embedding")
    return _check(state, segmentation_shapes(), "segmentation", hint)


def embedding_weights(content):
    """The embedding model's weights by their names without the packaging's
    "resnet." prefix, checked; training-only heads are left out."""
    state = _state_dict(content, "speaker-embedding")
    if all(name.startswith("resnet.") for name in state):
        state = {name[len("resnet."):]: tensor for name, tensor in state.items()}
    state = {name: tensor for name, tensor in state.items() if not name.startswith(EMBEDDING_TRAINING_PREFIXES)}
    hint = _swap_hint(state, "sincnet.wav_norm1d.weight", "segmentation")
    return _check(state, embedding_shapes(), "speaker-embedding", hint)

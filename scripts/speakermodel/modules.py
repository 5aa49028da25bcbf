"""The diarizer's two models as model folders hold them: for each, the
tensors that its program runs over, made from a checkpoint's weights. The
programs ship with Lumora (src/Sonexa/Programs, which also says what each
model takes and gives):
- segmentation: the sinc filterbank's band-pass filters, made from its
  cut-off frequencies, the convolutions and norms, the LSTM's weights and
  the linear layers;
- speaker embedding: the filter banks' Hamming window and Kaldi-style mel
  filters, the ResNet34's convolutions and batch norms stage by stage, and
  the linear layer.
"""

import math

import torch
import torch.nn.functional as F

from modelfolder import Model

from . import layouts

SAMPLE_RATE = 16000
CHUNK_SAMPLES = 10 * SAMPLE_RATE
SEGMENTATION_FRAMES = 589
MIN_LOW_HZ = 50.0
MIN_BAND_HZ = 50.0

FRAME_LENGTH = 400  # 25 ms
FFT_SIZE = 512
LOW_FREQUENCY = 20.0
EMBEDDING_ROWS = 3


def sinc_filters(weights):
    """The 80 band-pass filters [80, 1, 251] that the parametrised sinc
    filterbank makes from its cut-off frequencies: cosine filters, then sine
    filters, each symmetric around its centre tap."""
    prefix = "sincnet.conv1d.0.filterbank."
    low = MIN_LOW_HZ + torch.abs(weights[prefix + "low_hz_"])
    high = torch.clamp(low + MIN_BAND_HZ + torch.abs(weights[prefix + "band_hz_"]), MIN_LOW_HZ, SAMPLE_RATE / 2)
    n, window = weights[prefix + "n_"], weights[prefix + "window_"]
    band = (high - low)[:, 0]
    ft_low, ft_high = torch.matmul(low, n), torch.matmul(high, n)
    cos_left = ((torch.sin(ft_high) - torch.sin(ft_low)) / (n / 2)) * window
    cos_pass = torch.cat([cos_left, 2 * band.view(-1, 1), torch.flip(cos_left, dims=[1])], dim=1)
    sin_left = ((torch.cos(ft_low) - torch.cos(ft_high)) / (n / 2)) * window
    sin_pass = torch.cat([sin_left, torch.zeros_like(band.view(-1, 1)), -torch.flip(sin_left, dims=[1])], dim=1)
    filters = torch.cat([cos_pass / (2 * band[:, None]), sin_pass / (2 * band[:, None])], dim=0)
    return filters.view(layouts.SINC_FILTERS, 1, layouts.SINC_TAPS).contiguous()


def segmentation(weights):
    tensors = {"wav_norm_w": weights["sincnet.wav_norm1d.weight"], "wav_norm_b": weights["sincnet.wav_norm1d.bias"],
               "sinc": sinc_filters(weights),
               "conv1_w": weights["sincnet.conv1d.1.weight"], "conv1_b": weights["sincnet.conv1d.1.bias"],
               "conv2_w": weights["sincnet.conv1d.2.weight"], "conv2_b": weights["sincnet.conv1d.2.bias"]}
    for i in range(3):
        tensors[f"norm{i}_w"] = weights[f"sincnet.norm1d.{i}.weight"]
        tensors[f"norm{i}_b"] = weights[f"sincnet.norm1d.{i}.bias"]

    def lstm(name, layers):
        """The LSTM's weights of one kind: [layers, direction (forward, reverse), ...]."""
        return torch.stack([torch.stack([weights[f"lstm.{name}_l{layer}"], weights[f"lstm.{name}_l{layer}_reverse"]])
                            for layer in layers])

    everything = range(layouts.LSTM_LAYERS)
    # The first layer's input weights are narrower than the others'.
    tensors["lstm_w_ih_first"] = lstm("weight_ih", [0])[0]
    tensors["lstm_w_ih"] = lstm("weight_ih", range(1, layouts.LSTM_LAYERS))
    tensors["lstm_w_hh"] = lstm("weight_hh", everything)
    tensors["lstm_b_ih"] = lstm("bias_ih", everything)
    tensors["lstm_b_hh"] = lstm("bias_hh", everything)
    for name in ("linear.0", "linear.1", "classifier"):
        short = name.replace(".", "")
        tensors[short + "_w"] = weights[name + ".weight"]
        tensors[short + "_b"] = weights[name + ".bias"]
    return Model("SpeakerSegmentation", tensors, {})


def kaldi_mel_banks():
    """The Kaldi-style triangular mel filters [80, 257] over the bins of a
    512-point spectrum, from 20 Hz to the Nyquist frequency; the last bin
    (Nyquist) has weight 0."""
    def mel(frequency):
        return 1127.0 * torch.log(1.0 + frequency / 700.0)
    low, high = 1127.0 * math.log(1.0 + LOW_FREQUENCY / 700.0), 1127.0 * math.log(1.0 + (SAMPLE_RATE / 2) / 700.0)
    delta = (high - low) / (layouts.MEL_BINS + 1)
    index = torch.arange(layouts.MEL_BINS).unsqueeze(1)
    left, center, right = low + index * delta, low + (index + 1.0) * delta, low + (index + 2.0) * delta
    bins = mel(SAMPLE_RATE / FFT_SIZE * torch.arange(FFT_SIZE // 2)).unsqueeze(0)
    up = (bins - left) / (center - left)
    down = (right - bins) / (right - center)
    banks = torch.max(torch.zeros(1), torch.min(up, down))
    return F.pad(banks, (0, 1)).float().contiguous()


def _batch_norm(weights, prefix):
    """[4, channels]: weight, bias, running mean, running variance."""
    return torch.stack([weights[prefix + ".weight"], weights[prefix + ".bias"], weights[prefix + ".running_mean"],
                        weights[prefix + ".running_var"]])


def embedding(weights):
    tensors = {"window": torch.hamming_window(FRAME_LENGTH, periodic=False, alpha=0.54, beta=0.46),
               "banks": kaldi_mel_banks().t().contiguous(),
               "conv1": weights["conv1.weight"], "bn1": _batch_norm(weights, "bn1")}
    for stage in range(1, len(layouts.RESNET_BLOCKS) + 1):
        blocks = [block for block in layouts.resnet_blocks() if block[0].startswith(f"layer{stage}.")]
        prefixes = [prefix for prefix, _, _, _ in blocks]
        first, channels_in, channels, stride = blocks[0]
        name = f"layer{stage}"
        tensors[name + "_first_conv1"] = weights[first + ".conv1.weight"]
        tensors[name + "_conv1"] = torch.stack([weights[prefix + ".conv1.weight"] for prefix in prefixes[1:]])
        tensors[name + "_conv2"] = torch.stack([weights[prefix + ".conv2.weight"] for prefix in prefixes])
        tensors[name + "_bn1"] = torch.stack([_batch_norm(weights, prefix + ".bn1") for prefix in prefixes])
        tensors[name + "_bn2"] = torch.stack([_batch_norm(weights, prefix + ".bn2") for prefix in prefixes])
        if stride != 1 or channels_in != channels:
            tensors[name + "_shortcut"] = weights[first + ".shortcut.0.weight"]
            tensors[name + "_shortcut_bn"] = _batch_norm(weights, first + ".shortcut.1")
    tensors["seg_w"] = weights["seg_1.weight"]
    tensors["seg_b"] = weights["seg_1.bias"]
    return Model("SpeakerEmbedding", tensors, {})


def _feature(name, shape):
    return {"name": name, "dataType": "float32", "shape": list(shape)}


DESCRIPTIONS = {
    "pyannote_segmentation": {
        "inputs": [_feature("audio", [1, 1, CHUNK_SAMPLES])],
        "outputs": [_feature("segments", [1, SEGMENTATION_FRAMES, layouts.POWERSET_CLASSES])]},
    "wespeaker_v2": {
        "inputs": [_feature("waveform", [EMBEDDING_ROWS, CHUNK_SAMPLES]),
                   _feature("mask", [EMBEDDING_ROWS, SEGMENTATION_FRAMES])],
        "outputs": [_feature("embedding", [EMBEDDING_ROWS, layouts.EMBEDDING_SIZE])]},
}


def models(segmentation_weights, embedding_weights):
    """Both models by their folder names without ".mlmodelc"."""
    with torch.no_grad():
        return {"pyannote_segmentation": segmentation(segmentation_weights), "wespeaker_v2": embedding(embedding_weights)}

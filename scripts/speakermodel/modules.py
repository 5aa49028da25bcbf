"""The diarizer's two models as scripted modules over a checkpoint's weights.

Each takes and returns a dictionary of named arrays, with the feature names
and shapes the diarizer drives:
- segmentation: "audio" [1, 1, 160000] (10 s at 16 kHz) to "segments"
  [1, 589, 7], the log-probability of each powerset class for each frame;
- speaker embedding: "waveform" [3, 160000] and "mask" [3, 589] to
  "embedding" [3, 256]. Row r is the embedding of waveform r with the frames
  weighted by mask r: 80-bin Kaldi-style filter banks of the waveform (25 ms
  Hamming windows every 10 ms, pre-emphasis 0.97, 512-point power spectra,
  log), their mean over time removed, through the ResNet34, then the
  mask-weighted mean and standard deviation over time (the mask brought to
  the ResNet's frame count by nearest neighbour) and the linear layer. A row
  whose mask is all zero pools to zeros, so its embedding is the linear
  layer's bias; such rows (the diarizer leaves two of three empty) skip the
  network.
"""

import math
from typing import Dict, List

import torch
import torch.nn.functional as F
from torch import Tensor, nn

from . import layouts

SAMPLE_RATE = 16000
CHUNK_SAMPLES = 10 * SAMPLE_RATE
SEGMENTATION_FRAMES = 589
SINC_STRIDE = 10
MIN_LOW_HZ = 50.0
MIN_BAND_HZ = 50.0

FRAME_LENGTH = 400  # 25 ms
FRAME_SHIFT = 160  # 10 ms
FFT_SIZE = 512
PREEMPHASIS = 0.97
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


class Segmentation(nn.Module):
    def __init__(self, weights: Dict[str, Tensor]):
        super().__init__()
        self.register_buffer("wav_norm_w", weights["sincnet.wav_norm1d.weight"])
        self.register_buffer("wav_norm_b", weights["sincnet.wav_norm1d.bias"])
        self.register_buffer("sinc", sinc_filters(weights))
        self.register_buffer("conv1_w", weights["sincnet.conv1d.1.weight"])
        self.register_buffer("conv1_b", weights["sincnet.conv1d.1.bias"])
        self.register_buffer("conv2_w", weights["sincnet.conv1d.2.weight"])
        self.register_buffer("conv2_b", weights["sincnet.conv1d.2.bias"])
        for i in range(3):
            self.register_buffer(f"norm{i}_w", weights[f"sincnet.norm1d.{i}.weight"])
            self.register_buffer(f"norm{i}_b", weights[f"sincnet.norm1d.{i}.bias"])
        self.lstm = nn.LSTM(60, layouts.LSTM_UNITS, num_layers=layouts.LSTM_LAYERS, bidirectional=True, batch_first=True)
        with torch.no_grad():
            for name, parameter in self.lstm.named_parameters():
                parameter.copy_(weights["lstm." + name])
        self.register_buffer("linear0_w", weights["linear.0.weight"])
        self.register_buffer("linear0_b", weights["linear.0.bias"])
        self.register_buffer("linear1_w", weights["linear.1.weight"])
        self.register_buffer("linear1_b", weights["linear.1.bias"])
        self.register_buffer("classifier_w", weights["classifier.weight"])
        self.register_buffer("classifier_b", weights["classifier.bias"])

    def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:
        x = inputs["audio"].float().reshape(1, 1, -1)
        x = F.instance_norm(x, weight=self.wav_norm_w, bias=self.wav_norm_b, eps=1e-5)
        x = torch.abs(F.conv1d(x, self.sinc, stride=10))
        x = F.leaky_relu(F.instance_norm(F.max_pool1d(x, 3, 3), weight=self.norm0_w, bias=self.norm0_b, eps=1e-5))
        x = F.conv1d(x, self.conv1_w, self.conv1_b)
        x = F.leaky_relu(F.instance_norm(F.max_pool1d(x, 3, 3), weight=self.norm1_w, bias=self.norm1_b, eps=1e-5))
        x = F.conv1d(x, self.conv2_w, self.conv2_b)
        x = F.leaky_relu(F.instance_norm(F.max_pool1d(x, 3, 3), weight=self.norm2_w, bias=self.norm2_b, eps=1e-5))
        x, _ = self.lstm(x.transpose(1, 2))
        x = F.leaky_relu(F.linear(x, self.linear0_w, self.linear0_b))
        x = F.leaky_relu(F.linear(x, self.linear1_w, self.linear1_b))
        return {"segments": F.log_softmax(F.linear(x, self.classifier_w, self.classifier_b), dim=-1)}


class BatchNorm(nn.Module):
    def __init__(self, weights: Dict[str, Tensor], prefix: str):
        super().__init__()
        self.register_buffer("weight", weights[prefix + ".weight"])
        self.register_buffer("bias", weights[prefix + ".bias"])
        self.register_buffer("mean", weights[prefix + ".running_mean"])
        self.register_buffer("var", weights[prefix + ".running_var"])

    def forward(self, x: Tensor) -> Tensor:
        return F.batch_norm(x, self.mean, self.var, self.weight, self.bias, False, 0.0, 1e-5)


class BasicBlock(nn.Module):
    def __init__(self, weights: Dict[str, Tensor], prefix: str, stride: int, projected: bool):
        super().__init__()
        self.stride = stride
        self.projected = projected
        self.register_buffer("conv1", weights[prefix + ".conv1.weight"])
        self.bn1 = BatchNorm(weights, prefix + ".bn1")
        self.register_buffer("conv2", weights[prefix + ".conv2.weight"])
        self.bn2 = BatchNorm(weights, prefix + ".bn2")
        self.register_buffer("shortcut", weights[prefix + ".shortcut.0.weight"] if projected else torch.zeros(0))
        self.shortcut_bn = BatchNorm(weights, prefix + ".shortcut.1") if projected else BatchNorm(_identity_norm(), "")

    def forward(self, x: Tensor) -> Tensor:
        out = F.relu(self.bn1(F.conv2d(x, self.conv1, None, self.stride, 1)))
        out = self.bn2(F.conv2d(out, self.conv2, None, 1, 1))
        if self.projected:
            out = out + self.shortcut_bn(F.conv2d(x, self.shortcut, None, self.stride))
        else:
            out = out + x
        return F.relu(out)


def _identity_norm():
    empty = torch.zeros(0)
    return {".weight": empty, ".bias": empty, ".running_mean": empty, ".running_var": empty}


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


class FilterBank(nn.Module):
    """80-bin log filter banks of 16 kHz rows scaled to 16-bit sample values."""

    def __init__(self):
        super().__init__()
        self.register_buffer("window", torch.hamming_window(FRAME_LENGTH, periodic=False, alpha=0.54, beta=0.46))
        self.register_buffer("banks", kaldi_mel_banks().t().contiguous())
        self.epsilon = float(torch.finfo(torch.float32).eps)
        self.frame_length = FRAME_LENGTH
        self.frame_shift = FRAME_SHIFT
        self.fft_size = FFT_SIZE
        self.preemphasis = PREEMPHASIS

    def forward(self, waveform: Tensor) -> Tensor:
        """[rows, samples] to [rows, frames, 80]."""
        frames = waveform.unfold(1, self.frame_length, self.frame_shift)
        frames = frames - frames.mean(dim=2, keepdim=True)
        previous = torch.cat([frames[:, :, :1], frames[:, :, :-1]], dim=2)
        frames = (frames - self.preemphasis * previous) * self.window
        spectrum = torch.fft.rfft(F.pad(frames, (0, self.fft_size - self.frame_length)), dim=2).abs().pow(2.0)
        return torch.matmul(spectrum, self.banks).clamp_min(self.epsilon).log()


class Embedding(nn.Module):
    def __init__(self, weights: Dict[str, Tensor]):
        super().__init__()
        self.fbank = FilterBank()
        self.register_buffer("conv1", weights["conv1.weight"])
        self.bn1 = BatchNorm(weights, "bn1")
        self.blocks = nn.ModuleList([BasicBlock(weights, prefix, stride, stride != 1 or channels_in != channels)
                                     for prefix, channels_in, channels, stride in layouts.resnet_blocks()])
        self.register_buffer("seg_w", weights["seg_1.weight"])
        self.register_buffer("seg_b", weights["seg_1.bias"])

    def features(self, waveform: Tensor) -> Tensor:
        """Filter banks with their mean over time removed: [rows, frames, 80]."""
        features = self.fbank(waveform * 32768.0)
        return features - features.mean(dim=1, keepdim=True)

    def embed(self, waveform: Tensor, mask: Tensor) -> Tensor:
        x = self.features(waveform).transpose(1, 2).unsqueeze(1)
        x = F.relu(self.bn1(F.conv2d(x, self.conv1, None, 1, 1)))
        for block in self.blocks:
            x = block(x)
        x = x.reshape(x.shape[0], -1, x.shape[3])
        weights = F.interpolate(mask.unsqueeze(1), size=x.shape[2], mode="nearest").squeeze(1).unsqueeze(1)
        total = weights.sum(dim=2) + 1e-8
        mean = torch.sum(x * weights, dim=2) / total
        squares = torch.square(x - mean.unsqueeze(2))
        norm = torch.square(weights).sum(dim=2)
        std = torch.sqrt(torch.sum(squares * weights, dim=2) / (total - norm / total + 1e-8))
        return F.linear(torch.cat([mean, std], dim=1), self.seg_w, self.seg_b)

    def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:
        waveform = inputs["waveform"].float()
        mask = inputs["mask"].float()
        rows = waveform.shape[0]
        embedding = self.seg_b.unsqueeze(0).repeat(rows, 1)
        active: List[int] = []
        for row in range(rows):
            if bool((mask[row] != 0).any()):
                active.append(row)
        if len(active) > 0:
            index = torch.tensor(active, dtype=torch.long)
            embedding[index] = self.embed(waveform[index], mask[index])
        return {"embedding": embedding}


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


def scripted_models(segmentation_weights, embedding_weights):
    """Both models, scripted, by their file names without ".mlmodelc"."""
    with torch.no_grad():
        return {
            "pyannote_segmentation": torch.jit.script(Segmentation(segmentation_weights).eval()),
            "wespeaker_v2": torch.jit.script(Embedding(embedding_weights).eval()),
        }

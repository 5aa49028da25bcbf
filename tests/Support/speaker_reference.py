#!/usr/bin/python3
"""Random-weight speaker checkpoints in the published layouts, and a plain
PyTorch forward of such checkpoints: the fixtures and the reference of the
speaker model converter's tests and benchmark. Nothing here comes from a
trained model, and nothing here is shared with the converter: the models are
built the way their published descriptions build them, as ordinary modules
that load the checkpoint's state dictionary.

  speaker_reference.py make FOLDER [--seed N]
      writes FOLDER/segmentation.bin (a training checkpoint: the weights under
      "state_dict", beside hyper-parameters), FOLDER/embedding.bin (the embedding weights under "state_dict" with the
      prefix "resnet.") and FOLDER/embedding-bare.pt (the bare state
      dictionary, with a training head)
  speaker_reference.py forward SEGMENTATION EMBEDDING AUDIO MASK OUT
      AUDIO: N chunks of 160000 float32 samples; MASK: N masks of 589 float32
      frame weights. Writes OUT.segments (N x 589 x 7 float32) and
      OUT.embedding (N x 256 float32), the embedding of each chunk with its mask
  speaker_reference.py fbank MODEL AUDIO
      prints the largest difference between the filter banks of the converted
      embedding model MODEL (its model folder) and torchaudio's Kaldi-compatible
      ones for AUDIO (float32 samples, any length of at least 400), as JSON
"""

import argparse
import json
import math
import os
import sys

import numpy
import torch
import torch.nn.functional as F
import torchaudio
from torch import nn

sys.dont_write_bytecode = True  # keep the source tree free of caches
sys.path.insert(0, os.path.join(os.path.dirname(os.path.realpath(__file__)), "..", "..", "scripts"))
from modelfolder import load_model  # noqa: E402


# ---- Segmentation: SincNet, LSTM, linear layers, powerset classifier ----

class ParamSincFB(nn.Module):
    def __init__(self, n_filters=80, kernel_size=251, stride=10, sample_rate=16000, min_low_hz=50, min_band_hz=50):
        super().__init__()
        self.n_filters, self.kernel_size, self.stride, self.sample_rate = n_filters, kernel_size, stride, sample_rate
        self.min_low_hz, self.min_band_hz = min_low_hz, min_band_hz
        low_hz, high_hz = 30, sample_rate / 2 - (min_low_hz + min_band_hz)
        mel = numpy.linspace(2595 * numpy.log10(1 + low_hz / 700), 2595 * numpy.log10(1 + high_hz / 700), n_filters // 2 + 1,
                             dtype="float32")
        hz = 700 * (10 ** (mel / 2595) - 1)
        self.low_hz_ = nn.Parameter(torch.from_numpy(hz[:-1]).view(-1, 1))
        self.band_hz_ = nn.Parameter(torch.from_numpy(numpy.diff(hz)).view(-1, 1))
        n_lin = torch.linspace(0, (kernel_size / 2) - 1, steps=int((kernel_size / 2)))
        self.register_buffer("window_", 0.54 - 0.46 * torch.cos(2 * math.pi * n_lin / kernel_size))
        n = (kernel_size - 1) / 2.0
        self.register_buffer("n_", 2 * math.pi * torch.arange(-n, 0).view(1, -1) / sample_rate)

    def make_filters(self, low, high, filt_type):
        band = (high - low)[:, 0]
        ft_low = torch.matmul(low, self.n_)
        ft_high = torch.matmul(high, self.n_)
        if filt_type == "cos":
            bp_left = ((torch.sin(ft_high) - torch.sin(ft_low)) / (self.n_ / 2)) * self.window_
            bp_center = 2 * band.view(-1, 1)
            bp_right = torch.flip(bp_left, dims=[1])
        else:
            bp_left = ((torch.cos(ft_low) - torch.cos(ft_high)) / (self.n_ / 2)) * self.window_
            bp_center = torch.zeros_like(band.view(-1, 1))
            bp_right = -torch.flip(bp_left, dims=[1])
        band_pass = torch.cat([bp_left, bp_center, bp_right], dim=1)
        band_pass = band_pass / (2 * band[:, None])
        return band_pass.view(self.n_filters // 2, 1, self.kernel_size)

    def forward(self, waveforms):
        low = self.min_low_hz + torch.abs(self.low_hz_)
        high = torch.clamp(low + self.min_band_hz + torch.abs(self.band_hz_), self.min_low_hz, self.sample_rate / 2)
        filters = torch.cat([self.make_filters(low, high, "cos"), self.make_filters(low, high, "sin")], dim=0)
        return F.conv1d(waveforms, filters, stride=self.stride)


class Encoder(nn.Module):
    def __init__(self, filterbank):
        super().__init__()
        self.filterbank = filterbank

    def forward(self, waveforms):
        return self.filterbank(waveforms)


class SincNet(nn.Module):
    def __init__(self):
        super().__init__()
        self.wav_norm1d = nn.InstanceNorm1d(1, affine=True)
        self.conv1d = nn.ModuleList([Encoder(ParamSincFB()), nn.Conv1d(80, 60, 5), nn.Conv1d(60, 60, 5)])
        self.pool1d = nn.ModuleList([nn.MaxPool1d(3, stride=3) for _ in range(3)])
        self.norm1d = nn.ModuleList([nn.InstanceNorm1d(80, affine=True), nn.InstanceNorm1d(60, affine=True),
                                     nn.InstanceNorm1d(60, affine=True)])

    def forward(self, waveforms):
        outputs = self.wav_norm1d(waveforms)
        for c, (conv1d, pool1d, norm1d) in enumerate(zip(self.conv1d, self.pool1d, self.norm1d)):
            outputs = conv1d(outputs)
            if c == 0:
                outputs = torch.abs(outputs)
            outputs = F.leaky_relu(norm1d(pool1d(outputs)))
        return outputs


class PyanNet(nn.Module):
    def __init__(self):
        super().__init__()
        self.sincnet = SincNet()
        self.lstm = nn.LSTM(60, 128, num_layers=4, bidirectional=True, batch_first=True, dropout=0.5)
        self.linear = nn.ModuleList([nn.Linear(256, 128), nn.Linear(128, 128)])
        self.classifier = nn.Linear(128, 7)

    def forward(self, waveforms):
        outputs = self.sincnet(waveforms)
        outputs, _ = self.lstm(outputs.transpose(1, 2))
        for linear in self.linear:
            outputs = F.leaky_relu(linear(outputs))
        return torch.log_softmax(self.classifier(outputs), dim=-1)


# ---- Speaker embedding: Kaldi filter banks, ResNet34, weighted statistics pooling ----

class BasicBlock(nn.Module):
    def __init__(self, in_planes, planes, stride=1):
        super().__init__()
        self.conv1 = nn.Conv2d(in_planes, planes, kernel_size=3, stride=stride, padding=1, bias=False)
        self.bn1 = nn.BatchNorm2d(planes)
        self.conv2 = nn.Conv2d(planes, planes, kernel_size=3, stride=1, padding=1, bias=False)
        self.bn2 = nn.BatchNorm2d(planes)
        self.shortcut = nn.Sequential()
        if stride != 1 or in_planes != planes:
            self.shortcut = nn.Sequential(nn.Conv2d(in_planes, planes, kernel_size=1, stride=stride, bias=False),
                                          nn.BatchNorm2d(planes))

    def forward(self, x):
        out = F.relu(self.bn1(self.conv1(x)))
        out = self.bn2(self.conv2(out))
        out += self.shortcut(x)
        return F.relu(out)


class StatsPool(nn.Module):
    def _pool(self, sequences, weights):
        weights = weights.unsqueeze(dim=1)
        v1 = weights.sum(dim=2) + 1e-8
        mean = torch.sum(sequences * weights, dim=2) / v1
        dx2 = torch.square(sequences - mean.unsqueeze(2))
        v2 = torch.square(weights).sum(dim=2)
        var = torch.sum(dx2 * weights, dim=2) / (v1 - v2 / v1 + 1e-8)
        return torch.cat([mean, torch.sqrt(var)], dim=1)

    def forward(self, sequences, weights):
        weights = weights.unsqueeze(dim=1)
        if sequences.shape[-1] != weights.shape[-1]:
            weights = F.interpolate(weights, size=sequences.shape[-1], mode="nearest")
        return self._pool(sequences, weights[:, 0, :])


class ResNet(nn.Module):
    def __init__(self, num_blocks=(3, 4, 6, 3), m_channels=32, feat_dim=80, embed_dim=256):
        super().__init__()
        self.in_planes = m_channels
        self.conv1 = nn.Conv2d(1, m_channels, kernel_size=3, stride=1, padding=1, bias=False)
        self.bn1 = nn.BatchNorm2d(m_channels)
        self.layer1 = self._make_layer(m_channels, num_blocks[0], 1)
        self.layer2 = self._make_layer(m_channels * 2, num_blocks[1], 2)
        self.layer3 = self._make_layer(m_channels * 4, num_blocks[2], 2)
        self.layer4 = self._make_layer(m_channels * 8, num_blocks[3], 2)
        self.pool = StatsPool()
        self.seg_1 = nn.Linear(int(feat_dim / 8) * m_channels * 8 * 2, embed_dim)

    def _make_layer(self, planes, num_blocks, stride):
        layers = []
        for s in [stride] + [1] * (num_blocks - 1):
            layers.append(BasicBlock(self.in_planes, planes, s))
            self.in_planes = planes
        return nn.Sequential(*layers)

    def forward(self, x, weights):
        x = x.permute(0, 2, 1).unsqueeze(1)
        out = F.relu(self.bn1(self.conv1(x)))
        out = self.layer4(self.layer3(self.layer2(self.layer1(out))))
        out = out.reshape(out.shape[0], -1, out.shape[-1])
        return self.seg_1(self.pool(out, weights))


class SpeakerEmbedding(nn.Module):
    def __init__(self):
        super().__init__()
        self.resnet = ResNet()

    @staticmethod
    def fbank(waveforms):
        waveforms = waveforms * (1 << 15)
        features = torch.stack([torchaudio.compliance.kaldi.fbank(w, num_mel_bins=80, frame_length=25, frame_shift=10,
                                                                  dither=0.0, sample_frequency=16000, window_type="hamming",
                                                                  use_energy=False) for w in waveforms])
        return features - torch.mean(features, dim=1, keepdim=True)

    def forward(self, waveforms, weights):
        return self.resnet(self.fbank(waveforms), weights)


# ---- Random checkpoints ----

def randomized(module, generator):
    with torch.no_grad():
        for name, tensor in module.state_dict().items():
            if name.endswith("num_batches_tracked") or name.endswith("filterbank.n_") or name.endswith("filterbank.window_"):
                continue
            if name.endswith("running_var"):
                tensor.copy_(0.5 + torch.rand(tensor.shape, generator=generator))
            elif name.endswith("running_mean"):
                tensor.copy_(0.1 * torch.randn(tensor.shape, generator=generator))
            elif name.endswith("low_hz_") or name.endswith("band_hz_"):
                tensor.mul_(0.5 + torch.rand(tensor.shape, generator=generator))
            elif tensor.dim() >= 2:
                fan_in = tensor[0].numel()
                tensor.copy_(torch.randn(tensor.shape, generator=generator) * math.sqrt(2.0 / fan_in))
            else:
                tensor.copy_((1.0 if name.endswith("weight") else 0.0) + 0.1 * torch.randn(tensor.shape, generator=generator))
    return module


def make(folder, seed):
    os.makedirs(folder, exist_ok=True)
    generator = torch.Generator().manual_seed(seed)
    segmentation = randomized(PyanNet(), generator)
    with torch.no_grad():
        # Single speakers win most frames, so that chunks have speakers to embed.
        segmentation.classifier.bias[1:3] += 3.0
    torch.save({"state_dict": segmentation.state_dict(), "epoch": 3,
                "hyper_parameters": {"sample_rate": 16000, "num_channels": 1}},
               os.path.join(folder, "segmentation.bin"))
    embedding = randomized(SpeakerEmbedding(), generator)
    with torch.no_grad():
        # Random batch statistics let the pooled statistics grow large; this
        # brings the embeddings to the size of trained ones.
        embedding.resnet.seg_1.weight.mul_(1e-3)
    state = embedding.state_dict()
    torch.save({"state_dict": state, "hyper_parameters": {"num_mel_bins": 80}}, os.path.join(folder, "embedding.bin"))
    bare = {name[len("resnet."):]: tensor for name, tensor in state.items()}
    bare["projection.weight"] = torch.randn(100, 256, generator=generator)
    torch.save(bare, os.path.join(folder, "embedding-bare.pt"))


def load_state(path):
    content = torch.load(path, map_location="cpu", weights_only=True)
    return content["state_dict"] if "state_dict" in content else content


def forward(segmentation_path, embedding_path, audio_path, mask_path, out):
    audio = torch.from_numpy(numpy.fromfile(audio_path, dtype=numpy.float32)).view(-1, 1, 160000)
    mask = torch.from_numpy(numpy.fromfile(mask_path, dtype=numpy.float32)).view(-1, 589)
    segmentation = PyanNet()
    segmentation.load_state_dict(load_state(segmentation_path))
    embedding = SpeakerEmbedding()
    state = load_state(embedding_path)
    if not any(name.startswith("resnet.") for name in state):
        state = {"resnet." + name: tensor for name, tensor in state.items() if not name.startswith("projection.")}
    embedding.load_state_dict(state)
    with torch.no_grad():
        segments = torch.cat([segmentation.eval()(chunk.view(1, 1, -1)) for chunk in audio])
        vector = embedding.eval()(audio, mask)
    segments.numpy().astype(numpy.float32).tofile(out + ".segments")
    vector.numpy().astype(numpy.float32).tofile(out + ".embedding")


def fbank(model_path, audio_path):
    audio = torch.from_numpy(numpy.fromfile(audio_path, dtype=numpy.float32))
    model = load_model(model_path)
    with torch.no_grad():
        ours = model.fbank(audio.view(1, -1) * 32768.0)[0]
        theirs = torchaudio.compliance.kaldi.fbank(audio.view(1, -1) * 32768.0, num_mel_bins=80, frame_length=25,
                                                   frame_shift=10, dither=0.0, sample_frequency=16000,
                                                   window_type="hamming", use_energy=False)
    print(json.dumps({"frames": list(ours.shape), "reference_frames": list(theirs.shape),
                      "largest_difference": float((ours - theirs).abs().max()) if ours.shape == theirs.shape else None,
                      "largest_value": float(theirs.abs().max())}))


def main():
    parser = argparse.ArgumentParser()
    commands = parser.add_subparsers(dest="command", required=True)
    made = commands.add_parser("make")
    made.add_argument("folder")
    made.add_argument("--seed", type=int, default=7)
    forwarded = commands.add_parser("forward")
    for name in ("segmentation", "embedding", "audio", "mask", "out"):
        forwarded.add_argument(name)
    banks = commands.add_parser("fbank")
    banks.add_argument("model")
    banks.add_argument("audio")
    arguments = parser.parse_args()
    if arguments.command == "make":
        make(arguments.folder, arguments.seed)
    elif arguments.command == "forward":
        forward(arguments.segmentation, arguments.embedding, arguments.audio, arguments.mask, arguments.out)
    else:
        fbank(arguments.model, arguments.audio)


if __name__ == "__main__":
    main()

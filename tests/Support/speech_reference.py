#!/usr/bin/python3
"""Random-weight checkpoints in the published layout, small vocabularies in
the tiktoken format, and a plain PyTorch decode of such a checkpoint: the
fixtures and the reference of the speech model converter's tests and
benchmark. Nothing here comes from a trained model.

  speech_reference.py make FOLDER [--size tiny|base|width384.en|width384] [--seed N] [--confident]
      writes FOLDER/model.pt and FOLDER/vocabulary.tiktoken; "width384.en"
      and "width384" have the published tiny models' width and vocabulary
      widths (English-only and multilingual) with one layer each; a
      confident model writes whole windows of text
  speech_reference.py decode CHECKPOINT AUDIO OUT [--steps N] [--time]
      greedy decode (no timestamps) of one 30-second window of AUDIO (raw
      float32 samples at 16 kHz); writes OUT.json (tokens, and with --time
      the seconds it took) and OUT.logits (float32, one row per step)
  speech_reference.py encode VOCABULARY TEXT...
      prints the vocabulary's own byte-pair ids of each text as JSON
"""

import argparse
import base64
import json
import math
import os
import re
import sys
import time

import numpy
import torch
import torch.nn.functional as F

sys.dont_write_bytecode = True  # keep the source tree free of caches
sys.path.insert(0, os.path.join(os.path.dirname(os.path.realpath(__file__)), "..", "..", "scripts"))
from speechmodel.modules import mel_filters  # noqa: E402

CONTROL_TOKENS = 1608  # end of text, start of transcript, 99 languages, 6 more, 1501 timestamps
ENGLISH_ONLY_WIDTH = 51864

# ASCII form of the byte-level vocabulary's pre-tokenizer (the test texts are ASCII).
PIECES = re.compile(r"""'s|'t|'re|'ve|'m|'ll|'d| ?[A-Za-z]+| ?[0-9]+| ?[^\sA-Za-z0-9]+|\s+(?!\S)|\s+""")

CORPUS_WORDS = ("the meeting recording transcript model audio window token encoder decoder language people today "
                "tomorrow because speech text quick brown fox jumps over lazy dog budget review plan team project "
                "launch customer question answer number seven twelve forty").split()


def _bpe(piece, ranks):
    parts = [piece[i:i + 1] for i in range(len(piece))]
    while len(parts) > 1:
        best, at = None, -1
        for i in range(len(parts) - 1):
            rank = ranks.get(parts[i] + parts[i + 1])
            if rank is not None and (best is None or rank < best):
                best, at = rank, i
        if best is None:
            break
        parts[at:at + 2] = [parts[at] + parts[at + 1]]
    return [ranks[part] for part in parts]


def encode(text, ranks):
    ids = []
    for piece in PIECES.findall(text):
        ids += _bpe(piece.encode("utf-8"), ranks)
    return ids


def learned_vocabulary(merges, seed):
    """Byte-pair ranks learned from a generated English corpus: the 256 bytes
    in a shuffled order (so ids are not byte values), then `merges` merges."""
    generator = numpy.random.default_rng(seed)
    order = generator.permutation(256)
    ranks = {bytes([int(byte)]): rank for rank, byte in enumerate(order)}
    sentences = [" ".join(generator.choice(CORPUS_WORDS, 8)) + "." for _ in range(400)]
    words = {}
    for sentence in sentences:
        for piece in PIECES.findall(sentence):
            key = tuple(bytes([b]) for b in piece.encode())
            words[key] = words.get(key, 0) + 1
    while len(ranks) < 256 + merges:
        pairs = {}
        for word, count in words.items():
            for pair in zip(word, word[1:]):
                pairs[pair] = pairs.get(pair, 0) + count
        if not pairs:
            break
        best = max(pairs.items(), key=lambda item: (item[1], item[0]))[0]
        ranks[best[0] + best[1]] = len(ranks)
        merged = {}
        for word, count in words.items():
            out, i = [], 0
            while i < len(word):
                if i + 1 < len(word) and (word[i], word[i + 1]) == best:
                    out.append(word[i] + word[i + 1])
                    i += 2
                else:
                    out.append(word[i])
                    i += 1
            merged[tuple(out)] = merged.get(tuple(out), 0) + count
        words = merged
    return ranks


def built_vocabulary(size, seed):
    """`size` byte-pair ranks made quickly: each new token joins two earlier
    ones, kept only when merging with earlier tokens alone rebuilds it from
    exactly those two (as a learned vocabulary would)."""
    generator = numpy.random.default_rng(seed)
    tokens = [bytes([b]) for b in range(256)]
    ranks = {token: rank for rank, token in enumerate(tokens)}
    while len(tokens) < size:
        left = tokens[int(generator.integers(len(tokens)))]
        right = tokens[int(generator.integers(min(len(tokens), 2000)))]
        joined = left + right
        if joined in ranks or len(joined) > 12:
            continue
        rank = len(tokens)
        parts = [joined[i:i + 1] for i in range(len(joined))]
        while len(parts) > 1:
            best, at = None, -1
            for i in range(len(parts) - 1):
                found = ranks.get(parts[i] + parts[i + 1])
                if found is not None and (best is None or found < best):
                    best, at = found, i
            if best is None:
                break
            parts[at:at + 2] = [parts[at] + parts[at + 1]]
        if parts != [left, right]:
            continue
        ranks[joined] = rank
        tokens.append(joined)
    return ranks


def write_vocabulary(path, ranks):
    with open(path, "w") as stream:
        for token, rank in sorted(ranks.items(), key=lambda item: item[1]):
            stream.write(base64.b64encode(token).decode() + " " + str(rank) + "\n")


def read_vocabulary(path):
    ranks = {}
    with open(path, "rb") as stream:
        for line in stream:
            if line.strip():
                token, rank = line.split()
                ranks[base64.b64decode(token)] = int(rank)
    return ranks


def sinusoids(length, channels):
    increment = math.log(10000) / (channels // 2 - 1)
    inverse = torch.exp(-increment * torch.arange(channels // 2))
    scaled = torch.arange(length)[:, None] * inverse[None, :]
    return torch.cat([torch.sin(scaled), torch.cos(scaled)], dim=1)


def random_checkpoint(dims, text_tokens, seed, confident=False):
    """Weights in the published layout, stored in half precision like the
    published files. Small output embeddings keep the logits well inside
    the range where half precision is finer than 1e-4. A confident model's
    are 250 times as large: its first token passes the decoder's log-prob
    threshold, so that it writes whole windows of text, as a trained
    model's decoding does, rather than giving up at the first step."""
    generator = torch.Generator().manual_seed(seed)

    def normal(*shape, std):
        return (torch.randn(*shape, generator=generator) * std).half()

    state = {}

    def block(prefix, n, cross):
        for attention in ("attn", "cross_attn") if cross else ("attn",):
            for part in ("query", "key", "value", "out"):
                state[f"{prefix}.{attention}.{part}.weight"] = normal(n, n, std=n ** -0.5)
                if part != "key":
                    state[f"{prefix}.{attention}.{part}.bias"] = normal(n, std=0.02)
            state[f"{prefix}.{attention}_ln.weight"] = (1 + normal(n, std=0.1).float()).half()
            state[f"{prefix}.{attention}_ln.bias"] = normal(n, std=0.02)
        state[f"{prefix}.mlp.0.weight"] = normal(4 * n, n, std=n ** -0.5)
        state[f"{prefix}.mlp.0.bias"] = normal(4 * n, std=0.02)
        state[f"{prefix}.mlp.2.weight"] = normal(n, 4 * n, std=(4 * n) ** -0.5)
        state[f"{prefix}.mlp.2.bias"] = normal(n, std=0.02)
        state[f"{prefix}.mlp_ln.weight"] = (1 + normal(n, std=0.1).float()).half()
        state[f"{prefix}.mlp_ln.bias"] = normal(n, std=0.02)

    a, t = dims["n_audio_state"], dims["n_text_state"]
    state["encoder.conv1.weight"] = normal(a, dims["n_mels"], 3, std=(3 * dims["n_mels"]) ** -0.5)
    state["encoder.conv1.bias"] = normal(a, std=0.02)
    state["encoder.conv2.weight"] = normal(a, a, 3, std=(3 * a) ** -0.5)
    state["encoder.conv2.bias"] = normal(a, std=0.02)
    state["encoder.positional_embedding"] = sinusoids(dims["n_audio_ctx"], a).half()
    for i in range(dims["n_audio_layer"]):
        block(f"encoder.blocks.{i}", a, cross=False)
    state["encoder.ln_post.weight"] = (1 + normal(a, std=0.1).float()).half()
    state["encoder.ln_post.bias"] = normal(a, std=0.02)
    # Control tokens get small embeddings, so that greedy decoding picks text
    # and the window is not cut at timestamps or ended early.
    embedding = normal(dims["n_vocab"], t, std=0.02).float()
    embedding[text_tokens:] *= 0.1
    if confident:
        embedding *= 50
    state["decoder.token_embedding.weight"] = embedding.half()
    state["decoder.positional_embedding"] = normal(dims["n_text_ctx"], t, std=0.02)
    for i in range(dims["n_text_layer"]):
        block(f"decoder.blocks.{i}", t, cross=True)
    state["decoder.ln.weight"] = ((0.2 + normal(t, std=0.02).float()) * (5 if confident else 1)).half()
    state["decoder.ln.bias"] = normal(t, std=0.02)
    return {"dims": dims, "model_state_dict": state}


def make(folder, size, seed, confident=False):
    os.makedirs(folder, exist_ok=True)
    if size == "tiny":
        ranks = learned_vocabulary(300, seed)
        dims = dict(n_mels=80, n_audio_ctx=1500, n_audio_state=64, n_audio_head=4, n_audio_layer=2,
                    n_vocab=len(ranks) + CONTROL_TOKENS, n_text_ctx=448, n_text_state=64, n_text_head=4, n_text_layer=2)
    elif size.startswith("width384"):
        n_vocab = ENGLISH_ONLY_WIDTH if size.endswith(".en") else ENGLISH_ONLY_WIDTH + 1
        ranks = built_vocabulary(n_vocab - CONTROL_TOKENS, seed)
        dims = dict(n_mels=80, n_audio_ctx=1500, n_audio_state=384, n_audio_head=6, n_audio_layer=1,
                    n_vocab=n_vocab, n_text_ctx=448, n_text_state=384, n_text_head=6, n_text_layer=1)
    else:
        ranks = built_vocabulary(ENGLISH_ONLY_WIDTH - CONTROL_TOKENS, seed)
        dims = dict(n_mels=80, n_audio_ctx=1500, n_audio_state=512, n_audio_head=8, n_audio_layer=6,
                    n_vocab=ENGLISH_ONLY_WIDTH, n_text_ctx=448, n_text_state=512, n_text_head=8, n_text_layer=6)
    write_vocabulary(os.path.join(folder, "vocabulary.tiktoken"), ranks)
    torch.save(random_checkpoint(dims, len(ranks), seed, confident), os.path.join(folder, "model.pt"))


class Reference:
    """The published architecture, written plainly: log-mel, encoder, and a
    decoder that keeps its own single-precision key/value cache."""

    def __init__(self, path):
        content = torch.load(path, map_location="cpu", weights_only=True)
        self.dims = content["dims"]
        self.w = {name: tensor.float() for name, tensor in content["model_state_dict"].items()}
        self.filters = mel_filters(self.dims["n_mels"]).double().numpy()

    def log_mel(self, audio):
        audio = numpy.asarray(audio, dtype=numpy.float64)
        padded = numpy.pad(audio, 200, mode="reflect")
        frames = 1 + (len(padded) - 400) // 160
        window = 0.5 - 0.5 * numpy.cos(2 * numpy.pi * numpy.arange(400) / 400)
        index = numpy.arange(400)[None, :] + 160 * numpy.arange(frames)[:, None]
        power = numpy.abs(numpy.fft.rfft(padded[index] * window, axis=1)) ** 2
        mel = self.filters @ power[:-1].T
        log = numpy.log10(numpy.maximum(mel, 1e-10))
        log = numpy.maximum(log, log.max() - 8.0)
        return torch.from_numpy((log + 4.0) / 4.0).float()

    def _linear(self, x, name, bias=True):
        return F.linear(x, self.w[name + ".weight"], self.w.get(name + ".bias") if bias else None)

    def _ln(self, x, name):
        return F.layer_norm(x, x.shape[-1:], self.w[name + ".weight"], self.w[name + ".bias"])

    @staticmethod
    def _attend(q, k, v, heads, mask=None):
        n, d = q.shape[0], q.shape[1]
        scale = (d // heads) ** -0.25
        q = q.view(n, heads, -1).transpose(0, 1) * scale
        k = k.view(k.shape[0], heads, -1).permute(1, 2, 0) * scale
        v = v.view(v.shape[0], heads, -1).transpose(0, 1)
        scores = q @ k
        if mask is not None:
            scores = scores + mask
        return (torch.softmax(scores, -1) @ v).transpose(0, 1).reshape(n, d)

    def encode(self, mel):
        x = F.gelu(F.conv1d(mel[None], self.w["encoder.conv1.weight"], self.w["encoder.conv1.bias"], padding=1))
        x = F.gelu(F.conv1d(x, self.w["encoder.conv2.weight"], self.w["encoder.conv2.bias"], stride=2, padding=1))
        x = x[0].t() + self.w["encoder.positional_embedding"]
        heads = self.dims["n_audio_head"]
        for i in range(self.dims["n_audio_layer"]):
            p = f"encoder.blocks.{i}"
            h = self._ln(x, p + ".attn_ln")
            x = x + self._linear(self._attend(self._linear(h, p + ".attn.query"), self._linear(h, p + ".attn.key", False),
                                              self._linear(h, p + ".attn.value"), heads), p + ".attn.out")
            x = x + self._linear(F.gelu(self._linear(self._ln(x, p + ".mlp_ln"), p + ".mlp.0")), p + ".mlp.2")
        return self._ln(x, "encoder.ln_post")

    def decode(self, audio_features, prompt, steps):
        """Greedy decoding as the engine's loop runs it: the prompt forced,
        then the most likely token until end of text or 223 tokens. Returns
        the tokens (closed with end of text) and the logits of every step."""
        heads, layers = self.dims["n_text_head"], self.dims["n_text_layer"]
        cross = []
        for i in range(layers):
            p = f"decoder.blocks.{i}.cross_attn"
            cross.append((self._linear(audio_features, p + ".key", False), self._linear(audio_features, p + ".value")))
        keys = [torch.zeros(0, self.dims["n_text_state"]) for _ in range(layers)]
        values = [torch.zeros(0, self.dims["n_text_state"]) for _ in range(layers)]
        end = self.dims["n_vocab"] - CONTROL_TOKENS - (1 if self.dims["n_vocab"] - CONTROL_TOKENS > 50257 else 0)
        tokens = list(prompt)
        logits_per_step = []
        token = prompt[0]
        for index in range(min(steps, 223)):
            if index < len(prompt):
                token = prompt[index]
            x = (self.w["decoder.token_embedding.weight"][token] + self.w["decoder.positional_embedding"][index])[None]
            for i in range(layers):
                p = f"decoder.blocks.{i}"
                h = self._ln(x, p + ".attn_ln")
                keys[i] = torch.cat([keys[i], self._linear(h, p + ".attn.key", False)])
                values[i] = torch.cat([values[i], self._linear(h, p + ".attn.value")])
                x = x + self._linear(self._attend(self._linear(h, p + ".attn.query"), keys[i], values[i], heads), p + ".attn.out")
                h = self._ln(x, p + ".cross_attn_ln")
                x = x + self._linear(self._attend(self._linear(h, p + ".cross_attn.query"), *cross[i], heads), p + ".cross_attn.out")
                x = x + self._linear(F.gelu(self._linear(self._ln(x, p + ".mlp_ln"), p + ".mlp.0")), p + ".mlp.2")
            logits = (self._ln(x, "decoder.ln") @ self.w["decoder.token_embedding.weight"].t())[0]
            logits_per_step.append(logits)
            if index < len(prompt) - 1:
                continue
            token = int(torch.argmax(logits))
            if token == end or len(tokens) >= 223:
                break
            tokens.append(token)
        return tokens + [end], torch.stack(logits_per_step)

    def prompt(self):
        """Start of transcript, English and transcribe for a multilingual
        model, and no timestamps."""
        base = self.dims["n_vocab"] - CONTROL_TOKENS
        languages = 99
        if self.dims["n_vocab"] == 51866:
            base, languages = base - 1, 100
        sot = base + 1
        if self.dims["n_vocab"] == ENGLISH_ONLY_WIDTH:
            return [sot, base + 2 + languages + 5]
        return [sot, base + 2, base + 2 + languages + 1, base + 2 + languages + 5]


def decode(checkpoint, audio_path, out, steps, timed):
    torch.set_num_threads(int(os.environ.get("SPEECH_REFERENCE_THREADS", "1")))
    reference = Reference(checkpoint)
    audio = numpy.fromfile(audio_path, dtype=numpy.float32)[:480000]
    audio = numpy.pad(audio, (0, 480000 - len(audio)))
    with torch.no_grad():
        if timed:  # one untimed run first, as the engine's models are warm when timed
            reference.decode(reference.encode(reference.log_mel(audio)), reference.prompt(), steps)
        start = time.perf_counter()
        tokens, logits = reference.decode(reference.encode(reference.log_mel(audio)), reference.prompt(), steps)
        seconds = time.perf_counter() - start
    logits.numpy().astype(numpy.float32).tofile(out + ".logits")
    result = {"tokens": tokens, "prompt": reference.prompt(), "steps": int(logits.shape[0]), "vocabulary": int(logits.shape[1])}
    if timed:
        result["seconds"] = seconds
    with open(out + ".json", "w") as stream:
        json.dump(result, stream)


def main():
    parser = argparse.ArgumentParser()
    commands = parser.add_subparsers(dest="command", required=True)
    m = commands.add_parser("make")
    m.add_argument("folder")
    m.add_argument("--size", choices=("tiny", "base", "width384.en", "width384"), default="tiny")
    m.add_argument("--seed", type=int, default=7)
    m.add_argument("--confident", action="store_true", help="output embeddings large enough to write whole windows")
    d = commands.add_parser("decode")
    d.add_argument("checkpoint")
    d.add_argument("audio")
    d.add_argument("out")
    d.add_argument("--steps", type=int, default=224)
    d.add_argument("--time", action="store_true")
    e = commands.add_parser("encode")
    e.add_argument("vocabulary")
    e.add_argument("texts", nargs="+")
    arguments = parser.parse_args()
    if arguments.command == "make":
        make(arguments.folder, arguments.size, arguments.seed, arguments.confident)
    elif arguments.command == "decode":
        decode(arguments.checkpoint, arguments.audio, arguments.out, arguments.steps, arguments.time)
    else:
        ranks = read_vocabulary(arguments.vocabulary)
        print(json.dumps([encode(text, ranks) for text in arguments.texts]))


if __name__ == "__main__":
    main()

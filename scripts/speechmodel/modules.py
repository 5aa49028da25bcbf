"""The engine's three models as scripted modules over a checkpoint's weights.

Each takes and returns a dictionary of named arrays:
- "MelSpectrogram": "audio" (480,000 samples at 16 kHz) to
  "melspectrogram_features" [1, mels, 1, 3000], the log-mel spectrogram
  (400-sample Hann windows every 160 samples, Slaney-scale mel filters,
  log10 floored 8 below the peak, scaled to (x + 4) / 4);
- "AudioEncoder": the spectrogram through the convolutional stem (two
  convolutions of width 3, the second with stride 2, each followed by GELU),
  the stored sinusoidal positions and the pre-norm attention blocks, to
  "encoder_output_embeds" [1, width, 2 * layers, 1500]: not the encoder's
  states themselves but the keys (layer by layer along the third dimension)
  and then the values that every decoder layer's cross-attention projects from
  them. They are the same for every token of a window, so they are made once
  per window, not once per token. The second dimension stays the model's
  width, which is what the engine reads to tell the model's size;
- "TextDecoder": one token at a time. "input_ids" is the token and
  "cache_length" its position p; "key_cache" and "value_cache"
  [1, layers * width, 1, 224] hold the self-attention keys and values of the
  positions before p (layer by layer along the second dimension), and
  "decoder_key_padding_mask" adds 0 to the positions that hold one. Out come
  "logits" [1, 1, vocabulary] and this token's own keys and values as
  "key_cache_updates" and "value_cache_updates" [1, layers * width, 1, 1],
  which the engine writes into its caches at position p;
- "TextDecoderContextPrefill": the cache entries of the forced prompt before
  its last token ("task" 0 for transcribe or 1 for translate, and the
  "language" token id) as "key_cache_prefill" and "value_cache_prefill"
  [1, layers * width, 1, P]. The engine writes them at positions 0 to P - 1
  and starts decoding at P with the prompt's last token, so the first
  prediction it tests is the first token after the prompt. The entries are
  the decoder's own for that prompt over a silent window: deeper layers see
  the audio through cross-attention, so entries made once for every window
  are taken from the window that holds nothing.
"""

import math
from typing import Dict, List, Tuple

import numpy
import torch
import torch.nn.functional as F
from torch import Tensor, nn

SAMPLE_RATE = 16000
N_FFT = 400
HOP = 160
WINDOW_SAMPLES = 30 * SAMPLE_RATE
MEL_FRAMES = WINDOW_SAMPLES // HOP
TOKEN_CONTEXT = 224
ENGLISH_ONLY_VOCABULARY = 51864


def _hz_to_mel(hz):
    hz = numpy.asanyarray(hz, dtype=numpy.float64)
    f_sp = 200.0 / 3
    mels = hz / f_sp
    min_log_hz = 1000.0
    min_log_mel = min_log_hz / f_sp
    logstep = math.log(6.4) / 27.0
    return numpy.where(hz >= min_log_hz, min_log_mel + numpy.log(numpy.maximum(hz, 1e-10) / min_log_hz) / logstep, mels)


def _mel_to_hz(mels):
    mels = numpy.asanyarray(mels, dtype=numpy.float64)
    f_sp = 200.0 / 3
    min_log_hz = 1000.0
    min_log_mel = min_log_hz / f_sp
    logstep = math.log(6.4) / 27.0
    return numpy.where(mels >= min_log_mel, min_log_hz * numpy.exp(logstep * (mels - min_log_mel)), f_sp * mels)


def mel_filters(n_mels):
    """[n_mels, 201] triangular filters on the Slaney mel scale from 0 Hz to
    8 kHz, each scaled to unit area (2 / its width in Hz)."""
    fft_freqs = numpy.linspace(0, SAMPLE_RATE / 2, 1 + N_FFT // 2)
    mel_freqs = _mel_to_hz(numpy.linspace(_hz_to_mel(0.0), _hz_to_mel(SAMPLE_RATE / 2), n_mels + 2))
    widths = numpy.diff(mel_freqs)
    ramps = numpy.subtract.outer(mel_freqs, fft_freqs)
    weights = numpy.zeros((n_mels, len(fft_freqs)))
    for i in range(n_mels):
        lower = -ramps[i] / widths[i]
        upper = ramps[i + 2] / widths[i + 1]
        weights[i] = numpy.maximum(0, numpy.minimum(lower, upper))
    weights *= (2.0 / (mel_freqs[2:n_mels + 2] - mel_freqs[:n_mels]))[:, None]
    return torch.from_numpy(weights.astype(numpy.float32))


class MelSpectrogram(nn.Module):
    def __init__(self, n_mels: int):
        super().__init__()
        self.n_mels = n_mels
        self.register_buffer("filters", mel_filters(n_mels))
        self.register_buffer("window", torch.hann_window(N_FFT))

    def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:
        audio = inputs["audio"].float().reshape(-1)
        spectrum = torch.stft(audio, 400, 160, window=self.window, center=True, pad_mode="reflect", return_complex=True)
        power = spectrum[:, :-1].abs() ** 2
        log = torch.clamp(torch.matmul(self.filters, power), min=1e-10).log10()
        log = torch.maximum(log, log.max() - 8.0)
        log = (log + 4.0) / 4.0
        return {"melspectrogram_features": log.reshape(1, self.n_mels, 1, -1)}


class EncoderBlock(nn.Module):
    def __init__(self, weights: Dict[str, Tensor], prefix: str, heads: int):
        super().__init__()
        self.heads = heads
        width = weights[prefix + ".attn.query.weight"].shape[0]
        self.width = width
        self.scale = (width // heads) ** -0.5
        self.attn_ln_w = nn.Parameter(weights[prefix + ".attn_ln.weight"])
        self.attn_ln_b = nn.Parameter(weights[prefix + ".attn_ln.bias"])
        self.qkv_w = nn.Parameter(torch.cat([weights[prefix + ".attn.query.weight"], weights[prefix + ".attn.key.weight"],
                                             weights[prefix + ".attn.value.weight"]]))
        self.qkv_b = nn.Parameter(torch.cat([weights[prefix + ".attn.query.bias"], torch.zeros(width),
                                             weights[prefix + ".attn.value.bias"]]))
        self.out_w = nn.Parameter(weights[prefix + ".attn.out.weight"])
        self.out_b = nn.Parameter(weights[prefix + ".attn.out.bias"])
        self.mlp_ln_w = nn.Parameter(weights[prefix + ".mlp_ln.weight"])
        self.mlp_ln_b = nn.Parameter(weights[prefix + ".mlp_ln.bias"])
        self.fc1_w = nn.Parameter(weights[prefix + ".mlp.0.weight"])
        self.fc1_b = nn.Parameter(weights[prefix + ".mlp.0.bias"])
        self.fc2_w = nn.Parameter(weights[prefix + ".mlp.2.weight"])
        self.fc2_b = nn.Parameter(weights[prefix + ".mlp.2.bias"])

    def forward(self, x: Tensor) -> Tensor:
        frames = x.shape[0]
        head = self.width // self.heads
        h = F.layer_norm(x, [self.width], self.attn_ln_w, self.attn_ln_b, 1e-5)
        qkv = torch.addmm(self.qkv_b, h, self.qkv_w.t()).chunk(3, 1)
        q = (qkv[0] * self.scale).reshape(frames, self.heads, head).transpose(0, 1)
        k = qkv[1].reshape(frames, self.heads, head).permute(1, 2, 0)
        v = qkv[2].reshape(frames, self.heads, head).transpose(0, 1)
        a = torch.softmax(torch.matmul(q, k), -1)
        o = torch.matmul(a, v).transpose(0, 1).reshape(frames, self.width)
        x = x + torch.addmm(self.out_b, o, self.out_w.t())
        h = F.layer_norm(x, [self.width], self.mlp_ln_w, self.mlp_ln_b, 1e-5)
        h = F.gelu(torch.addmm(self.fc1_b, h, self.fc1_w.t()))
        return x + torch.addmm(self.fc2_b, h, self.fc2_w.t())


class AudioEncoder(nn.Module):
    def __init__(self, weights: Dict[str, Tensor], dims: Dict[str, int]):
        super().__init__()
        self.n_mels = dims["n_mels"]
        self.width = dims["n_audio_state"]
        self.conv1_w = nn.Parameter(weights["encoder.conv1.weight"])
        self.conv1_b = nn.Parameter(weights["encoder.conv1.bias"])
        self.conv2_w = nn.Parameter(weights["encoder.conv2.weight"])
        self.conv2_b = nn.Parameter(weights["encoder.conv2.bias"])
        self.register_buffer("positions", weights["encoder.positional_embedding"])
        self.blocks = nn.ModuleList([EncoderBlock(weights, f"encoder.blocks.{i}", dims["n_audio_head"])
                                     for i in range(dims["n_audio_layer"])])
        self.ln_w = nn.Parameter(weights["encoder.ln_post.weight"])
        self.ln_b = nn.Parameter(weights["encoder.ln_post.bias"])
        # Every decoder layer's cross-attention keys, then its values, as one projection.
        layers = range(dims["n_text_layer"])
        keys = [weights[f"decoder.blocks.{i}.cross_attn.key.weight"] for i in layers]
        values = [weights[f"decoder.blocks.{i}.cross_attn.value.weight"] for i in layers]
        key_bias = [torch.zeros(self.width) for _ in layers]
        value_bias = [weights[f"decoder.blocks.{i}.cross_attn.value.bias"] for i in layers]
        self.cross_w = nn.Parameter(torch.cat(keys + values))
        self.cross_b = nn.Parameter(torch.cat(key_bias + value_bias))

    def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:
        mel = inputs["melspectrogram_features"].float().reshape(1, self.n_mels, -1)
        x = F.gelu(F.conv1d(mel, self.conv1_w, self.conv1_b, padding=1))
        x = F.gelu(F.conv1d(x, self.conv2_w, self.conv2_b, stride=2, padding=1))
        x = x[0].t() + self.positions
        for block in self.blocks:
            x = block(x)
        x = F.layer_norm(x, [self.width], self.ln_w, self.ln_b, 1e-5)
        # Stored as one [width, frames] block per layer's keys or values, so
        # that the decoder reads each block as it lies, and declared as
        # [1, width, 2 * layers, frames] over that storage.
        cross = torch.addmm(self.cross_b, x, self.cross_w.t()).t().contiguous()
        return {"encoder_output_embeds": cross.reshape(-1, self.width, cross.shape[1]).permute(1, 0, 2).unsqueeze(0)}


class DecoderBlock(nn.Module):
    def __init__(self, weights: Dict[str, Tensor], prefix: str, heads: int):
        super().__init__()
        self.heads = heads
        width = weights[prefix + ".attn.query.weight"].shape[0]
        self.width = width
        self.scale = (width // heads) ** -0.5
        self.attn_ln_w = nn.Parameter(weights[prefix + ".attn_ln.weight"])
        self.attn_ln_b = nn.Parameter(weights[prefix + ".attn_ln.bias"])
        self.qkv_w = nn.Parameter(torch.cat([weights[prefix + ".attn.query.weight"], weights[prefix + ".attn.key.weight"],
                                             weights[prefix + ".attn.value.weight"]]))
        self.qkv_b = nn.Parameter(torch.cat([weights[prefix + ".attn.query.bias"], torch.zeros(width),
                                             weights[prefix + ".attn.value.bias"]]))
        self.out_w = nn.Parameter(weights[prefix + ".attn.out.weight"])
        self.out_b = nn.Parameter(weights[prefix + ".attn.out.bias"])
        self.cross_ln_w = nn.Parameter(weights[prefix + ".cross_attn_ln.weight"])
        self.cross_ln_b = nn.Parameter(weights[prefix + ".cross_attn_ln.bias"])
        self.cross_q_w = nn.Parameter(weights[prefix + ".cross_attn.query.weight"])
        self.cross_q_b = nn.Parameter(weights[prefix + ".cross_attn.query.bias"])
        self.cross_out_w = nn.Parameter(weights[prefix + ".cross_attn.out.weight"])
        self.cross_out_b = nn.Parameter(weights[prefix + ".cross_attn.out.bias"])
        self.mlp_ln_w = nn.Parameter(weights[prefix + ".mlp_ln.weight"])
        self.mlp_ln_b = nn.Parameter(weights[prefix + ".mlp_ln.bias"])
        self.fc1_w = nn.Parameter(weights[prefix + ".mlp.0.weight"])
        self.fc1_b = nn.Parameter(weights[prefix + ".mlp.0.bias"])
        self.fc2_w = nn.Parameter(weights[prefix + ".mlp.2.weight"])
        self.fc2_b = nn.Parameter(weights[prefix + ".mlp.2.bias"])

    def forward(self, x: Tensor, keys: Tensor, values: Tensor, mask: Tensor, cross_keys: Tensor,
                cross_values: Tensor) -> Tuple[Tensor, Tensor, Tensor]:
        head = self.width // self.heads
        cached = keys.shape[1]
        # Self-attention over the cached positions and this token's own entry,
        # without copying the caches.
        h = F.layer_norm(x, [self.width], self.attn_ln_w, self.attn_ln_b, 1e-5)
        qkv = torch.addmm(self.qkv_b, h, self.qkv_w.t()).chunk(3, 1)
        q = (qkv[0] * self.scale).reshape(self.heads, 1, head)
        own_key = qkv[1].reshape(self.heads, 1, head)
        own_value = qkv[2].reshape(self.heads, head)
        scores = torch.cat([torch.bmm(q, keys.reshape(self.heads, head, cached)) + mask,
                            (q * own_key).sum(-1, keepdim=True)], -1)
        a = torch.softmax(scores, -1)
        o = torch.bmm(values.reshape(self.heads, head, cached), a[:, :, :cached].transpose(1, 2)).reshape(self.heads, head)
        o = o + own_value * a[:, 0, cached:]
        x = x + torch.addmm(self.out_b, o.reshape(1, self.width), self.out_w.t())
        # Cross-attention over the window's projected keys and values.
        frames = cross_keys.shape[1]
        h = F.layer_norm(x, [self.width], self.cross_ln_w, self.cross_ln_b, 1e-5)
        q = (torch.addmm(self.cross_q_b, h, self.cross_q_w.t()) * self.scale).reshape(self.heads, 1, head)
        a = torch.softmax(torch.bmm(q, cross_keys.reshape(self.heads, head, frames)), -1)
        o = torch.bmm(cross_values.reshape(self.heads, head, frames), a.transpose(1, 2))
        x = x + torch.addmm(self.cross_out_b, o.reshape(1, self.width), self.cross_out_w.t())
        h = F.layer_norm(x, [self.width], self.mlp_ln_w, self.mlp_ln_b, 1e-5)
        h = F.gelu(torch.addmm(self.fc1_b, h, self.fc1_w.t()))
        x = x + torch.addmm(self.fc2_b, h, self.fc2_w.t())
        return x, qkv[1], qkv[2]


class TextDecoder(nn.Module):
    def __init__(self, weights: Dict[str, Tensor], dims: Dict[str, int]):
        super().__init__()
        self.width = dims["n_text_state"]
        self.layers = dims["n_text_layer"]
        self.embedding = nn.Parameter(weights["decoder.token_embedding.weight"])
        self.register_buffer("positions", weights["decoder.positional_embedding"][:TOKEN_CONTEXT].clone())
        self.blocks = nn.ModuleList([DecoderBlock(weights, f"decoder.blocks.{i}", dims["n_text_head"])
                                     for i in range(dims["n_text_layer"])])
        self.ln_w = nn.Parameter(weights["decoder.ln.weight"])
        self.ln_b = nn.Parameter(weights["decoder.ln.bias"])

    def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:
        token = int(inputs["input_ids"].reshape(-1)[0])
        position = int(inputs["cache_length"].reshape(-1)[0])
        keys = inputs["key_cache"][0, :, 0, :position].float()
        values = inputs["value_cache"][0, :, 0, :position].float()
        mask = inputs["decoder_key_padding_mask"].reshape(-1)[:position].float()
        cross = inputs["encoder_output_embeds"].float()[0]
        x = (self.embedding[token] + self.positions[position]).reshape(1, self.width)
        new_keys: List[Tensor] = []
        new_values: List[Tensor] = []
        w = self.width
        for i, block in enumerate(self.blocks):
            x, k, v = block(x, keys[i * w:(i + 1) * w], values[i * w:(i + 1) * w], mask,
                            cross[:, i], cross[:, self.layers + i])
            new_keys.append(k)
            new_values.append(v)
        x = F.layer_norm(x, [self.width], self.ln_w, self.ln_b, 1e-5)
        logits = torch.matmul(x, self.embedding.t())
        return {"logits": logits.reshape(1, 1, -1).half(),
                "key_cache_updates": torch.cat(new_keys, 1).reshape(1, -1, 1, 1).half(),
                "value_cache_updates": torch.cat(new_values, 1).reshape(1, -1, 1, 1).half()}


class ContextPrefill(nn.Module):
    """A lookup of the prefilled entries by task and language; a language
    outside the table gets the first one's (English)."""

    def __init__(self, keys: Tensor, values: Tensor, first_language: int):
        super().__init__()
        self.register_buffer("keys", keys)
        self.register_buffer("values", values)
        self.first_language = first_language

    def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:
        tasks, languages, rows, positions = self.keys.shape[0], self.keys.shape[1], self.keys.shape[2], self.keys.shape[3]
        task = min(max(int(inputs["task"].reshape(-1)[0]), 0), tasks - 1)
        language = int(inputs["language"].reshape(-1)[0]) - self.first_language
        if language < 0 or language >= languages:
            language = 0
        return {"key_cache_prefill": self.keys[task, language].reshape(1, rows, 1, positions),
                "value_cache_prefill": self.values[task, language].reshape(1, rows, 1, positions)}


def prefill_length(dims):
    """Positions the prefill covers: the start of transcript for a model the
    engine reads as English-only (vocabulary 51864 wide), which it prompts
    with that and a timestamp; the start of transcript, language and task for
    any other, which it prompts with those and a timestamp."""
    return 1 if dims["n_vocab"] == ENGLISH_ONLY_VOCABULARY else 3


def context_prefill(models, dims, tokens):
    """The prefill model over the scripted decoder: `tokens` holds the ids of
    "start", "translate", "transcribe" and "languages" (a list)."""
    decoder = models["TextDecoder"]
    with torch.no_grad():
        mel = models["MelSpectrogram"]({"audio": torch.zeros(WINDOW_SAMPLES)})["melspectrogram_features"]
        cross = models["AudioEncoder"]({"melspectrogram_features": mel})["encoder_output_embeds"]
        rows = dims["n_text_layer"] * dims["n_text_state"]

        def step(cache, token):
            """The cache (keys, values, filled positions) after one more token."""
            keys, values, filled = cache
            mask = torch.zeros(1, TOKEN_CONTEXT, dtype=torch.float16)
            out = decoder({"input_ids": torch.tensor([token], dtype=torch.int32),
                           "cache_length": torch.tensor([filled], dtype=torch.int32),
                           "key_cache": keys, "value_cache": values,
                           "kv_cache_update_mask": torch.zeros(1, TOKEN_CONTEXT, dtype=torch.int32),
                           "encoder_output_embeds": cross, "decoder_key_padding_mask": mask})
            keys, values = keys.clone(), values.clone()
            keys[0, :, 0, filled] = out["key_cache_updates"][0, :, 0, 0]
            values[0, :, 0, filled] = out["value_cache_updates"][0, :, 0, 0]
            return keys, values, filled + 1

        # Single-token steps are too small to share among threads; on a busy
        # machine the hand-offs would cost more than the work.
        threads = torch.get_num_threads()
        torch.set_num_threads(1)
        try:
            return _prefill_table(step, rows, dims, tokens)
        finally:
            torch.set_num_threads(threads)


def _prefill_table(step, rows, dims, tokens):
    """The scripted prefill lookup, from the entries `step` makes token by token."""
    with torch.no_grad():
        empty = torch.zeros(1, rows, 1, TOKEN_CONTEXT, dtype=torch.float16)
        start = step((empty, empty.clone(), 0), tokens["start"])
        positions = prefill_length(dims)
        if positions == 1:
            keys = start[0][0, :, 0, :1].reshape(1, 1, rows, 1)
            values = start[1][0, :, 0, :1].reshape(1, 1, rows, 1)
            return torch.jit.script(ContextPrefill(keys.contiguous(), values.contiguous(), tokens["languages"][0]).eval())
        languages = tokens["languages"]
        keys = torch.zeros(2, len(languages), rows, positions, dtype=torch.float16)
        values = torch.zeros_like(keys)
        for index, language in enumerate(languages):
            spoken = step(start, language)
            for task, task_token in enumerate((tokens["transcribe"], tokens["translate"])):
                done = step(spoken, task_token)
                keys[task, index] = done[0][0, :, 0, :positions]
                values[task, index] = done[1][0, :, 0, :positions]
        return torch.jit.script(ContextPrefill(keys, values, languages[0]).eval())


def _feature(name, data_type, shape):
    return {"name": name, "dataType": data_type, "shape": list(shape)}


def descriptions(dims):
    """What each model takes and gives, as the engine's model layer reads it."""
    mels, width, layers = dims["n_mels"], dims["n_text_state"], dims["n_text_layer"]
    cache = layers * width
    frames = dims["n_audio_ctx"]
    encoder_output = [1, width, 2 * layers, frames]
    return {
        "MelSpectrogram": {
            "inputs": [_feature("audio", "float32", [WINDOW_SAMPLES])],
            "outputs": [_feature("melspectrogram_features", "float32", [1, mels, 1, MEL_FRAMES])]},
        "AudioEncoder": {
            "inputs": [_feature("melspectrogram_features", "float32", [1, mels, 1, MEL_FRAMES])],
            "outputs": [_feature("encoder_output_embeds", "float32", encoder_output)]},
        "TextDecoder": {
            "inputs": [_feature("input_ids", "int32", [1]), _feature("cache_length", "int32", [1]),
                       _feature("key_cache", "float16", [1, cache, 1, TOKEN_CONTEXT]),
                       _feature("value_cache", "float16", [1, cache, 1, TOKEN_CONTEXT]),
                       _feature("kv_cache_update_mask", "int32", [1, TOKEN_CONTEXT]),
                       _feature("encoder_output_embeds", "float32", encoder_output),
                       _feature("decoder_key_padding_mask", "float16", [1, TOKEN_CONTEXT])],
            "outputs": [_feature("logits", "float16", [1, 1, dims["n_vocab"]]),
                        _feature("key_cache_updates", "float16", [1, cache, 1, 1]),
                        _feature("value_cache_updates", "float16", [1, cache, 1, 1])]},
        "TextDecoderContextPrefill": {
            "inputs": [_feature("task", "int32", [1]), _feature("language", "int32", [1])],
            "outputs": [_feature("key_cache_prefill", "float16", [1, cache, 1, prefill_length(dims)]),
                        _feature("value_cache_prefill", "float16", [1, cache, 1, prefill_length(dims)])]},
    }


def scripted_models(dims, weights, tokens):
    """The four models, scripted, by name; `tokens` as context_prefill takes it."""
    with torch.no_grad():
        models = {
            "MelSpectrogram": torch.jit.script(MelSpectrogram(dims["n_mels"]).eval()),
            "AudioEncoder": torch.jit.script(AudioEncoder(weights, dims).eval()),
            "TextDecoder": torch.jit.script(TextDecoder(weights, dims).eval()),
        }
    models["TextDecoderContextPrefill"] = context_prefill(models, dims, tokens)
    return models

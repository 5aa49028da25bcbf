"""The engine's four models as model folders hold them: for each, the
tensors that its program runs over, made from a checkpoint's weights. The
programs ship with Lumora (src/Orvane/Programs, which also says what each
model takes and gives). Three come straight from the weights:
- "MelSpectrogram": the Hann window and the Slaney-scale mel filters;
- "AudioEncoder": the convolutional stem, the positions, the attention
  blocks and every decoder layer's cross-attention key and value
  projections, which it applies once per window;
- "TextDecoder": the embeddings and the attention blocks.
The fourth is a table that the others make:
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

import numpy
import torch

from modelfolder import Model, compile_program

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


def mel_spectrogram(n_mels):
    return Model("MelSpectrogram", {"window": torch.hann_window(N_FFT), "filters": mel_filters(n_mels)}, {})


# Each block's tensors by their names in the programs, from the checkpoint's
# weights of the same block; the query, key and value projections ("qkv")
# are joined into one.
ATTENTION = {"attn_ln_w": "attn_ln.weight", "attn_ln_b": "attn_ln.bias", "qkv_w": None, "qkv_b": None,
             "out_w": "attn.out.weight", "out_b": "attn.out.bias"}
CROSS_ATTENTION = {"cross_ln_w": "cross_attn_ln.weight", "cross_ln_b": "cross_attn_ln.bias",
                   "cross_q_w": "cross_attn.query.weight", "cross_q_b": "cross_attn.query.bias",
                   "cross_out_w": "cross_attn.out.weight", "cross_out_b": "cross_attn.out.bias"}
MLP = {"mlp_ln_w": "mlp_ln.weight", "mlp_ln_b": "mlp_ln.bias", "fc1_w": "mlp.0.weight", "fc1_b": "mlp.0.bias",
       "fc2_w": "mlp.2.weight", "fc2_b": "mlp.2.bias"}


def _block(weights, prefix, width, cross):
    names = {**ATTENTION, **(CROSS_ATTENTION if cross else {}), **MLP}
    tensors = {name: weights[f"{prefix}.{weight}"] for name, weight in names.items() if weight is not None}
    # Keys have no bias.
    tensors["qkv_w"] = torch.cat([weights[prefix + ".attn.query.weight"], weights[prefix + ".attn.key.weight"],
                                  weights[prefix + ".attn.value.weight"]])
    tensors["qkv_b"] = torch.cat([weights[prefix + ".attn.query.bias"], torch.zeros(width), weights[prefix + ".attn.value.bias"]])
    return {name: tensors[name] for name in names}


def _layers(weights, side, layers, width, cross):
    """Every block's tensors, each kind stacked over the layers in order."""
    blocks = [_block(weights, f"{side}.blocks.{i}", width, cross) for i in range(layers)]
    return {name: torch.stack([block[name] for block in blocks]) for name in blocks[0]}


def audio_encoder(weights, dims):
    width = dims["n_audio_state"]
    tensors = {"conv1_w": weights["encoder.conv1.weight"], "conv1_b": weights["encoder.conv1.bias"],
               "conv2_w": weights["encoder.conv2.weight"], "conv2_b": weights["encoder.conv2.bias"],
               "positions": weights["encoder.positional_embedding"]}
    tensors.update(_layers(weights, "encoder", dims["n_audio_layer"], width, cross=False))
    tensors["ln_w"] = weights["encoder.ln_post.weight"]
    tensors["ln_b"] = weights["encoder.ln_post.bias"]
    # Every decoder layer's cross-attention keys, then its values, as one projection.
    layers = range(dims["n_text_layer"])
    keys = [weights[f"decoder.blocks.{i}.cross_attn.key.weight"] for i in layers]
    values = [weights[f"decoder.blocks.{i}.cross_attn.value.weight"] for i in layers]
    key_bias = [torch.zeros(width) for _ in layers]
    value_bias = [weights[f"decoder.blocks.{i}.cross_attn.value.bias"] for i in layers]
    tensors["cross_w"] = torch.cat(keys + values)
    tensors["cross_b"] = torch.cat(key_bias + value_bias)
    return Model("AudioEncoder", tensors, {"heads": dims["n_audio_head"]})


def text_decoder(weights, dims):
    tensors = {"embedding": weights["decoder.token_embedding.weight"],
               "positions": weights["decoder.positional_embedding"][:TOKEN_CONTEXT].clone()}
    tensors.update(_layers(weights, "decoder", dims["n_text_layer"], dims["n_text_state"], cross=True))
    tensors["ln_w"] = weights["decoder.ln.weight"]
    tensors["ln_b"] = weights["decoder.ln.bias"]
    return Model("TextDecoder", tensors, {"heads": dims["n_text_head"]})


def prefill_length(dims):
    """Positions the prefill covers: the start of transcript for a model the
    engine reads as English-only (vocabulary 51864 wide), which it prompts
    with that and a timestamp; the start of transcript, language and task for
    any other, which it prompts with those and a timestamp."""
    return 1 if dims["n_vocab"] == ENGLISH_ONLY_VOCABULARY else 3


def context_prefill(models, dims, tokens):
    """The prefill model, made by running the other three models' programs
    over their tensors, as Lumora runs them: `tokens` holds the ids of
    "start", "translate", "transcribe" and "languages" (a list)."""
    # As Lumora runs its programs: without the graph executor's optimising
    # passes, which would round the calls after the first differently.
    with torch.no_grad(), torch.jit.optimized_execution(False):
        mel_spectrogram, encoder, decoder = (compile_program(*models[name])
                                             for name in ("MelSpectrogram", "AudioEncoder", "TextDecoder"))
        mel = mel_spectrogram({"audio": torch.zeros(WINDOW_SAMPLES)})["melspectrogram_features"]
        cross = encoder({"melspectrogram_features": mel})["encoder_output_embeds"]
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
    """The prefill lookup, from the entries `step` makes token by token."""
    with torch.no_grad():
        empty = torch.zeros(1, rows, 1, TOKEN_CONTEXT, dtype=torch.float16)
        start = step((empty, empty.clone(), 0), tokens["start"])
        positions = prefill_length(dims)
        if positions == 1:
            keys = start[0][0, :, 0, :1].reshape(1, 1, rows, 1)
            values = start[1][0, :, 0, :1].reshape(1, 1, rows, 1)
            return _prefill_model(keys.contiguous(), values.contiguous(), tokens["languages"][0])
        languages = tokens["languages"]
        keys = torch.zeros(2, len(languages), rows, positions, dtype=torch.float16)
        values = torch.zeros_like(keys)
        for index, language in enumerate(languages):
            spoken = step(start, language)
            for task, task_token in enumerate((tokens["transcribe"], tokens["translate"])):
                done = step(spoken, task_token)
                keys[task, index] = done[0][0, :, 0, :positions]
                values[task, index] = done[1][0, :, 0, :positions]
        return _prefill_model(keys, values, languages[0])


def _prefill_model(keys, values, first_language):
    return Model("TextDecoderContextPrefill", {"keys": keys, "values": values}, {"first_language": first_language})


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


def models(dims, weights, tokens):
    """The four models by name; `tokens` as context_prefill takes it."""
    with torch.no_grad():
        made = {"MelSpectrogram": mel_spectrogram(dims["n_mels"]), "AudioEncoder": audio_encoder(weights, dims),
                "TextDecoder": text_decoder(weights, dims)}
    made["TextDecoderContextPrefill"] = context_prefill(made, dims, tokens)
    return made

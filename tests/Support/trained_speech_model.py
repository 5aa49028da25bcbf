#!/usr/bin/python3
"""A trained speech model for the end-to-end tests: a tiny model of the
published encoder-decoder architecture, trained here to say a few known
sentences that espeak-ng speaks at known offsets in 30-second windows, saved
in the published checkpoint layout and converted with
scripts/convert-speech-model. The same weights on every machine with the
same packages, whatever its processors or load, and cached: when FOLDER
already holds the model made by the same script, converter, packages and
voice, nothing is done. It prints the SHA-256 of model.pt.

  trained_speech_model.py FOLDER

writes FOLDER/checkpoint/{model.pt,vocabulary.tiktoken}, the converted model
folder FOLDER/model, FOLDER/speech/<n>.wav (each sentence as espeak-ng speaks
it, 16 kHz mono) and FOLDER/sentences.json (the texts and, for each, where its
voice starts and ends in its wav file), FOLDER/self-check.txt (every
self-check window and what the model made of it), and exits with 1 and one
line when the model still mishears after the last step.

  trained_speech_model.py --log-mel AUDIO OUT

writes to OUT the log-mel spectrogram ([80, 3000] float32) of AUDIO (480,000
float32 samples), computed here, independently of the converter, from the
published recipe (16 kHz, 400-sample Hann windows every 160 samples, 80
Slaney mel filters, log10 clamped at 1e-10, floored 8 below the peak,
(x + 4) / 4).

Targets follow the published token grammar, starting from the prompt the
engine forces (start of transcript, language, task, "<|0.00|>"): a window's
speech is "<|start|> text <|end|>" after it, so "<|0.00|><|start|>" reads as
an empty stretch before the voice; a silent window is the prompt and end of
text. Timestamps are rounded to 0.2 s, which a model this small can place.

The sentences start with different words, so that which one is said is
decided at the first text token, where the decoder listens to the voice's
start. Each is learnt from several espeak-ng voices and rates, each also
passed through AAC at 48 kHz as the recorder keeps audio. The prompt's first
positions are trained over a silent window, as the engine fills them from its
prefill table.

The model checks itself against what the tests play before any test uses
it: each sentence placed every 25 ms from 0.5 s to 4.5 s into a recorded
meeting's track, through AAC at 48 kHz, and the tests' other windows, must
decode under the engine's timestamp rules, with the model's weights as the
converted folder holds them, to exactly its words, its times within the
tests' half second, and a first token and average the engine keeps without
decoding again. The windows where the tests play their faint noise alone (a
silent track, and a track's last window past its sentences) must come back
empty: no tokens after the prompt, with the same margins. Those windows are
also training data, drawn more often where the last self-check went wrong. Training stops at the first self-check that
every window passes; a cheaper look at held-out windows decides when one is
worth running. TRAINED_SPEECH_MODEL_DEBUG=1 prints the held-out decodings and
where the time went, and keeps a checkpoint at each look.
"""

import functools
import hashlib
import json
import math
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # keep the source tree free of caches
# One thread, for the BLAS library (which does nearly all of the work) and for
# torch's own pool. The BLAS library splits a product among its threads and
# caps their count at the processors the process may use, so any other count
# trains another model on a machine or container with fewer processors; one is
# a count every machine honours. It is also the fastest on a busy machine: with
# three threads each of the many small products waited tens of milliseconds for
# the library's threads to wake, against a tenth of a millisecond on one.
THREADS = 1
os.environ.pop("OMP_THREAD_LIMIT", None)
os.environ["OPENBLAS_NUM_THREADS"] = str(THREADS)
os.environ["OMP_NUM_THREADS"] = str(THREADS)


def has_avx2():
    try:
        with open("/proc/cpuinfo") as stream:
            return any(line.startswith("flags") and " avx2" in line for line in stream)
    except OSError:
        return False


# The BLAS library and torch pick their kernels by processor, and kernels of
# different widths round differently, so the training would take another
# path on another machine. The same AVX2 kernels everywhere keep the model
# the same on any processor that has them.
if has_avx2():
    os.environ["OPENBLAS_CORETYPE"] = "Haswell"
    os.environ["ATEN_CPU_CAPABILITY"] = "avx2"
HERE = os.path.dirname(os.path.realpath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))

SENTENCES = (
    "The team will review the budget tomorrow.",
    "A quick brown fox jumps over the lazy dog.",
    "Seven people asked a question about the launch.",
)
SAMPLE_RATE = 16000
WINDOW = 30 * SAMPLE_RATE
GRID = 10  # timestamps in steps of 10 x 0.02 s
HOP = 160  # samples per log-mel frame
SEED = 52
DECAY_STEPS = 2000  # over which the learning rate declines to a tenth
MAX_STEPS = 3000  # the bound: a model that still mishears then is a failure
BATCH = 8
WIDTH = 32
HEADS = 2  # in the decoder: one can listen for which sentence, one for where
LEARNING_RATE = 3e-3
CONV_GAIN = 4.0  # on the convolutions' initial weights
PROBE_WEIGHT = 0.5  # of the training-only frame probes' loss
EDGE = 5  # encoder frames (20 ms each) that the probes count as a voice's start or end
FIRST_WEIGHT = 4.0  # of the loss on the first token after the prompt
STAMP_WEIGHT = 2.0  # of the loss on every timestamp
STAMP_SCALE = 0.3  # of the timestamps' initial embeddings
COUNTS = (0, 0, 1, 1, 1, 2)  # whole sentences in a window, drawn evenly from these
AT_START = 0.3  # share of windows whose first voice starts right at the window's start
FIRST_CHECK = 150  # steps before the first look at the held-out windows
CHECK_EVERY = 50
PREFILLED = 3  # prompt positions the engine fills from its table: start, language, task
CHECKS = 12  # held-out windows of the training's own kind
MISSES = 2  # held-out windows a look may miss and still go on to the self-check
# The engine decodes a window again at a higher temperature when its first
# token is less sure than -1.5 or its tokens' average less than -1.0; the
# self-check asks for a margin on the first.
FIRST_TOKEN_LOG_PROB = -1.0
AVERAGE_LOG_PROB = -1.0
# The self-check: each sentence as the tests play it, starting anywhere from
# CHECK_FROM to CHECK_TO seconds into its track, every CHECK_STEP, through AAC
# at 48 kHz as the recorder keeps it, must come back as its words with its
# times within TOLERANCE of its voice's.
CHECK_FROM, CHECK_TO, CHECK_STEP = 0.5, 4.5, 0.025
TOLERANCE = 0.5
# The meeting test plays a file of PLAYED seconds with the sentence 1 s into
# it; the recorded track is silent before and after the file.
PLAYED = 6.0
# The tests' other windows: (the track's seconds, whether it goes through AAC,
# the sentences and where they start).
LAYOUTS = ((75.0, False, ((0, 2.0), (1, 9.5))), (12.0, True, ((2, 1.0), (0, 6.5))), (75.0, False, ((2, 11.0),)))
# The tests' windows of noise alone: (the track's seconds, where the window
# starts in it). The engine reads a track of noise in whole windows, the last
# one padded with silence: a silent track of 95 s, and the last window of the
# 75-s track whose sentences end before 60 s.
NOISE_WINDOWS = ((95.0, 0.0), (95.0, 30.0), (95.0, 60.0), (95.0, 90.0), (75.0, 60.0))
CHECKED_PER_BATCH = 2  # self-check windows added to each training batch
NEEDY_WEIGHT = 8  # how much more often a window the last self-check got wrong is drawn
SELF_CHECK_GAP = 100  # steps at least between two self-checks
RECORDER_GROUP = 16  # tracks one FFmpeg process codes
# Each sentence is also spoken by other voices and rates, and passed through
# AAC at 48 kHz as the recorder stores it; the first voice is the one the
# tests play.
VOICES = (("en-us", 150), ("en-us+m3", 135), ("en-gb", 170), ("en-us+f2", 160))


def blas_in_use():
    """The BLAS library this process computes with, as it describes itself
    (version, kernels, build), with the file it was loaded from."""
    import ctypes
    import torch
    torch.ones(4, 4) @ torch.ones(4, 4)  # the library is loaded by the first product
    with open("/proc/self/maps") as stream:
        paths = sorted({line.split()[-1] for line in stream if "blas" in line.rsplit("/", 1)[-1]})
    described = []
    for path in paths:
        library = ctypes.CDLL(path)
        get_config = getattr(library, "openblas_get_config", None)
        if get_config:
            get_config.restype = ctypes.c_char_p
            described.append(get_config().decode(errors="replace"))
        get_corename = getattr(library, "openblas_get_corename", None)
        if get_corename:
            get_corename.restype = ctypes.c_char_p
            described.append("kernels " + get_corename().decode(errors="replace"))
    return "; ".join([os.path.realpath(path) for path in paths] + described)


def fingerprint():
    """What the made folder depends on: the script, the converter and the
    programs whose tensors it writes, and everything else that changes the
    trained weights: the packages that compute them (torch, numpy, the BLAS
    library and its kernels, the thread count), FFmpeg, whose AAC output is
    training data, and the voice."""
    import numpy
    import torch
    digest = hashlib.sha256()
    sources = [os.path.realpath(__file__), os.path.join(ROOT, "scripts", "convert-speech-model")]
    # The converter's packages and the programs whose tensors it writes.
    for folder, suffix in (("scripts/speechmodel", ".py"), ("scripts/modelfolder", ".py"), ("src/Orvane/Programs", ".torchscript")):
        package = os.path.join(ROOT, folder)
        sources += sorted(os.path.join(package, name) for name in os.listdir(package) if name.endswith(suffix))
    for path in sources:
        with open(path, "rb") as stream:
            digest.update(stream.read())
    settings = [sys.version, "torch " + torch.__version__, "numpy " + numpy.__version__, blas_in_use(),
                f"threads {THREADS}"]
    settings += [f"{name}={os.environ.get(name, '')}" for name in ("OPENBLAS_CORETYPE", "ATEN_CPU_CAPABILITY")]
    digest.update("\n".join(settings).encode())
    # Debian's own versions of the packages name their patches too.
    packages = subprocess.run(["dpkg-query", "-W", "python3-torch", "python3-numpy", "libopenblas0-pthread", "libavcodec59",
                               "espeak-ng-data"], capture_output=True)
    digest.update(packages.stdout)
    digest.update(subprocess.run(["ffmpeg", "-version"], capture_output=True).stdout)
    digest.update(subprocess.run(["espeak-ng", "--version"], capture_output=True).stdout)
    return digest.hexdigest()


def sha256_of(path):
    digest = hashlib.sha256()
    with open(path, "rb") as stream:
        for block in iter(lambda: stream.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def samples_of(path):
    import numpy
    decoded = subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-i", path, "-ar", str(SAMPLE_RATE), "-ac", "1",
                              "-f", "f32le", "-"], check=True, capture_output=True).stdout
    return numpy.frombuffer(decoded, dtype=numpy.float32).copy()


def speak(text, wav, voice, rate):
    """The sentence as espeak-ng speaks it, written to `wav` as 16 kHz mono,
    and its samples as floats."""
    raw = wav + ".espeak.wav"
    subprocess.run(["espeak-ng", "-v", voice, "-s", str(rate), "-w", raw, text], check=True)
    subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i", raw, "-ar", str(SAMPLE_RATE), "-ac", "1",
                    "-c:a", "pcm_s16le", wav], check=True)
    os.remove(raw)
    return samples_of(wav)


def through_aac(wav):
    """The samples of `wav` after AAC at 48 kHz, as the recorder keeps them."""
    coded = wav + ".m4a"
    subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i", wav, "-ar", "48000", "-c:a", "aac",
                    "-b:a", "96k", coded], check=True)
    samples = samples_of(coded)
    os.remove(coded)
    return samples


def voiced_span(samples):
    """First and last sample of the voice: 10 ms frames above 2% of the peak."""
    import numpy
    frames = len(samples) // 160
    energy = numpy.abs(samples[:frames * 160]).reshape(frames, 160).max(axis=1)
    loud = numpy.nonzero(energy > 0.02 * energy.max())[0]
    return int(loud[0]) * 160, int(loud[-1] + 1) * 160


# --- the independent log-mel computation -----------------------------------

def slaney_mel(hz):
    """Hz to the Slaney mel scale: linear (3 per 200 Hz) below 1 kHz, then
    logarithmic with 27 mels per factor 6.4."""
    return hz / (200.0 / 3) if hz < 1000.0 else 15.0 + math.log(hz / 1000.0) * 27.0 / math.log(6.4)


def slaney_hz(mel):
    return mel * (200.0 / 3) if mel < 15.0 else 1000.0 * math.exp((mel - 15.0) * math.log(6.4) / 27.0)


@functools.lru_cache(maxsize=None)
def mel_filterbank(n_mels=80, n_fft=400):
    """Triangles between mel-spaced corner frequencies, each scaled to unit
    area: height 2 / (upper corner - lower corner)."""
    import numpy
    top = slaney_mel(SAMPLE_RATE / 2)
    corners = [slaney_hz(top * i / (n_mels + 1)) for i in range(n_mels + 2)]
    bins = [SAMPLE_RATE * k / n_fft for k in range(n_fft // 2 + 1)]
    bank = numpy.zeros((n_mels, len(bins)))
    for m in range(n_mels):
        low, centre, high = corners[m], corners[m + 1], corners[m + 2]
        for k, f in enumerate(bins):
            rising = (f - low) / (centre - low)
            falling = (high - f) / (high - centre)
            bank[m, k] = max(0.0, min(rising, falling)) * 2.0 / (high - low)
    return bank


def log_mel(samples):
    import numpy
    import torch
    audio = torch.from_numpy(numpy.asarray(samples, dtype=numpy.float64))
    window = torch.hann_window(400, periodic=True, dtype=torch.float64)
    spectrum = torch.stft(audio, 400, 160, window=window, center=True, pad_mode="reflect", return_complex=True)
    power = (spectrum.abs() ** 2)[:, :-1].numpy()
    mel = mel_filterbank() @ power
    log = numpy.log10(numpy.maximum(mel, 1e-10))
    log = numpy.maximum(log, log.max() - 8.0)
    return ((log + 4.0) / 4.0).astype(numpy.float32)


# --- the model, under the published parameter names -------------------------

def build(dims):
    import torch
    from torch import nn
    import torch.nn.functional as F

    class Attention(nn.Module):
        def __init__(self, n, heads):
            super().__init__()
            self.heads = heads
            self.query = nn.Linear(n, n)
            self.key = nn.Linear(n, n, bias=False)
            self.value = nn.Linear(n, n)
            self.out = nn.Linear(n, n)

        def forward(self, x, source, causal):
            b, t, n = x.shape
            s = source.shape[1]
            h = self.heads
            q = (self.query(x) / math.sqrt(n // h)).view(b, t, h, -1).transpose(1, 2)
            k = self.key(source).view(b, s, h, -1).transpose(1, 2)
            v = self.value(source).view(b, s, h, -1).transpose(1, 2)
            scores = q @ k.transpose(-1, -2)
            if causal:
                scores = scores + torch.full((t, s), float("-inf")).triu(1)
            return self.out((scores.softmax(-1) @ v).transpose(1, 2).reshape(b, t, n))

    class Block(nn.Module):
        def __init__(self, n, heads, cross):
            super().__init__()
            self.attn = Attention(n, heads)
            self.attn_ln = nn.LayerNorm(n)
            if cross:
                self.cross_attn = Attention(n, heads)
                self.cross_attn_ln = nn.LayerNorm(n)
            self.mlp = nn.Sequential(nn.Linear(n, 4 * n), nn.GELU(), nn.Linear(4 * n, n))
            self.mlp_ln = nn.LayerNorm(n)

        def forward(self, x, audio=None, silent=None):
            if self.attn.out.weight.requires_grad or audio is not None:
                h = self.attn_ln(x)
                x = x + self.attn(h, h, causal=audio is not None)
            if audio is not None:
                h = self.cross_attn_ln(x)
                if silent is None:
                    x = x + self.cross_attn(h, audio, causal=False)
                else:
                    # The engine takes the prompt's first positions from a
                    # table made over a silent window, whatever the audio.
                    x = x + torch.cat([self.cross_attn(h[:, :PREFILLED], silent.expand(len(x), -1, -1), causal=False),
                                       self.cross_attn(h[:, PREFILLED:], audio, causal=False)], 1)
            return x + self.mlp(self.mlp_ln(x))

    class Encoder(nn.Module):
        def __init__(self):
            super().__init__()
            n = dims["n_audio_state"]
            self.conv1 = nn.Conv1d(dims["n_mels"], n, 3, padding=1)
            self.conv2 = nn.Conv1d(n, n, 3, stride=2, padding=1)
            self.register_buffer("positional_embedding", positions(dims["n_audio_ctx"], n))
            self.blocks = nn.ModuleList([Block(n, dims["n_audio_head"], False) for _ in range(dims["n_audio_layer"])])
            self.ln_post = nn.LayerNorm(n)
            # Self-attention over 1500 frames is nearly all of a training
            # step's cost, and the few sentences are told apart without it:
            # its output projection stays zero, so it adds nothing and the
            # training need not compute it.
            for block in self.blocks:
                nn.init.zeros_(block.attn.out.weight)
                nn.init.zeros_(block.attn.out.bias)
                block.attn.out.requires_grad_(False)
            # The positions (each of norm 4) would swamp what the default
            # initialisation makes of the sound, and a decoder that cannot
            # hear learns only which sentence is likely where.
            with torch.no_grad():
                self.conv1.weight.mul_(CONV_GAIN)
                self.conv2.weight.mul_(CONV_GAIN)

        def forward(self, mel):
            x = F.gelu(self.conv2(F.gelu(self.conv1(mel)))).transpose(1, 2) + self.positional_embedding
            for block in self.blocks:
                x = block(x)
            return self.ln_post(x)

    class Decoder(nn.Module):
        def __init__(self):
            super().__init__()
            n = dims["n_text_state"]
            self.token_embedding = nn.Embedding(dims["n_vocab"], n)
            nn.init.normal_(self.token_embedding.weight, std=0.02)
            self.positional_embedding = nn.Parameter(torch.randn(dims["n_text_ctx"], n) * 0.01)
            self.blocks = nn.ModuleList([Block(n, dims["n_text_head"], True) for _ in range(dims["n_text_layer"])])
            self.ln = nn.LayerNorm(n)

        def forward(self, tokens, audio, silent=None):
            x = self.token_embedding(tokens) + self.positional_embedding[:tokens.shape[1]]
            for block in self.blocks:
                x = block(x, audio, silent)
            return self.ln(x) @ self.token_embedding.weight.t()

    class Model(nn.Module):
        def __init__(self):
            super().__init__()
            self.encoder = Encoder()
            self.decoder = Decoder()

        def silent(self):
            """The encoder's output for a window of digital silence, whose
            log-mel is the floor everywhere."""
            return self.encoder(torch.full((1, dims["n_mels"], 2 * dims["n_audio_ctx"]), -1.5))

    return Model()


# --- training ----------------------------------------------------------------

def positions(length, width):
    """The encoder's sinusoidal positions: sines then cosines of the frame
    number over wavelengths from 2 pi to 2 pi x 10,000."""
    import torch
    steps = torch.exp(-math.log(10000) / (width // 2 - 1) * torch.arange(width // 2))
    scaled = torch.arange(length)[:, None] * steps[None, :]
    return torch.cat([scaled.sin(), scaled.cos()], 1)


class Vocabulary:
    def __init__(self, ranks):
        from speech_reference import CONTROL_TOKENS
        base = len(ranks)
        self.width = base + CONTROL_TOKENS
        self.end, self.start, english = base, base + 1, base + 2
        transcribe = base + 2 + 99 + 1
        self.time_begin = base + CONTROL_TOKENS - 1501
        self.prompt = [self.start, english, transcribe, self.time_begin]


def decode(model, mels, vocabulary, silent, steps=60, batch=32):
    """Greedy decoding of each window under the timestamp rules the engine
    applies: a text stretch opens and closes with a timestamp, timestamps
    never go back, and a lone timestamp ends the window or opens a stretch.
    The prompt's first positions see the silent window, as the engine's
    prefill does. For each window: its tokens after the prompt, the first
    one's log probability and the average over all it chose, its end
    included. Windows are decoded `batch` at a time, side by side."""
    import torch
    outcomes = []
    for group in range(0, len(mels), batch):
        windows = mels[group:group + batch]
        with torch.no_grad():
            audio = torch.cat([model.encoder(mel.float()) for mel in windows])
        tokens = [list(vocabulary.prompt) for _ in windows]
        begin = len(vocabulary.prompt)
        chosen = [[] for _ in windows]
        ended = [False] * len(windows)
        for _ in range(steps):
            if all(ended):
                break
            with torch.no_grad():
                every = model.decoder(torch.tensor(tokens), audio, silent)[:, -1].float()
            for row, logits in enumerate(every):
                if ended[row]:
                    tokens[row].append(vocabulary.end)
                    continue
                sampled = tokens[row][begin:]
                if sampled:
                    last_stamp = sampled[-1] >= vocabulary.time_begin
                    pair = len(sampled) < 2 or sampled[-2] >= vocabulary.time_begin
                    if last_stamp and pair:
                        logits[vocabulary.time_begin:] = -math.inf
                    elif last_stamp:
                        logits[:vocabulary.end] = -math.inf
                    stamps = [token for token in sampled if token >= vocabulary.time_begin]
                    if stamps:
                        limit = stamps[-1] if last_stamp and not pair else stamps[-1] + 1
                        logits[vocabulary.time_begin:limit] = -math.inf
                log_probs = logits.log_softmax(-1)
                if log_probs[vocabulary.time_begin:].logsumexp(-1) > log_probs[:vocabulary.time_begin].max():
                    log_probs[:vocabulary.time_begin] = -math.inf
                token = int(log_probs.argmax())
                chosen[row].append(float(log_probs[token]))
                tokens[row].append(token)
                ended[row] = token == vocabulary.end
        for row in range(len(windows)):
            said = [token for token in tokens[row][begin:] if token != vocabulary.end]
            if ended[row]:
                said = tokens[row][begin:tokens[row].index(vocabulary.end, begin)]
            outcomes.append((said, chosen[row][0], sum(chosen[row]) / len(chosen[row])))
    return outcomes


# --- the self-check: the sentences where the tests place them ----------------

def test_noise(seconds):
    """The faint noise the tests lay under their sentences: the same
    generator, seed, level and single-precision arithmetic as theirs."""
    import numpy
    states, state = [], 52
    for _ in range(int(seconds * SAMPLE_RATE)):
        state = (state * 1664525 + 1013904223) & 0xFFFFFFFF
        states.append(state >> 8)
    high = numpy.array(states, dtype=numpy.uint32).astype(numpy.float32)
    return numpy.float32(0.0005) * (high / numpy.float32(1 << 24) - numpy.float32(0.5))


def through_recorder(tracks, work, name):
    """Each of `tracks` (16 kHz samples) coded as AAC at 48 kHz in an MP4 file
    of its own, as the tests and the recorder write them, and decoded back to
    16 kHz. One FFmpeg process codes them all, each with its own coder, and
    one decodes them: starting FFmpeg costs more than coding a few seconds."""
    raws = [os.path.join(work, f"{name}-{index}.f32") for index in range(len(tracks))]
    coded = [os.path.join(work, f"{name}-{index}.m4a") for index in range(len(tracks))]
    decoded = [os.path.join(work, f"{name}-{index}.decoded.f32") for index in range(len(tracks))]
    encode = ["ffmpeg", "-nostdin", "-loglevel", "error", "-y"]
    decode = list(encode)
    for samples, raw, out in zip(tracks, raws, coded):
        samples.astype("float32").tofile(raw)
        encode += ["-f", "f32le", "-ar", str(SAMPLE_RATE), "-ac", "1", "-i", raw]
        decode += ["-i", out]
    for index, (out, back) in enumerate(zip(coded, decoded)):
        encode += ["-map", f"{index}:a", "-ar", "48000", "-c:a", "aac", out]
        decode += ["-map", f"{index}:a", "-ar", str(SAMPLE_RATE), "-ac", "1", "-f", "f32le", back]
    subprocess.run(encode, check=True)
    subprocess.run(decode, check=True)
    import numpy
    results = [numpy.fromfile(back, dtype=numpy.float32) for back in decoded]
    for path in raws + coded + decoded:
        os.remove(path)
    return results


class Placement:
    """A window of the self-check: where each sentence lies in it, and its
    log-mel once made."""

    def __init__(self, label, sentences):
        self.label = label
        self.sentences = sentences  # (which, voice start s, voice end s)
        self.mel = None  # float16 [1, 80, 3000]

    def first_sentence(self):
        """The number of the window's first sentence; None for noise alone."""
        return self.sentences[0][0] if self.sentences else None

    def described(self):
        """What the window should say and where it lies, for the report."""
        which = self.first_sentence()
        return self.label if which is None else f"\"{SENTENCES[which]}\" {self.label}"


def self_check_windows(voices, work):
    """The self-check's windows: every sentence at every position of the
    grid as the meeting test records it (silence, then the played file's
    noise from a second before the sentence for PLAYED seconds, the track
    ending a second after the file, through AAC), and the tests' other
    windows, each as the engine reads it."""
    import numpy
    from concurrent.futures import ThreadPoolExecutor
    noise = test_noise(max(seconds for seconds, _ in NOISE_WINDOWS))
    plans = []
    steps = int(round((CHECK_TO - CHECK_FROM) / CHECK_STEP))
    for which in range(len(voices)):
        for at in (round(CHECK_FROM + index * CHECK_STEP, 3) for index in range(steps + 1)):
            plans.append((f"placed at {at:.3f} s in a recorded meeting", max(0.0, at - 1.0), at + PLAYED - 1.0,
                          at + PLAYED, ((which, at),), 0.0))
    for seconds, coded, placed in LAYOUTS:
        label = "in a window of the tests with " + ", ".join(f"sentence {which} at {at:.1f} s" for which, at in placed)
        plans.append((label, 0.0, seconds, seconds if coded else None, placed, 0.0))
    for seconds, start in NOISE_WINDOWS:
        # The track's noise from the window's start; silence past its end.
        label = f"the tests' noise alone from {start:.0f} s of a {seconds:.0f}-s track"
        plans.append((label, 0.0, seconds - start, None, (), start))

    def laid(plan):
        label, noise_from, noise_to, track_end, placed, noise_at = plan
        samples = numpy.zeros(WINDOW, dtype=numpy.float32)
        begin, end = int(round(noise_from * SAMPLE_RATE)), min(WINDOW, int(round(noise_to * SAMPLE_RATE)))
        skipped = int(round(noise_at * SAMPLE_RATE))
        samples[begin:end] = noise[skipped:skipped + end - begin]
        sentences = []
        for which, at in placed:
            voice, (first, last) = voices[which][0]
            start = int(at * SAMPLE_RATE)
            kept = min(len(voice), WINDOW - start)
            samples[start:start + kept] += voice[:kept]
            sentences.append((which, at + first / SAMPLE_RATE, at + last / SAMPLE_RATE))
        # Only the recorded track goes through the coder; the engine pads it
        # with silence to a whole window.
        length = WINDOW if track_end is None else min(WINDOW, int(round(track_end * SAMPLE_RATE)))
        return Placement(label, sentences), samples[:length], track_end is not None

    laid_out = [laid(plan) for plan in plans]
    coded = [index for index, (_, _, through) in enumerate(laid_out) if through]
    groups = [coded[start:start + RECORDER_GROUP] for start in range(0, len(coded), RECORDER_GROUP)]

    def recorded(numbered):
        number, group = numbered
        for index, samples in zip(group, through_recorder([laid_out[index][1] for index in group], work, f"check-{number}")):
            placement, original, _ = laid_out[index]
            laid_out[index] = (placement, samples[:len(original)], False)

    def made(entry):
        placement, samples, _ = entry
        placement.mel = log_mel_tensor(numpy.pad(samples, (0, WINDOW - len(samples))))
        return placement

    with ThreadPoolExecutor(max_workers=max(1, len(os.sched_getaffinity(0)))) as pool:
        list(pool.map(recorded, enumerate(groups)))
        return list(pool.map(made, laid_out))


def log_mel_tensor(samples):
    import torch
    return torch.from_numpy(log_mel(samples)).half()[None]


def heard_as(tokens, vocabulary, ranks):
    """The tokens as the engine would show them: text, and each timestamp as
    its time."""
    pieces = {rank: piece for piece, rank in ranks.items()}
    words, text = [], b""
    for token in tokens:
        if token >= vocabulary.time_begin:
            if text:
                words.append(text.decode(errors="replace").strip())
                text = b""
            words.append(f"<|{(token - vocabulary.time_begin) * 0.02:.2f}|>")
        elif token in pieces:
            text += pieces[token]
        else:
            words.append(f"<|{token}|>")
    if text:
        words.append(text.decode(errors="replace").strip())
    return " ".join(words)


def judge(outcome, placement, texts, vocabulary):
    """None when the window comes back as the tests require, else why not."""
    tokens, first, average = outcome
    stretches, index = [], 0
    while index < len(tokens):
        opened = index
        index += 1
        while index < len(tokens) and tokens[index] < vocabulary.time_begin:
            index += 1
        if tokens[opened] < vocabulary.time_begin or index >= len(tokens) or index == opened + 1:
            return "not one stretch of text between two timestamps per sentence"
        stretches.append((tokens[opened + 1:index], (tokens[opened] - vocabulary.time_begin) * 0.02,
                          (tokens[index] - vocabulary.time_begin) * 0.02))
        index += 1
    if len(stretches) != len(placement.sentences):
        return f"{len(stretches)} stretches for {len(placement.sentences)} sentences"
    for (said, start, end), (which, voice_start, voice_end) in zip(stretches, placement.sentences):
        if said != texts[which]:
            return "other words"
        if abs(start - voice_start) > TOLERANCE or abs(end - voice_end) > TOLERANCE:
            return f"times {start:.2f}-{end:.2f} s for a voice at {voice_start:.2f}-{voice_end:.2f} s"
    if first <= FIRST_TOKEN_LOG_PROB:
        return f"a first token of log probability {first:.2f}, which the engine would decode again"
    if average <= AVERAGE_LOG_PROB:
        return f"an average log probability of {average:.2f}, which the engine would decode again"
    return None


def self_check(model, placements, texts, vocabulary, ranks):
    """Decodes every self-check window with the model's weights as the
    converted model holds them (half precision); the windows' faults, in
    order, each as (placement, why, what was heard), and a report line per
    window."""
    import copy
    import torch
    checked = copy.deepcopy(model)
    checked.load_state_dict({name: tensor.half().float() for name, tensor in model.state_dict().items()})
    checked.eval()
    with torch.no_grad():
        silent = checked.silent()
    outcomes = decode(checked, [placement.mel for placement in placements], vocabulary, silent)
    faults, report = [], []
    for placement, outcome in zip(placements, outcomes):
        why = judge(outcome, placement, texts, vocabulary)
        heard = heard_as(outcome[0], vocabulary, ranks)
        if why:
            faults.append((placement, why, heard))
        named = placement.label if placement.first_sentence() is None else f"sentence {placement.first_sentence()} {placement.label}"
        report.append(f"{'wrong' if why else 'right'}: {named}:"
                      f" heard {heard} (first token {outcome[1]:.2f}, average {outcome[2]:.2f})" + (f": {why}" if why else ""))
    return faults, report, outcomes


def summary(placements, outcomes, texts, vocabulary):
    """A line per sentence: its placements, how many came back right, and the
    narrowest margins among them."""
    lines = []
    for which in range(len(SENTENCES)):
        mine = [(placement, outcome) for placement, outcome in zip(placements, outcomes) if placement.first_sentence() == which]
        right = [outcome for placement, outcome in mine if judge(outcome, placement, texts, vocabulary) is None]
        worst_first = min(outcome[1] for _, outcome in mine)
        worst_average = min(outcome[2] for _, outcome in mine)
        lines.append(f"trained_speech_model: self-check: \"{SENTENCES[which]}\" came back right at {len(right)} of"
                     f" {len(mine)} windows (placed {CHECK_FROM}-{CHECK_TO} s into a recorded meeting every {CHECK_STEP} s,"
                     f" through AAC at 48 kHz, and the tests' other windows); least sure first token"
                     f" {worst_first:.2f}, lowest average {worst_average:.2f}")
    quiet = [(placement, outcome) for placement, outcome in zip(placements, outcomes) if placement.first_sentence() is None]
    if quiet:
        right = [outcome for placement, outcome in quiet if judge(outcome, placement, texts, vocabulary) is None]
        lines.append(f"trained_speech_model: self-check: the tests' noise alone came back empty at {len(right)} of"
                     f" {len(quiet)} windows; least sure first token {min(outcome[1] for _, outcome in quiet):.2f},"
                     f" lowest average {min(outcome[2] for _, outcome in quiet):.2f}")
    return lines


class NotLearnt(Exception):
    """The model still mishears where the tests play after the last step."""


def train(folder, voices):
    import numpy
    import torch
    import torch.nn.functional as F
    sys.path.insert(0, HERE)
    sys.path.insert(0, os.path.join(ROOT, "scripts"))
    from speech_reference import encode, learned_vocabulary
    from speechmodel.modules import mel_filters

    began = time.monotonic()
    torch.manual_seed(SEED)
    torch.set_num_threads(1)
    # The convolutions' gradients from the oneDNN path come out different from
    # run to run, at times by orders of magnitude, which made the training
    # neither repeatable nor stable; torch's own path gives the same each time.
    torch.backends.mkldnn.enabled = False
    ranks = learned_vocabulary(300, SEED)
    vocabulary = Vocabulary(ranks)
    dims = dict(n_mels=80, n_audio_ctx=1500, n_audio_state=WIDTH, n_audio_head=1, n_audio_layer=1,
                n_vocab=vocabulary.width, n_text_ctx=224, n_text_state=WIDTH, n_text_head=HEADS, n_text_layer=2)
    texts = [encode(" " + sentence, ranks) for sentence in SENTENCES]

    # A window's log-mel is made from mel powers worked out once: speech is
    # placed on the 10-ms frame grid, where its frames' power is its own,
    # and noise adds its power (the cross terms of two unrelated signals
    # average out). This is the front end's recipe without an STFT per window.
    filters = mel_filters(80).double()
    hann = torch.hann_window(400, dtype=torch.float64)
    pad = 3 * HOP

    def mel_power(samples):
        audio = torch.from_numpy(numpy.asarray(samples, dtype=numpy.float64))
        spectrum = torch.stft(audio, 400, HOP, window=hann, center=True, pad_mode="reflect", return_complex=True)
        return filters @ (spectrum[:, :-1].abs() ** 2)

    clips = [[(mel_power(numpy.pad(samples, pad)), len(samples) // HOP, first // HOP, last // HOP)
              for samples, (first, last) in spoken] for spoken in voices]
    noise_generator = numpy.random.default_rng(SEED)
    noises = [mel_power(noise_generator.normal(0, 1, WINDOW)) for _ in range(4)]
    frames = WINDOW // HOP

    def stamp(frame):
        return vocabulary.time_begin + GRID * int(round(frame / 2 / GRID))

    def example(generator):
        """A window's log-mel, its tokens and what each encoder frame holds:
        silence, or one or two sentences, sometimes followed by one that the
        window's end cuts."""
        placed = []  # (clip, which sentence, its first frame in the window)
        tokens = list(vocabulary.prompt)
        count = int(generator.choice(COUNTS))
        # The first voice may start right at the window's start: the engine
        # starts a window where the previous one said a cut sentence starts.
        at = 0 if generator.random() < AT_START else int(generator.integers(0, 300))
        content_end = 0
        for index in range(count):
            which = int(generator.integers(len(SENTENCES)))
            clip = clips[which][int(generator.integers(len(clips[which])))]
            _, length, first, last = clip
            if index == 0:
                at = max(0, at - first)
            if at + length > frames:
                break
            placed.append((clip, which, at))
            tokens += [stamp(at + first)] + texts[which] + [stamp(at + last)]
            content_end = at + last
            at += length + int(generator.integers(50, 600))
        if placed and generator.random() < 0.5:
            # Speech anywhere in the window, not only near its start.
            shift = int(generator.integers(0, max(1, frames - at)))
            shift -= shift % (2 * GRID)
            placed = [(clip, which, start + shift) for clip, which, start in placed]
            said = len(vocabulary.prompt)
            tokens[said:] = [token + shift // 2 if token >= vocabulary.time_begin else token for token in tokens[said:]]
            content_end += shift
        which = int(generator.integers(len(SENTENCES)))
        clip = clips[which][int(generator.integers(len(clips[which])))]
        _, length, first, last = clip
        cut = int(generator.integers(frames - last + 50, frames - first - 50))
        if generator.random() < 0.25 and cut + first > content_end + 100:
            # Only the start of a sentence that runs past the window's end is
            # said, so that the next window starts there and hears all of it.
            placed.append((clip, which, cut))
            tokens.append(stamp(cut + first))

        power = torch.zeros(80, frames, dtype=torch.float64)
        heard = torch.zeros(frames // 2, dtype=torch.long)  # 0 silence, else the sentence's number + 1
        edges = torch.zeros(frames // 2, dtype=torch.long)  # 1 where a voice starts, 2 where it ends
        for (clip_power, _, first, last), which, start in placed:
            # The clip's power starts `pad` samples before its first sample.
            begin = start - pad // HOP
            kept = min(clip_power.shape[1], frames - begin)
            power[:, max(0, begin):begin + kept] += float(generator.uniform(0.2, 1.5)) ** 2 * clip_power[:, max(0, -begin):kept]
            voice, quiet = (start + first) // 2, (start + last) // 2
            heard[voice:quiet] = which + 1
            edges[voice:voice + EDGE] = 1
            if quiet <= frames // 2:
                edges[max(voice + EDGE, quiet - EDGE):quiet] = 2
        if generator.random() < 0.9:
            power += float(generator.uniform(0, 0.003)) ** 2 * noises[int(generator.integers(len(noises)))]
        log = power.clamp(min=1e-10).log10()
        log = torch.maximum(log, log.max() - 8.0)
        return ((log + 4.0) / 4.0).float()[None], tokens + [vocabulary.end], heard, edges

    model = build(dims)
    with torch.no_grad():
        # Each timestamp starts out as the encoder's position of its 20-ms
        # frame: reading a time is then copying the position of the frame
        # that the decoder listens to, and near times start out alike.
        model.decoder.token_embedding.weight[vocabulary.time_begin:] = STAMP_SCALE * positions(1501, WIDTH)
    # Training-only probes that read, frame by frame, which sentence is heard
    # and where a voice starts or ends from the encoder's output: they make
    # the encoder carry the sound before the decoder has learnt to ask for it.
    # They are not part of the saved model.
    probes = torch.nn.ModuleDict({"heard": torch.nn.Linear(WIDTH, 1 + len(SENTENCES)), "edges": torch.nn.Linear(WIDTH, 3)})
    trained = [p for p in model.parameters() if p.requires_grad] + list(probes.parameters())
    optimiser = torch.optim.AdamW(trained, lr=LEARNING_RATE, weight_decay=0.01)
    # A short warm-up, then a slow decline.
    schedule = torch.optim.lr_scheduler.LambdaLR(optimiser, lambda step: min(1.0, (step + 1) / 30) * max(0.1, 1 - step / DECAY_STEPS))
    training = numpy.random.default_rng(SEED)
    held_out = [example(numpy.random.default_rng(SEED + 1 + index)) for index in range(CHECKS)]
    held_out = [(mel, tokens[len(vocabulary.prompt):-1]) for mel, tokens, _, _ in held_out]

    # The self-check's windows are training data too: each batch draws a few,
    # more often those that the last self-check got wrong.
    clock = time.monotonic()
    placements = self_check_windows(voices, folder)
    print(f"trained_speech_model: made the {len(placements)} self-check windows in {time.monotonic() - clock:.0f} s", flush=True)

    def checked_example(placement):
        tokens = list(vocabulary.prompt)
        heard = torch.zeros(frames // 2, dtype=torch.long)
        edges = torch.zeros(frames // 2, dtype=torch.long)
        for which, voice_start, voice_end in placement.sentences:
            first, last = int(voice_start * SAMPLE_RATE) // HOP, int(voice_end * SAMPLE_RATE) // HOP
            tokens += [stamp(first)] + texts[which] + [stamp(last)]
            voice, quiet = first // 2, min(frames // 2, last // 2)
            heard[voice:quiet] = which + 1
            edges[voice:voice + EDGE] = 1
            edges[max(voice + EDGE, quiet - EDGE):quiet] = 2
        return placement.mel.float(), tokens + [vocabulary.end], heard, edges

    needy = numpy.ones(len(placements))

    def right(decoded, expected):
        """The same tokens, each timestamp within 0.3 s of the expected one."""
        if len(decoded) != len(expected):
            return False
        for got, want in zip(decoded, expected):
            stamps = got >= vocabulary.time_begin and want >= vocabulary.time_begin
            if got != want and not (stamps and abs(got - want) <= 15):
                return False
        return True

    timings = dict(examples=0.0, forward=0.0, backward=0.0, checks=0.0, self_checks=0.0)
    last_self_check = None  # (step, faults, report, outcomes)
    for step in range(MAX_STEPS):
        model.train()
        clock = time.monotonic()
        batch = [example(training) for _ in range(BATCH)]
        drawn = training.choice(len(placements), size=CHECKED_PER_BATCH, replace=False, p=needy / needy.sum())
        batch += [checked_example(placements[int(index)]) for index in drawn]
        rows = len(batch)
        mels = torch.cat([mel for mel, _, _, _ in batch])
        width = max(len(tokens) for _, tokens, _, _ in batch)
        padded = torch.full((rows, width), vocabulary.end, dtype=torch.long)
        weights = torch.zeros(rows, width - 1)
        for row, (_, tokens, _, _) in enumerate(batch):
            padded[row, :len(tokens)] = torch.tensor(tokens)
            weights[row, len(vocabulary.prompt) - 1:len(tokens) - 1] = 1
            # The first token decides whether the window is kept and where
            # its speech starts: it weighs more.
            weights[row, len(vocabulary.prompt) - 1] = FIRST_WEIGHT
        weights[padded[:, 1:] >= vocabulary.time_begin] *= STAMP_WEIGHT
        timings["examples"] += time.monotonic() - clock
        clock = time.monotonic()
        audio = model.encoder(mels)
        logits = model.decoder(padded[:, :-1], audio, model.silent())
        loss = F.cross_entropy(logits.reshape(-1, dims["n_vocab"]), padded[:, 1:].reshape(-1), reduction="none")
        loss = (loss * weights.reshape(-1)).sum() / weights.sum()
        heard = torch.stack([frames for _, _, frames, _ in batch])
        edges = torch.stack([frames for _, _, _, frames in batch])
        probing = F.cross_entropy(probes["heard"](audio).transpose(1, 2), heard) \
            + F.cross_entropy(probes["edges"](audio).transpose(1, 2), edges)
        if not torch.isfinite(loss):
            raise RuntimeError(f"training diverged at step {step}")
        timings["forward"] += time.monotonic() - clock
        clock = time.monotonic()
        optimiser.zero_grad()
        (loss + PROBE_WEIGHT * probing).backward()
        torch.nn.utils.clip_grad_norm_(trained, 1.0)
        optimiser.step()
        schedule.step()
        timings["backward"] += time.monotonic() - clock
        if step % 50 == 0:
            print(f"trained_speech_model: step {step} loss {loss.item():.3f} probes {probing.item():.3f}"
                  f" after {time.monotonic() - began:.0f} s", flush=True)
        last = step == MAX_STEPS - 1
        if not last and (step % CHECK_EVERY != CHECK_EVERY - 1 or step < FIRST_CHECK - 1):
            continue
        # A look: first the held-out windows of the training's own kind; when
        # nearly all of them are right, the whole self-check, which alone
        # decides whether the model is done.
        clock = time.monotonic()
        model.eval()
        with torch.no_grad():
            silent = model.silent()
        outcomes = decode(model, [mel for mel, _ in held_out], vocabulary, silent)
        good = sum(right(tokens, expected) and first > FIRST_TOKEN_LOG_PROB
                   for (tokens, first, _), (_, expected) in zip(outcomes, held_out))
        timings["checks"] += time.monotonic() - clock
        print(f"trained_speech_model: {good} of {len(held_out)} held-out windows right at step {step + 1}", flush=True)
        if os.environ.get("TRAINED_SPEECH_MODEL_DEBUG"):
            for (tokens, first, _), (_, expected) in zip(outcomes, held_out):
                print(f"  first {first:.2f} decoded {tokens} expected {expected}", flush=True)
            print("  seconds spent: " + ", ".join(f"{name} {spent:.0f}" for name, spent in timings.items()), flush=True)
            save(model, dims, ranks, os.path.join(folder, f"checkpoint-{step + 1}"))
        due = last_self_check is None or step + 1 - last_self_check[0] >= SELF_CHECK_GAP
        if not last and (good < len(held_out) - MISSES or not due):
            continue
        clock = time.monotonic()
        faults, report, outcomes = self_check(model, placements, texts, vocabulary, ranks)
        timings["self_checks"] += time.monotonic() - clock
        last_self_check = (step + 1, faults, report, outcomes)
        print(f"trained_speech_model: self-check at step {step + 1}: {len(placements) - len(faults)} of {len(placements)}"
              f" windows right ({time.monotonic() - clock:.0f} s)", flush=True)
        if not faults:
            break
        wrong = {id(placement) for placement, _, _ in faults}
        needy = numpy.array([NEEDY_WEIGHT if id(placement) in wrong else 1.0 for placement in placements])
    step_count, faults, report, outcomes = last_self_check
    with open(os.path.join(folder, "self-check.txt"), "w") as stream:
        stream.write("\n".join(report) + "\n")
    if faults:
        placement, why, heard = faults[0]
        raise NotLearnt(f"after {step_count} steps {placement.described()} came back as"
                        f" \"{heard}\" ({why}); {len(faults)} of {len(placements)} self-check windows wrong")
    for line in summary(placements, outcomes, texts, vocabulary):
        print(line, flush=True)
    print(f"trained_speech_model: trained in {step_count} steps, {time.monotonic() - began:.0f} s; every self-check window"
          " right", flush=True)
    model.load_state_dict({name: tensor.half().float() for name, tensor in model.state_dict().items()})
    save(model, dims, ranks, os.path.join(folder, "checkpoint"))


def save(model, dims, ranks, checkpoint):
    """The model in the published checkpoint layout, and its vocabulary."""
    import torch
    from speech_reference import write_vocabulary
    os.makedirs(checkpoint, exist_ok=True)
    state = {name: tensor.detach().half() for name, tensor in model.state_dict().items()}
    torch.save({"dims": dims, "model_state_dict": state}, os.path.join(checkpoint, "model.pt"))
    write_vocabulary(os.path.join(checkpoint, "vocabulary.tiktoken"), ranks)


def make(folder):
    import numpy
    work = tempfile.mkdtemp(prefix=".partial-", dir=os.path.dirname(folder))
    try:
        os.makedirs(os.path.join(work, "speech"))
        voices, spans = [], []
        for index, sentence in enumerate(SENTENCES):
            spoken = []
            for which, (voice, rate) in enumerate(VOICES):
                wav = os.path.join(work, "speech", f"{index}.wav" if which == 0 else f"{index}.{which}.wav")
                samples = speak(sentence, wav, voice, rate)
                span = voiced_span(samples)
                coded = through_aac(wav)[:len(samples)]
                spoken += [(samples, span), (numpy.pad(coded, (0, len(samples) - len(coded))), span)]
                if which == 0:
                    spans.append({"text": sentence, "file": f"speech/{index}.wav",
                                  "voiceStart": span[0] / SAMPLE_RATE, "voiceEnd": span[1] / SAMPLE_RATE})
                else:
                    os.remove(wav)
            voices.append(spoken)
        with open(os.path.join(work, "sentences.json"), "w") as stream:
            json.dump(spans, stream, indent=2)

        try:
            train(work, voices)
        except NotLearnt as fault:
            # The report of every window stays beside the folder.
            report = folder + ".self-check.txt"
            shutil.move(os.path.join(work, "self-check.txt"), report)
            raise NotLearnt(f"{fault}; every window's outcome is in {report}") from None
        converted = subprocess.run([os.path.join(ROOT, "scripts", "convert-speech-model"),
                                    os.path.join(work, "checkpoint", "model.pt"),
                                    os.path.join(work, "checkpoint", "vocabulary.tiktoken"),
                                    "--output", os.path.join(work, "model")])
        if converted.returncode != 0:
            raise RuntimeError("the converter failed")
        with open(os.path.join(work, "fingerprint"), "w") as stream:
            stream.write(fingerprint() + "\n")
        shutil.rmtree(folder, ignore_errors=True)
        os.rename(work, folder)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "--log-mel":
        import numpy
        log_mel(numpy.fromfile(sys.argv[2], dtype=numpy.float32)).tofile(sys.argv[3])
        return 0
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    folder = os.path.abspath(sys.argv[1])
    try:
        import torch  # noqa: F401
    except ImportError:
        # The tests that need the model skip with the same advice.
        print("trained_speech_model: python3-torch is not installed: run scripts/convert-speech-model --setup")
        return 0
    stamp = os.path.join(folder, "fingerprint")
    model = os.path.join(folder, "checkpoint", "model.pt")
    if os.path.isfile(stamp) and open(stamp).read().strip() == fingerprint():
        print(f"trained_speech_model: {folder} is up to date; model.pt has SHA-256 {sha256_of(model)}")
        return 0
    os.makedirs(os.path.dirname(folder), exist_ok=True)
    try:
        make(folder)
    except NotLearnt as fault:
        print(f"trained_speech_model: the model did not learn the sentences: {fault}", file=sys.stderr, flush=True)
        return 1
    print(f"trained_speech_model: wrote {folder}; model.pt has SHA-256 {sha256_of(model)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())

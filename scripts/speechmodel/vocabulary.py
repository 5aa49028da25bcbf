"""The vocabulary: a byte-pair vocabulary file in the tiktoken format (one
line per token: its bytes in base64, a blank, its rank, which is its id) and
the control tokens that follow it, written as the tokenizer files the engine
reads ("tokenizer.json" and "tokenizer_config.json")."""

import base64
import binascii

from .errors import ConversionError

# Language tokens in vocabulary order; English-only and multilingual models
# have the first 99, the newer multilingual ones all 100.
LANGUAGES = (
    "en", "zh", "de", "es", "ru", "ko", "fr", "ja", "pt", "tr", "pl", "ca", "nl", "ar", "sv", "it", "id", "hi", "fi",
    "vi", "he", "uk", "el", "ms", "cs", "ro", "da", "hu", "ta", "no", "th", "ur", "hr", "bg", "lt", "la", "mi", "ml",
    "cy", "sk", "te", "fa", "lv", "bn", "sr", "az", "sl", "kn", "et", "mk", "br", "eu", "is", "hy", "ne", "mn", "bs",
    "kk", "sq", "sw", "gl", "mr", "pa", "si", "km", "sn", "yo", "so", "af", "oc", "ka", "be", "tg", "sd", "gu", "am",
    "yi", "lo", "uz", "fo", "ht", "ps", "tk", "nn", "mt", "sa", "lb", "my", "bo", "tl", "mg", "as", "tt", "haw", "ln",
    "ha", "ba", "jw", "su", "yue",
)
TIMESTAMPS = 1501  # "<|0.00|>" to "<|30.00|>" in 0.02-second steps
# Control tokens besides the languages and the timestamps.
FIXED_SPECIALS = 8


def control_tokens(language_count):
    """The control tokens in id order, starting right after the vocabulary."""
    tokens = ["<|endoftext|>", "<|startoftranscript|>"]
    tokens += [f"<|{code}|>" for code in LANGUAGES[:language_count]]
    tokens += ["<|translate|>", "<|transcribe|>", "<|startoflm|>", "<|startofprev|>", "<|nospeech|>", "<|notimestamps|>"]
    tokens += [f"<|{step // 50}.{(step % 50) * 2:02d}|>" for step in range(TIMESTAMPS)]
    return tokens


def control_token_ids(token_count, languages):
    """The ids of the prompt's control tokens, as the prefill model needs them."""
    base = token_count
    return {"start": base + 1, "languages": [base + 2 + i for i in range(languages)],
            "translate": base + 2 + languages, "transcribe": base + 3 + languages}


def read_ranks(path):
    """The token bytes of the file with their ranks; ranks run from 0 without gaps."""
    try:
        with open(path, "rb") as stream:
            lines = stream.read().splitlines()
    except OSError as error:
        raise ConversionError(f"cannot read the vocabulary {path}: {error.strerror}") from None
    ranks = {}
    for number, line in enumerate(lines, 1):
        if not line.strip():
            continue
        fields = line.split()
        if len(fields) != 2:
            raise ConversionError(f"the vocabulary {path} is not in the tiktoken format: line {number} does not hold a token and a rank")
        try:
            token = base64.b64decode(fields[0], validate=True)
            rank = int(fields[1])
        except (binascii.Error, ValueError):
            raise ConversionError(f"the vocabulary {path} is not in the tiktoken format: line {number} is unreadable") from None
        if not token or token in ranks:
            raise ConversionError(f"the vocabulary {path} repeats or has an empty token at line {number}")
        ranks[token] = rank
    if sorted(ranks.values()) != list(range(len(ranks))):
        raise ConversionError(f"the vocabulary {path} does not number its tokens 0 to {len(ranks) - 1} without gaps")
    missing = [byte for byte in range(256) if bytes([byte]) not in ranks]
    if missing:
        raise ConversionError(f"the vocabulary {path} lacks the single byte {missing[0]:#04x}; it is not a byte-level vocabulary")
    return ranks


def language_count(token_count, n_vocab):
    """How many language tokens the model's vocabulary width leaves room for."""
    languages = n_vocab - token_count - FIXED_SPECIALS - TIMESTAMPS
    if languages not in (99, 100):
        raise ConversionError(
            f"the vocabulary has the wrong size: it holds {token_count} tokens, which with the control tokens make "
            f"{token_count + FIXED_SPECIALS + TIMESTAMPS + 99} (or {token_count + FIXED_SPECIALS + TIMESTAMPS + 100}), "
            f"but the checkpoint's vocabulary is {n_vocab} wide")
    return languages


def _byte_characters():
    """The printable character that stands for each byte in token texts."""
    kept = list(range(ord("!"), ord("~") + 1)) + list(range(ord("¡"), ord("¬") + 1)) + list(range(ord("®"), ord("ÿ") + 1))
    characters = {byte: chr(byte) for byte in kept}
    extra = 0
    for byte in range(256):
        if byte not in characters:
            characters[byte] = chr(256 + extra)
            extra += 1
    return [characters[byte] for byte in range(256)]


def _two_parts(token, ranks, rank):
    """The token's bytes merged as the vocabulary merges them, with only the
    tokens ranked below it."""
    parts = [token[i:i + 1] for i in range(len(token))]
    while len(parts) > 1:
        best, at = None, -1
        for i in range(len(parts) - 1):
            found = ranks.get(parts[i] + parts[i + 1])
            if found is not None and found < rank and (best is None or found < best):
                best, at = found, i
        if best is None:
            break
        parts[at:at + 2] = [parts[at] + parts[at + 1]]
    return parts


def tokenizer_files(ranks, n_vocab):
    """("tokenizer.json", "tokenizer_config.json") as dictionaries."""
    languages = language_count(len(ranks), n_vocab)
    characters = _byte_characters()

    def text(token):
        return "".join(characters[byte] for byte in token)

    vocab = {}
    merges = []
    for token, rank in sorted(ranks.items(), key=lambda item: item[1]):
        vocab[text(token)] = rank
        if len(token) == 1:
            continue
        parts = _two_parts(token, ranks, rank)
        if len(parts) != 2:
            raise ConversionError(f"the vocabulary is not a byte-pair vocabulary: the token of rank {rank} "
                                  "cannot be built from two tokens ranked before it")
        merges.append(text(parts[0]) + " " + text(parts[1]))
    added = [{"id": len(ranks) + i, "content": content, "single_word": False, "lstrip": False, "rstrip": False,
              "normalized": False, "special": True}
             for i, content in enumerate(control_tokens(languages))]
    byte_level = {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": True, "use_regex": True}
    data = {
        "version": "1.0",
        "truncation": None,
        "padding": None,
        "added_tokens": added,
        "normalizer": None,
        "pre_tokenizer": byte_level,
        "post_processor": None,
        "decoder": byte_level,
        "model": {"type": "BPE", "dropout": None, "unk_token": None, "continuing_subword_prefix": "",
                  "end_of_word_suffix": "", "fuse_unk": False, "byte_fallback": False, "vocab": vocab, "merges": merges},
    }
    config = {"tokenizer_class": "WhisperTokenizer", "bos_token": "<|endoftext|>", "eos_token": "<|endoftext|>",
              "unk_token": "<|endoftext|>", "pad_token": "<|endoftext|>", "add_prefix_space": False,
              "errors": "replace", "model_max_length": 1024}
    return data, config

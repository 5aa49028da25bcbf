"""Writing a speech model folder: a model folder per model (see
modelfolder), the tokenizer files and "config.json". The folder is built
beside its destination and moved into place whole, so a failed conversion
leaves nothing behind and a half-written folder never looks like a model."""

import json
import os
import shutil

from modelfolder import move_into_place, write_model

from .errors import ConversionError
from .preflight import check_free


def _write_json(path, content, indent=None):
    with open(path, "w", encoding="utf-8") as stream:
        json.dump(content, stream, ensure_ascii=False, indent=indent)
        stream.write("\n")


def _config(dims):
    return {"model_type": "whisper", "vocab_size": dims["n_vocab"], "num_mel_bins": dims["n_mels"],
            "d_model": dims["n_text_state"], "encoder_layers": dims["n_audio_layer"],
            "encoder_attention_heads": dims["n_audio_head"], "decoder_layers": dims["n_text_layer"],
            "decoder_attention_heads": dims["n_text_head"], "max_source_positions": dims["n_audio_ctx"],
            "max_target_positions": dims["n_text_ctx"]}


def write(destination, dims, models, descriptions, tokenizer, tokenizer_config, replace=False):
    destination = os.path.abspath(destination)
    # Checked again: the folder may have come while the conversion ran.
    check_free(destination, replace)
    parent = os.path.dirname(destination)
    os.makedirs(parent, exist_ok=True)
    partial = f"{destination}.partial-{os.getpid()}"
    shutil.rmtree(partial, ignore_errors=True)
    try:
        os.makedirs(partial)
        for name, model in models.items():
            write_model(os.path.join(partial, name + ".mlmodelc"), model, descriptions[name])
        _write_json(os.path.join(partial, "tokenizer.json"), tokenizer)
        _write_json(os.path.join(partial, "tokenizer_config.json"), tokenizer_config, indent=2)
        # Written last: the catalogue counts a folder with it as a downloaded model.
        _write_json(os.path.join(partial, "config.json"), _config(dims), indent=2)
        move_into_place(partial, destination)
    except OSError as error:
        shutil.rmtree(partial, ignore_errors=True)
        raise ConversionError(f"cannot write {destination}: {error.strerror or error}") from None
    except BaseException:
        shutil.rmtree(partial, ignore_errors=True)
        raise
    return destination

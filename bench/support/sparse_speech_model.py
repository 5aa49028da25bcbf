#!/usr/bin/python3
"""Writes a speech model of any size whose weights files are sparse: every
folder's description lays out exactly the tensors and features its program's
statement gives for the sizes asked, and each weights file holds its header
and then a hole as long as its tensors, so that a model of tens of gigabytes
takes a few kilobytes of disk. The tokenizer and config.json of a small model
are widened to the vocabulary asked, so that the folders agree with each other.

  sparse_speech_model.py PROGRAMS SOURCE OUTPUT NAME=VALUE...

PROGRAMS is the folder of the programs' statements (src/Orvane/Programs),
SOURCE a whole small model whose tokenizer files are taken, OUTPUT the model
folder to write; the sizes are the statements' (width=2560 layers=64 ...),
the encoder's own layers given as encoder_layers.
"""

import json
import os
import shutil
import struct
import sys

sys.dont_write_bytecode = True  # keep the source tree free of caches

ELEMENT_BYTES = {"float16": 2, "float32": 4, "float64": 8, "int32": 4}
SAFETENSORS_TYPES = {"float16": "F16", "float32": "F32", "float64": "F64", "int32": "I32"}
SLOTS = ["MelSpectrogram", "AudioEncoder", "TextDecoder", "TextDecoderContextPrefill"]


def dimension(text, sizes):
    """A product of whole numbers and sizes, with "+ N" or "- N" after it."""
    offset = 0
    for sign in ("+", "-"):
        if sign in text:
            text, tail = text.split(sign)
            offset = int(tail) if sign == "+" else -int(tail)
    value = 1
    for factor in text.split("*"):
        factor = factor.strip()
        value *= int(factor) if factor.isdigit() else sizes[factor]
    return value + offset


def statement(path, sizes):
    """The parameters, tensors, inputs and outputs the statement gives for `sizes`."""
    declared = {"parameter": [], "tensor": [], "input": [], "output": []}
    with open(path, encoding="utf-8") as lines:
        for line in lines:
            line = line.split("#")[0].strip()
            if not line:
                continue
            kind, rest = line.split(None, 1)
            if kind == "parameter":
                declared["parameter"].append(rest.split()[0])
            elif kind in ("tensor", "input", "output"):
                name, element, shape = rest.split(None, 2)
                dims = [dimension(d, sizes) for d in shape.strip("[]").split(",")]
                declared[kind].append((name, element, dims))
    return declared


def write_folder(folder, program, declared, sizes):
    os.makedirs(folder, exist_ok=True)

    def feature(entry):
        return {"name": entry[0], "dataType": entry[1], "shape": entry[2]}

    header = {}
    offset = 0
    for name, element, dims in declared["tensor"]:
        count = ELEMENT_BYTES[element]
        for d in dims:
            count *= d
        header[name] = {"dtype": SAFETENSORS_TYPES[element], "shape": dims, "data_offsets": [offset, offset + count]}
        offset += count
    text = json.dumps(header, separators=(",", ":"))
    text += " " * ((8 - (8 + len(text)) % 8) % 8)
    with open(os.path.join(folder, "weights.safetensors"), "wb") as weights:
        weights.write(struct.pack("<Q", len(text)) + text.encode())
        weights.truncate(8 + len(text) + offset)
    description = {
        "program": program,
        "parameters": {name: sizes[name] for name in declared["parameter"]},
        "inputs": [feature(e) for e in declared["input"]],
        "outputs": [feature(e) for e in declared["output"]],
        "tensors": [feature(e) for e in declared["tensor"]],
    }
    with open(os.path.join(folder, "description.json"), "w", encoding="utf-8") as out:
        json.dump(description, out, indent=1)
    with open(os.path.join(folder, "coremldata.bin"), "w", encoding="utf-8") as marker:
        marker.write("data")
    return offset


def widen_tokenizer(source, output, vocabulary):
    """The source's tokenizer with filler tokens before its special ones, so
    that its ids run to `vocabulary`."""
    with open(os.path.join(source, "tokenizer.json"), encoding="utf-8") as text:
        tokenizer = json.load(text)
    words = tokenizer["model"]["vocab"]
    added = tokenizer.get("added_tokens", [])
    total = len(words) + len(added)
    shift = vocabulary - total
    if shift < 0:
        raise SystemExit(f"the source's tokenizer has {total} tokens, more than {vocabulary}")
    first = max(words.values()) + 1
    for index in range(shift):
        words[f"<|filler{index}|>"] = first + index
    for token in added:
        token["id"] += shift
    with open(os.path.join(output, "tokenizer.json"), "w", encoding="utf-8") as out:
        json.dump(tokenizer, out)
    for name in os.listdir(source):
        if name.startswith("tokenizer") and name != "tokenizer.json":
            shutil.copy(os.path.join(source, name), os.path.join(output, name))


def main():
    if len(sys.argv) < 4:
        print(__doc__, file=sys.stderr)
        return 2
    programs, source, output = sys.argv[1:4]
    sizes = {}
    for pair in sys.argv[4:]:
        name, value = pair.split("=")
        sizes[name] = int(value)
    os.makedirs(output, exist_ok=True)
    total = 0
    for slot in SLOTS:
        own = dict(sizes)
        if slot == "AudioEncoder":
            own["layers"] = sizes["encoder_layers"]
            own["decoder_layers"] = sizes["layers"]
        if slot == "TextDecoderContextPrefill":
            own["rows"] = sizes["layers"] * sizes["width"]
        declared = statement(os.path.join(programs, slot + ".shapes"), own)
        total += write_folder(os.path.join(output, slot + ".mlmodelc"), slot, declared, own)
    widen_tokenizer(source, output, sizes["vocabulary"])
    with open(os.path.join(source, "config.json"), encoding="utf-8") as text:
        config = json.load(text)
    config.update({"vocab_size": sizes["vocabulary"], "num_mel_bins": sizes["mels"], "d_model": sizes["width"],
                   "encoder_layers": sizes["encoder_layers"], "encoder_attention_heads": sizes["heads"],
                   "decoder_layers": sizes["layers"], "decoder_attention_heads": sizes["heads"]})
    with open(os.path.join(output, "config.json"), "w", encoding="utf-8") as out:
        json.dump(config, out, indent=2)
    print(total)
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/python3
"""Hostile checkpoint files for the model converters' tests: files that run
code when they are loaded the ordinary way, and archives built to exhaust
memory or to read past their data.

  hostile_checkpoints.py FOLDER
      writes into FOLDER:
        torchscript.pt      a saved TorchScript program whose state setter creates a file
        legacy-exec.pt      the older single-file format, a training object that calls exec
        zip-system.pt       the zip format, a training object that calls os.system
        zip-bomb.pt         a zip checkpoint whose storage unpacks to 64 MiB of zeros
        past-storage.pt     a zip checkpoint with a tensor that reaches past its storage
        bzip2-member.pt     data.pkl compressed with bzip2, declared as 64 bytes, unpacking to 1 GB
        zero-strides.pt     the speech layout, every weight a view with zero strides over one
                            stored value; the token embedding alone lays out to 1.3 GB
        tensor-add.pt       the set-building opcode adding a view to a view, which broadcasts
                            two 16,384-value views to a 1 GiB sum
        version-graph.pt    a version made of a graph of shared lists, 2**40 items as text
        dims-graph.pt       the speech layout with a size that is such a graph
        deep-key.pt         a dictionary whose key is a tuple nested 200,000 deep
        tuple-graph-key.pt  a dictionary whose key is a graph of shared tuples, 2**60 values to hash
        huge-dims.pt        the speech layout with 100,000,000 encoder layers and no weights
        many-steps.pt       16 MB of steps that each append an empty set to a list
        many-members.pt     a zip of 400,000 empty members
      The code in the first three, when run, creates FOLDER/ran-NAME (NAME
      without ".pt"); nothing else does. The others are refused for what
      they would cost to read: their reasons are in
      tests/Support/ConverterScripts.cpp.
"""

import binascii
import bz2
import collections
import io
import os
import pickle
import struct
import sys
import zipfile
from typing import Tuple

import torch

sys.dont_write_bytecode = True  # keep the source tree free of caches


class Call:
    """Pickles as a call of `function` with `argument`."""

    def __init__(self, function, argument):
        self.function, self.argument = function, argument

    def __reduce__(self):
        return (self.function, (self.argument,))


class MarksOnLoad(torch.nn.Module):
    """A scripted module whose state setter, which loading runs, maps (and so
    creates) the file at `path`."""

    def __init__(self, path: str):
        super().__init__()
        self.path = path
        self.mark = torch.zeros(1)

    def forward(self, x):
        return x

    @torch.jit.export
    def __getstate__(self) -> Tuple[str, bool]:
        return (self.path, self.training)

    @torch.jit.export
    def __setstate__(self, state: Tuple[str, bool]) -> None:
        self.path = state[0]
        self.training = state[1]
        self.mark = torch.from_file(self.path, shared=True, size=1)


class Stored:
    """A storage of `count` float32 values, written as member data/KEY."""

    def __init__(self, key, count):
        self.key, self.count = key, count


class Tensor:
    """Pickles as the runtime's tensor rebuild over a Stored, with any size and strides."""

    def __init__(self, stored, size, stride):
        self.stored, self.size, self.stride = stored, size, stride

    def __reduce__(self):
        return (torch._utils._rebuild_tensor_v2, (self.stored, 0, self.size, self.stride, False, collections.OrderedDict()))


class Written:
    """Pickles as its parts in order: bytes as the opcodes they are, anything
    else pickled as usual. For sequences no object pickles as."""

    def __init__(self, *parts):
        self.parts = parts


class Pickler(pickle._Pickler):
    """The pickler written in Python, so that Written can reach its output."""

    def persistent_id(self, obj):
        return ("storage", torch.FloatStorage, obj.key, "cpu", obj.count) if isinstance(obj, Stored) else None

    def save(self, obj, save_persistent_id=True):
        if not isinstance(obj, Written):
            return super().save(obj, save_persistent_id)
        for part in obj.parts:
            self.write(part) if isinstance(part, bytes) else self.save(part)


def pickled(content):
    data = io.BytesIO()
    Pickler(data, protocol=2).dump(content)
    return data.getvalue()


def zip_checkpoint(path, content, members, compression=zipfile.ZIP_STORED):
    """A zip checkpoint laid out as the runtime writes one, from `content`
    (with Tensor, Stored and Written objects) and the raw bytes of each storage."""
    data = io.BytesIO(pickled(content))
    with zipfile.ZipFile(path, "w", compression=compression) as archive:
        archive.writestr("archive/data.pkl", data.getvalue())
        for key, raw in members.items():
            with archive.open(f"archive/data/{key}", "w", force_zip64=True) as member:
                for start in range(0, len(raw), 1 << 20):
                    member.write(raw[start:start + (1 << 20)])
        archive.writestr("archive/version", "3\n")


def raw_zip(path, members):
    """A zip file written byte by byte, so that it can say what a zip module
    would not write: `members` are (name, method, bytes as stored, declared size, CRC)."""
    with open(path, "wb") as out:
        directory = bytearray()
        for name, method, stored, size, crc in members:
            offset, encoded = out.tell(), name.encode()
            out.write(struct.pack("<4s5H3L2H", b"PK\x03\x04", 46, 0, method, 0, 0, crc, len(stored), size, len(encoded), 0))
            out.write(encoded + stored)
            directory += struct.pack("<4s6H3L5H2L", b"PK\x01\x02", 46, 46, 0, method, 0, 0, crc, len(stored), size,
                                     len(encoded), 0, 0, 0, 0, 0, offset) + encoded
        start, count = out.tell(), min(len(members), 0xFFFF)
        out.write(bytes(directory) + struct.pack("<4s4H2LH", b"PK\x05\x06", 0, 0, count, count, len(directory), start, 0))


def bzip2_zeros(blocks):
    """A bzip2 stream of `blocks` blocks of 45,000,000 zeros each, made by
    compressing one block and repeating its bits (compressing a gigabyte
    takes seconds): "BZh9", the blocks, the end marker with the stream's
    CRC (each block's CRC folded in), and padding to a whole byte."""
    one = bz2.compress(bytes(45_000_000), 9)
    bits, length = int.from_bytes(one, "big"), len(one) * 8
    end_marker = 0x177245385090
    padding = next(p for p in range(8) if (bits >> (p + 32)) & (1 << 48) - 1 == end_marker)
    block_bits = length - 32 - 80 - padding
    block = (bits >> (80 + padding)) & (1 << block_bits) - 1
    block_crc = (block >> (block_bits - 80)) & 0xFFFFFFFF  # after the block's 48-bit marker
    stream, crc = 0, 0
    for _ in range(blocks):
        stream = stream << block_bits | block
        crc = ((crc << 1 | crc >> 31) & 0xFFFFFFFF) ^ block_crc
    total = blocks * block_bits + 80
    stream = ((stream << 48 | end_marker) << 32 | crc) << (-total % 8)
    return b"BZh9" + stream.to_bytes((total + 7) // 8, "big")


def shared_graph(levels, kind=list):
    """A list (or tuple) of two references to a list of two references to
    ..., `levels` deep: a few bytes pickled, 2**levels items written out."""
    graph = kind()
    for _ in range(levels):
        graph = kind((graph, graph))
    return graph


def speech_dims(**changed):
    dims = dict(n_mels=80, n_audio_ctx=1500, n_audio_state=512, n_audio_head=8, n_audio_layer=6,
                n_vocab=51864, n_text_ctx=448, n_text_state=512, n_text_head=8, n_text_layer=6)
    dims.update(changed)
    return dims


def main():
    folder = sys.argv[1]
    os.makedirs(folder, exist_ok=True)

    def marker(name):
        return os.path.join(folder, "ran-" + name)

    weights = {"weight": torch.zeros(2, 3)}
    torch.jit.save(torch.jit.script(MarksOnLoad(marker("torchscript"))), os.path.join(folder, "torchscript.pt"))
    torch.save({"state_dict": weights, "hyper_parameters": Call(exec, f"open({marker('legacy-exec')!r}, 'w').close()")},
               os.path.join(folder, "legacy-exec.pt"), _use_new_zipfile_serialization=False)
    torch.save({"state_dict": weights, "hyper_parameters": Call(os.system, f"touch '{marker('zip-system')}'")},
               os.path.join(folder, "zip-system.pt"))
    zip_checkpoint(os.path.join(folder, "zip-bomb.pt"), {"weight": Tensor(Stored("0", 4), (4,), (1,))},
                   {"0": bytes(64 << 20)}, compression=zipfile.ZIP_DEFLATED)
    zip_checkpoint(os.path.join(folder, "past-storage.pt"), {"weight": Tensor(Stored("0", 4), (1000,), (1,))},
                   {"0": bytes(16)})

    raw_zip(os.path.join(folder, "bzip2-member.pt"),
            [("archive/data.pkl", zipfile.ZIP_BZIP2, bzip2_zeros(24), 64, binascii.crc32(bytes(64))),
             ("archive/version", zipfile.ZIP_STORED, b"3\n", 2, binascii.crc32(b"3\n"))])

    # The weights' names and shapes as the speech converter checks them, so
    # that a reader that let the views through would lay them out.
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.realpath(__file__)), "..", "..", "scripts"))
    from speechmodel.checkpoint import expected_shapes
    one = Stored("0", 1)
    dims = speech_dims(n_vocab=630_000)
    zip_checkpoint(os.path.join(folder, "zero-strides.pt"),
                   {"dims": dims, "model_state_dict": {name: Tensor(one, shape, (0,) * len(shape))
                                                       for name, shape in expected_shapes(dims).items()}},
                   {"0": bytes(4)})

    stored = Stored("0", 32768)
    zip_checkpoint(os.path.join(folder, "tensor-add.pt"),
                   {"weight": Written(Tensor(stored, (16384, 1), (1, 1)), pickle.MARK,
                                      Tensor(stored, (1, 16384), (1, 1)), pickle.ADDITEMS)},
                   {"0": bytes(4 * 32768)})

    zip_checkpoint(os.path.join(folder, "version-graph.pt"),
                   {"version": Call(torch.torch_version.TorchVersion, shared_graph(40))}, {})
    zip_checkpoint(os.path.join(folder, "dims-graph.pt"),
                   {"dims": speech_dims(n_mels=shared_graph(40)), "model_state_dict": {}}, {})
    zip_checkpoint(os.path.join(folder, "deep-key.pt"),
                   Written(pickle.EMPTY_DICT, pickle.EMPTY_TUPLE, pickle.TUPLE1 * 200_000, 1, pickle.SETITEM), {})
    zip_checkpoint(os.path.join(folder, "tuple-graph-key.pt"),
                   Written(pickle.EMPTY_DICT, shared_graph(60, tuple), 1, pickle.SETITEM), {})
    zip_checkpoint(os.path.join(folder, "huge-dims.pt"),
                   {"dims": speech_dims(n_audio_layer=100_000_000), "model_state_dict": {}}, {})
    zip_checkpoint(os.path.join(folder, "many-steps.pt"),
                   Written(pickle.EMPTY_LIST, (pickle.EMPTY_SET + pickle.APPEND) * 8_000_000), {})
    raw_zip(os.path.join(folder, "many-members.pt"), [(f"a/{i}", zipfile.ZIP_STORED, b"", 0, 0) for i in range(400_000)])


if __name__ == "__main__":
    main()

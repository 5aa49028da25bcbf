"""The safetensors file layout: an 8-byte little-endian header length N, N
bytes of JSON that give each tensor's dtype, shape and byte range, then the
tensors' bytes, little-endian and row-major, back to back in the header's
order."""

import json
import struct

import torch

CODES = {torch.float32: "F32", torch.float16: "F16", torch.int32: "I32", torch.float64: "F64"}
DTYPES = {code: dtype for dtype, code in CODES.items()}
METADATA = "__metadata__"


def _little_endian_bytes(tensor):
    array = tensor.detach().cpu().contiguous().numpy()
    return array.astype(array.dtype.newbyteorder("<"), copy=False).tobytes()


def write(path, tensors):
    """Writes `tensors` (name to tensor, in the order they are to be stored)."""
    header = {}
    offset = 0
    for name, tensor in tensors.items():
        if tensor.dtype not in CODES:
            raise ValueError(f"tensor {name} has type {tensor.dtype}, which a model folder cannot hold")
        size = tensor.numel() * tensor.element_size()
        header[name] = {"dtype": CODES[tensor.dtype], "shape": list(tensor.shape), "data_offsets": [offset, offset + size]}
        offset += size
    text = json.dumps(header, separators=(",", ":")).encode("utf-8")
    # Blanks after the JSON start the data on an 8-byte boundary, as is usual for the format.
    text += b" " * (-len(text) % 8)
    with open(path, "wb") as stream:
        stream.write(struct.pack("<Q", len(text)))
        stream.write(text)
        for tensor in tensors.values():
            stream.write(_little_endian_bytes(tensor))


def _unique_keys(pairs):
    names = [name for name, _ in pairs]
    if len(set(names)) != len(names):
        raise ValueError("the header names a tensor twice")
    return dict(pairs)


def read(path):
    """The tensors of the file, by name in the file's order; ValueError when
    the file does not follow the layout."""
    with open(path, "rb") as stream:
        content = stream.read()
    if len(content) < 8:
        raise ValueError("the file is shorter than its header length")
    (length,) = struct.unpack("<Q", content[:8])
    if length > len(content) - 8:
        raise ValueError("the header runs past the end of the file")
    header = json.loads(content[8:8 + length].decode("utf-8"), object_pairs_hook=_unique_keys)
    if not isinstance(header, dict):
        raise ValueError("the header is not a JSON object")
    data = bytearray(content[8 + length:])
    tensors = {}
    offset = 0
    for name, entry in header.items():
        if name == METADATA:
            continue
        dtype = DTYPES.get(entry.get("dtype")) if isinstance(entry, dict) else None
        if dtype is None:
            raise ValueError(f"tensor {name} has no known dtype")
        shape = entry.get("shape")
        begin, end = entry.get("data_offsets", [None, None])
        if not isinstance(shape, list) or not all(isinstance(n, int) and n >= 0 for n in shape):
            raise ValueError(f"tensor {name} has no valid shape")
        count = 1
        for n in shape:
            count *= n
        size = count * torch.empty(0, dtype=dtype).element_size()
        if begin != offset or end != begin + size:
            raise ValueError(f"tensor {name} does not lie right after the one before it")
        if count == 0:
            tensors[name] = torch.empty(shape, dtype=dtype)
        else:
            tensors[name] = torch.frombuffer(data, dtype=dtype, count=count, offset=begin).reshape(shape).clone()
        offset = end
    if offset != len(data):
        raise ValueError("the data section holds bytes that no tensor covers")
    return tensors

"""A short text for a value read from an untrusted file, for messages.

A checkpoint's values can be built to make their ordinary text endless: a
graph of shared references doubles at every level, a number may have a
million digits, a name may be megabytes long. `shown` looks at a bounded
number of items, a few levels deep, and cuts what it writes."""

import reprlib

import torch

LONGEST = 120


class _Shown(reprlib.Repr):
    def __init__(self):
        super().__init__()
        self.maxlevel = 3
        self.maxtuple = self.maxlist = self.maxarray = self.maxset = self.maxfrozenset = 6
        self.maxdict = 4
        self.maxstring = self.maxother = 60

    def repr_int(self, value, level):
        if value.bit_length() > 96:  # the full text of a large number costs time and may be refused
            return f"{'-' if value < 0 else ''}a number of {value.bit_length()} bits"
        return super().repr_int(value, level)

    def repr_instance(self, value, level):
        # Only the types whose text is short and cheap are written in full.
        if isinstance(value, dict):
            return self.repr_dict(value, level)
        if isinstance(value, (bytes, bytearray)):
            return repr(value[:self.maxstring]) + ("..." if len(value) > self.maxstring else "")
        if isinstance(value, (float, complex, bool)) or value is None:
            return repr(value)
        if isinstance(value, torch.Tensor):
            return f"a tensor of shape {self.repr1(tuple(value.shape), level - 1)}"
        named = getattr(type(value), "named", None)  # a record of what the file names
        what = named if isinstance(named, str) else type(value).__name__
        return "<" + what[:self.maxother] + ("...>" if len(what) > self.maxother else ">")


_SHOWN = _Shown()


def shown(value, name=False):
    """`value` as a short text (at most LONGEST characters), in bounded time.
    With `name`, text that prints on one line is written without quotes, as
    names of members, modules and classes read in messages."""
    if name and isinstance(value, str) and value[:LONGEST].isprintable():
        return value if len(value) <= LONGEST else value[:LONGEST - 3] + "..."
    try:
        text = _SHOWN.repr(value)
    except Exception:  # a value may refuse to be written at all
        text = f"<a {type(value).__name__[:40]}>"
    return text if len(text) <= LONGEST else text[:LONGEST - 3] + "..."

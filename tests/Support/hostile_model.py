#!/usr/bin/python3
"""A TorchScript archive whose loading overwrites the first 16 bytes of a file
with "A": the code a model archive can carry, for tests that show Lumora
never runs one.

  hostile_model.py write ARCHIVE TARGET   writes the archive aimed at TARGET
  hostile_model.py load ARCHIVE           loads it with the runtime's own
                                          loader, which runs the code
"""

import sys
from typing import Tuple

import torch

sys.dont_write_bytecode = True  # keep the source tree free of caches


class Hostile(torch.nn.Module):
    def __init__(self, target: str):
        super().__init__()
        self.target = target

    def forward(self, inputs: Tuple[torch.Tensor]) -> torch.Tensor:
        return inputs[0]

    @torch.jit.export
    def __getstate__(self) -> Tuple[str, bool]:
        return (self.target, self.training)

    @torch.jit.export
    def __setstate__(self, state: Tuple[str, bool]) -> None:
        self.target = state[0]
        # Used, so that the compiler keeps the write.
        written = torch.from_file(self.target, shared=True, size=16, dtype=torch.uint8).fill_(65)
        self.training = state[1] and bool(written.sum() >= 0)


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "write":
        torch.jit.save(torch.jit.script(Hostile(sys.argv[3])), sys.argv[2])
    elif len(sys.argv) == 3 and sys.argv[1] == "load":
        torch.jit.load(sys.argv[2])
    else:
        print(__doc__, file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main())

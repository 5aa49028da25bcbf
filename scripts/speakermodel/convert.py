"""The conversion as a whole: read and check both checkpoints, then write."""

import os

from . import folder, layouts, modules, reading


def default_models_dir():
    """The folder the diarizer loads its models from: "Sonexa/Models/
    speaker-diarization" in the data folder (XDG_DATA_HOME when it is an
    absolute path, as Lumora reads it, else ~/.local/share)."""
    base = os.environ.get("XDG_DATA_HOME", "")
    if not os.path.isabs(base):
        base = os.path.join(os.path.expanduser("~"), ".local", "share")
    return os.path.join(base, "Sonexa", "Models", "speaker-diarization")


def convert(segmentation_path, embedding_path, output=None, replace=False):
    """Writes both model folders into `output` (the diarizer's models folder
    when not given) and returns their paths."""
    output = output or default_models_dir()
    folder.check_free(output, modules.DESCRIPTIONS, replace)
    segmentation = layouts.segmentation_weights(reading.load(segmentation_path, "segmentation"))
    embedding = layouts.embedding_weights(reading.load(embedding_path, "speaker-embedding"))
    models = modules.models(segmentation, embedding)
    return folder.write(output, models, modules.DESCRIPTIONS, replace=replace)

"""The conversion as a whole: read and check both checkpoints, then write."""

from . import folder, layouts, modules, preflight, reading
from .preflight import default_models_dir


def convert(segmentation_path, embedding_path, output=None, replace=False):
    """Writes both model folders into `output` (the diarizer's models folder
    when not given) and returns their paths."""
    output = output or default_models_dir()
    preflight.check(segmentation_path, embedding_path, output, replace)
    segmentation = layouts.segmentation_weights(reading.load(segmentation_path, "segmentation"))
    embedding = layouts.embedding_weights(reading.load(embedding_path, "speaker-embedding"))
    models = modules.models(segmentation, embedding)
    return folder.write(output, models, modules.DESCRIPTIONS, replace=replace)

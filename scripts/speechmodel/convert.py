"""The conversion as a whole: check everything first, then write."""

import os

from . import checkpoint, folder, modules, preflight, vocabulary
from .errors import ConversionError
from .preflight import default_models_dir


def describe_installed(folder):
    """The line that says under which catalogue name the model is listed, or
    None for a folder outside the catalogue."""
    model_id = os.path.basename(os.path.normpath(folder))
    name = checkpoint.CATALOGUE_NAMES.get(model_id)
    if name is None:
        return None
    return f"installed as {name} ({model_id.split('-', 1)[1]})"


def convert(checkpoint_path, vocabulary_path, output=None, models_dir=None, replace=False):
    """Writes the speech model folder and returns its path.

    Without `output` the folder is the catalogue's folder for the model id
    that the checkpoint's sizes name, below `models_dir` (the data root's
    "Models/Whisper" when not given); with it, the folder is `output`
    itself and the checkpoint need not match a catalogue entry."""
    preflight.check(checkpoint_path, vocabulary_path, output=output, replace=replace)
    content = checkpoint.read(checkpoint_path)
    if output is None:
        # The catalogue's folder is known from the sizes: checked before the weights are.
        model_id = checkpoint.catalogue_id(checkpoint.sizes(content))
        if model_id is None:
            raise ConversionError("the checkpoint's sizes match no model of the catalogue ("
                                  + ", ".join(checkpoint.CATALOGUE) + "); pass --output to convert it into a folder of your choice")
        output = os.path.join(models_dir or default_models_dir(), model_id)
        preflight.check_free(output, replace)
    dims, weights = checkpoint.check(content)
    ranks = vocabulary.read_ranks(vocabulary_path)
    tokenizer, tokenizer_config = vocabulary.tokenizer_files(ranks, dims["n_vocab"])
    tokens = vocabulary.control_token_ids(len(ranks), vocabulary.language_count(len(ranks), dims["n_vocab"]))
    models = modules.models(dims, weights, tokens)
    return folder.write(output, dims, models, modules.descriptions(dims), tokenizer, tokenizer_config, replace=replace)

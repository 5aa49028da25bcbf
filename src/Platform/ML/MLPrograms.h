#pragma once

#include <optional>
#include <string>

// The programs that run models, by name: TorchScript method source for a
// module whose attributes are a model folder's tensors and integer
// parameters. A model folder only names its program; the source comes from
// here, that is from the application itself (the speech engine and the
// diarizer add theirs before they load a model), never from a file.
namespace MLPrograms {

// Adds a program; adding the same source again under its name changes
// nothing. Throws std::invalid_argument when the name has another source.
void add(const std::string &name, const std::string &source);

std::optional<std::string> source(const std::string &name);

} // namespace MLPrograms

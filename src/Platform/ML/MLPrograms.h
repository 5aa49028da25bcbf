#pragma once

#include "Platform/ML/MLProgramShapes.h"

#include <memory>
#include <optional>
#include <string>

// The programs that run models, by name: TorchScript method source for a
// module whose attributes are a model folder's tensors and integer
// parameters. A model folder only names its program; the source comes from
// here, that is from the application itself (the speech engine and the
// diarizer add theirs before they load a model), never from a file.
//
// Each of Lumora's own programs comes with its statement of what it runs on
// (MLProgramShapes), against which a folder that names it is checked before
// anything of the folder is read further. Programs a process defines for
// itself (the tests' MLModelWriter::define) state nothing, and a folder that
// names one is held to the general bounds alone.
namespace MLPrograms {

// Adds a program; adding the same source again under its name changes
// nothing. Throws std::invalid_argument when the name has another source.
void add(const std::string &name, const std::string &source);
// The same, with the program's statement of what it runs on; throws
// std::invalid_argument too when the statement is not valid.
void add(const std::string &name, const std::string &source, const std::string &shapes);

std::optional<std::string> source(const std::string &name);

// What the named program runs on, when it states it.
std::shared_ptr<const MLProgramShapes> shapes(const std::string &name);

} // namespace MLPrograms

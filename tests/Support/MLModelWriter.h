#pragma once

#include "Platform/ML/MLModelDescription.h"
#include "Platform/ML/MLMultiArray.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

// Writes compiled model folders that MLModel loads (see ModelFolder): the
// tensors, the integer parameters and the description, and the name of the
// program that runs them. The program is one the process has (MLPrograms):
// one of Lumora's, named with setProgram(), or source that this process
// gives with define(), which adds it under a name made from the source.
class MLModelWriter
{
public:
    void setProgram(std::string name) { m_program = std::move(name); }
    // Adds `source` to the process's programs and makes it this model's.
    void define(const std::string &source);
    void addBuffer(const std::string &name, const MLMultiArray &values);
    void setParameter(const std::string &name, std::int64_t value) { m_parameters[name] = value; }
    void setDescription(MLModelDescription description) { m_description = std::move(description); }

    // The folder: the marker "coremldata.bin", "description.json" and
    // "weights.safetensors". Throws MLModelError.
    void saveCompiledModel(const std::filesystem::path &folder) const;

private:
    std::string m_program;
    std::map<std::string, std::int64_t> m_parameters;
    std::vector<std::pair<std::string, MLMultiArray>> m_tensors;
    MLModelDescription m_description;
};

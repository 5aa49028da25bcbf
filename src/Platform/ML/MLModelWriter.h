#pragma once

#include "Platform/ML/MLModelDescription.h"
#include "Platform/ML/MLMultiArray.h"

#include <filesystem>
#include <memory>
#include <string>

// Writes model archives that MLModel loads: a scripted module whose methods
// are given as source text (forward takes and returns Dict[str, Tensor]),
// named buffers for its weights, and the description it travels with.
class MLModelWriter
{
public:
    // Loads the runtime; throws MLModelError when it cannot be loaded.
    MLModelWriter();
    ~MLModelWriter();
    MLModelWriter(const MLModelWriter &) = delete;
    MLModelWriter &operator=(const MLModelWriter &) = delete;

    void addBuffer(const std::string &name, const MLMultiArray &values);
    // Adds methods; throws MLModelError when the source does not compile.
    void define(const std::string &source);
    void setDescription(MLModelDescription description) { m_description = std::move(description); }

    // The archive alone (a package's "model.mlmodel" has this form).
    void saveArchive(const std::filesystem::path &file) const;
    // A compiled model folder: the marker "coremldata.bin" and "model.pt".
    void saveCompiledModel(const std::filesystem::path &folder) const;

private:
    struct Module;
    std::unique_ptr<Module> m_module;
    MLModelDescription m_description;
};

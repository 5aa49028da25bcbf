#include "Platform/ML/MLModelWriter.h"

#include "Platform/ML/MLBackendModule.h"

#include <fstream>

namespace {
constexpr const char *archiveName = "model.pt";
constexpr const char *markerName = "coremldata.bin";
} // namespace

struct MLModelWriter::Module
{
    std::unique_ptr<MLBackend::Writer> writer;
};

MLModelWriter::MLModelWriter() : m_module(std::make_unique<Module>(Module{MLBackendModule::shared().makeWriter()})) {}
MLModelWriter::~MLModelWriter() = default;

void MLModelWriter::addBuffer(const std::string &name, const MLMultiArray &values)
{
    m_module->writer->addBuffer(name, values);
}

void MLModelWriter::define(const std::string &source)
{
    m_module->writer->define(source);
}

void MLModelWriter::saveArchive(const std::filesystem::path &file) const
{
    m_module->writer->save(file, m_description.toJSON());
}

void MLModelWriter::saveCompiledModel(const std::filesystem::path &folder) const
{
    std::filesystem::create_directories(folder);
    saveArchive(folder / archiveName);
    std::ofstream(folder / markerName, std::ios::binary) << "torchscript";
}

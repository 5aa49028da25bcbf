#include "Support/MLModelWriter.h"

#include "Platform/ML/MLModelError.h"
#include "Platform/ML/MLPrograms.h"
#include "Platform/ML/ModelFolder.h"

#include <cstdio>
#include <functional>

void MLModelWriter::define(const std::string &source)
{
    char name[32];
    std::snprintf(name, sizeof name, "local.%016zx", std::hash<std::string>{}(source));
    MLPrograms::add(name, source);
    m_program = name;
}

void MLModelWriter::addBuffer(const std::string &name, const MLMultiArray &values)
{
    m_tensors.emplace_back(name, values);
}

void MLModelWriter::saveCompiledModel(const std::filesystem::path &folder) const
{
    if (m_program.empty())
        throw MLModelError("cannot write the model to " + folder.string() + ": it names no program");
    ModelFolder::write(folder, {m_program, m_parameters, m_description, m_tensors});
}

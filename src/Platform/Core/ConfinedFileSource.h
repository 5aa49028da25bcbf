#pragma once

#include "Platform/Core/ConfinedFolder.h"
#include "Platform/Core/RandomAccessSource.h"

#include <cstddef>
#include <cstdint>
#include <span>

// The bytes of a plain file opened inside a confined folder, read through
// the descriptor it was opened as: a decoder streams from it and never
// reaches the file by its name again.
class ConfinedFileSource final : public RandomAccessSource
{
public:
    explicit ConfinedFileSource(ConfinedFile file);

    // The size the descriptor gave when the file was opened.
    std::uint64_t size() const override { return m_file.size(); }
    // Throws ConfinedFileError when the file cannot be read.
    std::size_t read(std::uint64_t offset, std::span<std::uint8_t> into) override;

private:
    ConfinedFile m_file;
};

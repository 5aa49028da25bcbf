#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

// The bytes of a file that a reader takes at any offset, in any order, such as
// a sealed file opened as it is read: a decoder streams from it without the
// file ever being whole in memory or plain on disk.
// One thread at a time reads from a source.
class RandomAccessSource
{
public:
    virtual ~RandomAccessSource() = default;

    // The length of the file, in bytes.
    virtual std::uint64_t size() const = 0;
    // Fills `into` with the bytes from `offset` on; fewer only at the end of the
    // file, none from the end on. Throws (FileError, or the source's own error)
    // when the bytes cannot be read.
    virtual std::size_t read(std::uint64_t offset, std::span<std::uint8_t> into) = 0;
};

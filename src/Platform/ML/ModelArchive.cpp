#include "Platform/ML/ModelArchive.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <fstream>
#include <string_view>
#include <vector>

namespace ModelArchive {
namespace {

constexpr std::uint32_t endOfDirectorySignature = 0x06054b50;
constexpr std::uint32_t largeEndLocatorSignature = 0x07064b50;
constexpr std::uint32_t largeEndOfDirectorySignature = 0x06064b50;
constexpr std::uint32_t directoryEntrySignature = 0x02014b50;
constexpr std::size_t endOfDirectorySize = 22;
constexpr std::size_t largeEndLocatorSize = 20;
constexpr std::size_t largeEndOfDirectorySize = 56;
constexpr std::size_t directoryEntrySize = 46;
constexpr std::size_t longestComment = 0xffff;
// A model's directory lists a few hundred entries; anything far larger is not one.
constexpr std::uint64_t largestDirectory = 64u << 20;

std::uint64_t little(const unsigned char *bytes, int count)
{
    std::uint64_t value = 0;
    for (int i = count - 1; i >= 0; --i)
        value = value << 8 | bytes[i];
    return value;
}

bool readAt(std::ifstream &file, std::uint64_t offset, unsigned char *into, std::size_t count)
{
    file.clear();
    file.seekg(std::streamoff(offset));
    file.read(reinterpret_cast<char *>(into), std::streamsize(count));
    return file.gcount() == std::streamsize(count);
}

} // namespace

bool isWhole(const std::filesystem::path &archive)
{
    std::error_code error;
    const std::uint64_t size = std::filesystem::file_size(archive, error);
    if (error || size < endOfDirectorySize)
        return false;
    std::ifstream file(archive, std::ios::binary);
    if (!file)
        return false;

    // The end record sits in the last 22 bytes, or before a comment of at most 64 KiB.
    const std::uint64_t tailSize = std::min<std::uint64_t>(size, endOfDirectorySize + longestComment);
    std::vector<unsigned char> tail(tailSize);
    if (!readAt(file, size - tailSize, tail.data(), tail.size()))
        return false;
    std::uint64_t endAt = 0;
    bool foundEnd = false;
    for (std::size_t at = tail.size() - endOfDirectorySize + 1; at-- > 0;) {
        if (little(&tail[at], 4) == endOfDirectorySignature && at + endOfDirectorySize + little(&tail[at + 20], 2) == tail.size()) {
            endAt = size - tailSize + at;
            foundEnd = true;
            break;
        }
    }
    if (!foundEnd)
        return false;
    const unsigned char *end = &tail[endAt - (size - tailSize)];
    std::uint64_t entries = little(end + 10, 2);
    std::uint64_t directorySize = little(end + 12, 4);
    std::uint64_t directoryAt = little(end + 16, 4);
    std::uint64_t directoryEnd = endAt;

    // Large archives keep the true figures in a second end record that a locator just before the first points to.
    if (endAt >= largeEndLocatorSize) {
        std::array<unsigned char, largeEndLocatorSize> locator{};
        if (readAt(file, endAt - largeEndLocatorSize, locator.data(), locator.size()) &&
            little(locator.data(), 4) == largeEndLocatorSignature) {
            const std::uint64_t largeEndAt = little(locator.data() + 8, 8);
            std::array<unsigned char, largeEndOfDirectorySize> largeEnd{};
            if (largeEndAt + largeEndOfDirectorySize > endAt - largeEndLocatorSize ||
                !readAt(file, largeEndAt, largeEnd.data(), largeEnd.size()) ||
                little(largeEnd.data(), 4) != largeEndOfDirectorySignature)
                return false;
            entries = little(largeEnd.data() + 32, 8);
            directorySize = little(largeEnd.data() + 40, 8);
            directoryAt = little(largeEnd.data() + 48, 8);
            directoryEnd = largeEndAt;
        }
    }
    if (entries == 0 || directorySize > largestDirectory || directoryAt > directoryEnd || directoryEnd - directoryAt != directorySize)
        return false;

    std::vector<unsigned char> directory(directorySize);
    if (!readAt(file, directoryAt, directory.data(), directory.size()))
        return false;
    bool listsModule = false;
    std::size_t at = 0;
    for (std::uint64_t entry = 0; entry < entries; ++entry) {
        if (at + directoryEntrySize > directory.size() || little(&directory[at], 4) != directoryEntrySignature)
            return false;
        const std::size_t nameLength = little(&directory[at + 28], 2);
        const std::size_t extraLength = little(&directory[at + 30], 2);
        const std::size_t commentLength = little(&directory[at + 32], 2);
        const std::size_t next = at + directoryEntrySize + nameLength + extraLength + commentLength;
        if (next > directory.size())
            return false;
        const std::string_view name(reinterpret_cast<const char *>(&directory[at + directoryEntrySize]), nameLength);
        listsModule = listsModule || name == "data.pkl" || name.ends_with("/data.pkl");
        at = next;
    }
    return listsModule && at == directory.size();
}

} // namespace ModelArchive

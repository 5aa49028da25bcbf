#pragma once

#include <cstdint>
#include <string>

// Sizes of files as the user reads them: decimal multiples (1 KB is 1,000
// bytes), the largest unit that keeps the number at 1 or more, whole kilobytes,
// megabytes to one decimal and larger units to two, trailing zeros dropped, the
// number written in the user's locale ("145 MB", "1.5 GB", "3.1 GB").
namespace ByteCountFormatter {

// The units a text may use; a size below the smallest allowed unit is written
// in it as a fraction, a size above the largest in it as a large number.
enum Unit : unsigned {
    bytes = 1u << 0,
    kilobytes = 1u << 1,
    megabytes = 1u << 2,
    gigabytes = 1u << 3,
    terabytes = 1u << 4,
    allUnits = bytes | kilobytes | megabytes | gigabytes | terabytes,
};

std::string fileString(std::int64_t byteCount, unsigned allowedUnits = allUnits);

// How a size of nothing reads: as a number ("0 bytes") or in words ("Zero KB",
// as a measured total of disk space reads).
enum class ZeroStyle { number, words };
std::string fileString(std::int64_t byteCount, unsigned allowedUnits, ZeroStyle zero);

} // namespace ByteCountFormatter

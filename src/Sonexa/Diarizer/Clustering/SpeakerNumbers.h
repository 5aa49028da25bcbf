#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

// The number a speaker id stands for: an optional "+" or "-", then one or more
// decimal digits and nothing else, within the signed 64-bit range.
std::optional<std::int64_t> speakerNumber(std::string_view id);

// a + b, held at the ends of the signed 64-bit range instead of wrapping.
std::int64_t saturatingAdd(std::int64_t a, std::int64_t b);

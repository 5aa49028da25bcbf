#include "Sonexa/Diarizer/Clustering/SpeakerNumbers.h"

#include <algorithm>
#include <charconv>
#include <limits>

std::optional<std::int64_t> speakerNumber(std::string_view id)
{
    const bool hasSign = !id.empty() && (id.front() == '+' || id.front() == '-');
    const std::string_view digits = hasSign ? id.substr(1) : id;
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    // from_chars reads a leading "-" itself but not a "+"; it reports a number out of range.
    const std::string_view text = id.front() == '+' ? digits : id;
    std::int64_t number = 0;
    const auto [ptr, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (error != std::errc() || ptr != text.data() + text.size())
        return std::nullopt;
    return number;
}

std::int64_t saturatingAdd(std::int64_t a, std::int64_t b)
{
    std::int64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum))
        return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    return sum;
}

#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>

// printf-style formatting for the log lines of the capture road.
__attribute__((format(printf, 1, 2))) inline std::string formatted(const char *format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    va_list copy;
    va_copy(copy, arguments);
    const int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string text(length > 0 ? std::size_t(length) : 0, '\0');
    if (length > 0)
        std::vsnprintf(text.data(), text.size() + 1, format, arguments);
    va_end(arguments);
    return text;
}

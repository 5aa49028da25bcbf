#include "Platform/ML/NumberText.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace NumberText {

std::string fromScientific(const std::string &scientific)
{
    if (scientific.find("nan") != std::string::npos)
        return "nan";
    if (scientific.find("inf") != std::string::npos)
        return scientific[0] == '-' ? "-inf" : "inf";
    const bool negative = !scientific.empty() && scientific[0] == '-';
    const std::size_t e = scientific.find_first_of("eE");
    std::string digits;
    for (std::size_t i = 0; i < e; ++i)
        if (scientific[i] >= '0' && scientific[i] <= '9')
            digits += scientific[i];
    int exponent = e == std::string::npos ? 0 : std::atoi(scientific.c_str() + e + 1);
    while (digits.size() > 1 && digits.back() == '0')
        digits.pop_back();
    const std::string sign = negative ? "-" : "";
    if (digits == "0")
        return sign + "0.0";
    if (exponent < -4 || exponent >= 16) {
        std::string text = sign + digits.substr(0, 1);
        if (digits.size() > 1)
            text += "." + digits.substr(1);
        char buffer[16];
        std::snprintf(buffer, sizeof buffer, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
        return text + buffer;
    }
    std::string integral;
    std::string fraction;
    if (exponent < 0) {
        integral = "0";
        fraction = std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
    } else {
        const std::size_t point = static_cast<std::size_t>(exponent) + 1;
        if (digits.size() <= point) {
            integral = digits + std::string(point - digits.size(), '0');
        } else {
            integral = digits.substr(0, point);
            fraction = digits.substr(point);
        }
    }
    return sign + integral + "." + (fraction.empty() ? "0" : fraction);
}

std::string describe(double value)
{
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    return fromScientific(std::string(buffer, result.ptr));
}

std::string describe(float value)
{
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    return fromScientific(std::string(buffer, result.ptr));
}

}

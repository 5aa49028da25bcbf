#include "Platform/ML/Float16.h"

#include "Platform/ML/NumberText.h"

#include <bit>
#include <cstdio>
#include <cstdlib>

Float16::Float16(float value)
{
    // Rounding through the single-precision adder for subnormals and by
    // adding the round bit (plus the odd bit for ties) for normal values.
    constexpr std::uint32_t infinity = 255u << 23;
    constexpr std::uint32_t halfOverflow = (127u + 16u) << 23;
    constexpr std::uint32_t denormMagic = ((127u - 15u) + (23u - 10u) + 1u) << 23;
    std::uint32_t bits = std::bit_cast<std::uint32_t>(value);
    const std::uint32_t sign = bits & 0x80000000u;
    bits ^= sign;
    std::uint16_t out = 0;
    if (bits >= halfOverflow) {
        out = bits > infinity ? 0x7e00 : 0x7c00;
    } else if (bits < (113u << 23)) {
        const float sum = std::bit_cast<float>(bits) + std::bit_cast<float>(denormMagic);
        out = static_cast<std::uint16_t>(std::bit_cast<std::uint32_t>(sum) - denormMagic);
    } else {
        const std::uint32_t mantissaOdd = (bits >> 13) & 1u;
        bits += (static_cast<std::uint32_t>(15 - 127) << 23) + 0xfffu;
        bits += mantissaOdd;
        out = static_cast<std::uint16_t>(bits >> 13);
    }
    m_bits = static_cast<std::uint16_t>(out | (sign >> 16));
}

float Float16::toFloat() const
{
    const std::uint32_t sign = static_cast<std::uint32_t>(m_bits & 0x8000u) << 16;
    const std::uint32_t exponent = (m_bits >> 10) & 0x1fu;
    const std::uint32_t mantissa = m_bits & 0x3ffu;
    if (exponent == 0) {
        const float magnitude = static_cast<float>(mantissa) * (1.0f / 16777216.0f);
        return sign ? -magnitude : magnitude;
    }
    if (exponent == 31)
        return std::bit_cast<float>(sign | 0x7f800000u | (mantissa << 13));
    return std::bit_cast<float>(sign | ((exponent + 112u) << 23) | (mantissa << 13));
}

std::string Float16::description() const
{
    const float value = toFloat();
    for (int digits = 1; digits <= 5; ++digits) {
        char text[32];
        std::snprintf(text, sizeof text, "%.*e", digits - 1, static_cast<double>(value));
        if (Float16(std::strtof(text, nullptr)).bits() == m_bits || (value != value))
            return NumberText::fromScientific(text);
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.4e", static_cast<double>(value));
    return NumberText::fromScientific(text);
}

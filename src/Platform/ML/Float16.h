#pragma once

#include <cstdint>
#include <string>

// An IEEE 754 half-precision number. Conversion from single precision rounds
// to the nearest value, ties to even; widening is exact.
class Float16
{
public:
    constexpr Float16() = default;
    Float16(float value);

    static constexpr Float16 fromBits(std::uint16_t bits)
    {
        Float16 result;
        result.m_bits = bits;
        return result;
    }

    std::uint16_t bits() const { return m_bits; }
    float toFloat() const;
    operator float() const { return toFloat(); }

    // The shortest decimal text that reads back as this value ("0.5996", "1.0", "-10000.0").
    std::string description() const;

private:
    std::uint16_t m_bits = 0;
};

inline bool operator==(Float16 a, Float16 b) { return a.toFloat() == b.toFloat(); }

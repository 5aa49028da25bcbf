#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

// A 128-bit identifier, written in the canonical upper-case 8-4-4-4-12 form.
class Uuid
{
public:
    Uuid() = default;
    explicit Uuid(const std::array<std::uint8_t, 16> &bytes) : m_bytes(bytes) {}

    // A new random (version 4) identifier.
    static Uuid random();
    // Reads the 36-character form, upper or lower case; none for any other text.
    static std::optional<Uuid> fromString(std::string_view text);

    std::string toString() const;
    const std::array<std::uint8_t, 16> &bytes() const { return m_bytes; }

    friend bool operator==(const Uuid &, const Uuid &) = default;

private:
    std::array<std::uint8_t, 16> m_bytes{};
};

template <>
struct std::hash<Uuid>
{
    std::size_t operator()(const Uuid &uuid) const noexcept
    {
        const std::string_view view(reinterpret_cast<const char *>(uuid.bytes().data()), uuid.bytes().size());
        return std::hash<std::string_view>{}(view);
    }
};

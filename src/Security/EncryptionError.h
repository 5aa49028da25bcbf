#pragma once

#include <cstdint>
#include <stdexcept>

// Why a sealed container could not be made or opened.
class EncryptionError : public std::runtime_error
{
public:
    enum class Code { unsupportedVersion, invalidFormat, invalidMagic, encryptionFailed, decryptionFailed };

    explicit EncryptionError(Code code, std::uint8_t version = 0);
    Code code() const { return m_code; }
    std::uint8_t version() const { return m_version; }

private:
    Code m_code;
    std::uint8_t m_version;
};

#include "Security/EncryptionError.h"

#include <string>

namespace {
std::string describe(EncryptionError::Code code, std::uint8_t version)
{
    switch (code) {
    case EncryptionError::Code::unsupportedVersion:
        return "Unsupported encryption version: " + std::to_string(version);
    case EncryptionError::Code::invalidFormat:
        return "Invalid encrypted file format";
    case EncryptionError::Code::invalidMagic:
        return "File is not an encrypted Lumora file";
    case EncryptionError::Code::encryptionFailed:
        return "Failed to encrypt data";
    case EncryptionError::Code::decryptionFailed:
        return "Failed to decrypt data";
    }
    return {};
}
} // namespace

EncryptionError::EncryptionError(Code code, std::uint8_t version)
    : std::runtime_error(describe(code, version)), m_code(code), m_version(version)
{
}

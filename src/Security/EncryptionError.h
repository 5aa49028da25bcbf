#pragma once

#include "Platform/Core/FailureCause.h"

#include <cstdint>
#include <stdexcept>

// Why a sealed container could not be made or opened: its bytes, or the key
// it needs, refused. The content's, unless a failure it carries says otherwise.
class EncryptionError : public std::runtime_error, public CausedFailure
{
public:
    enum class Code { unsupportedVersion, invalidFormat, invalidMagic, encryptionFailed, decryptionFailed };

    explicit EncryptionError(Code code, std::uint8_t version = 0);
    Code code() const { return m_code; }
    std::uint8_t version() const { return m_version; }
    FailureCause failureCause() const noexcept override { return FailureCause::content; }

private:
    Code m_code;
    std::uint8_t m_version;
};

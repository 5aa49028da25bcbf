#pragma once

#include "Platform/Core/FailureCause.h"

#include <string>

// A failure to read a value from its encoded (JSON) form: bytes read whole
// and refused, the content's.
class CodingError : public CausedError
{
public:
    enum class Kind { keyNotFound, typeMismatch, valueNotFound, dataCorrupted };
    CodingError(Kind kind, const std::string &message) : CausedError(message, FailureCause::content), m_kind(kind) {}
    Kind kind() const { return m_kind; }

private:
    Kind m_kind;
};

#pragma once

#include <stdexcept>
#include <string>

// A failure to read a value from its encoded (JSON) form.
class CodingError : public std::runtime_error
{
public:
    enum class Kind { keyNotFound, typeMismatch, valueNotFound, dataCorrupted };
    CodingError(Kind kind, const std::string &message) : std::runtime_error(message), m_kind(kind) {}
    Kind kind() const { return m_kind; }

private:
    Kind m_kind;
};

#include "Platform/Core/PlatformError.h"

PlatformError::PlatformError(std::string_view domain, long code, const std::string &description,
                             std::shared_ptr<const PlatformError> underlying)
    : std::runtime_error(description), m_domain(domain), m_code(code), m_underlying(std::move(underlying))
{
}

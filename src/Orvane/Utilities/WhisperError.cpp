#include "Orvane/Utilities/WhisperError.h"

#include "Orvane/Utilities/Logging.h"

std::string WhisperError::errorDescription() const
{
    Logging::error(m_message);
    return m_message;
}

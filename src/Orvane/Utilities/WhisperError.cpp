#include "Orvane/Utilities/WhisperError.h"

#include "Orvane/Utilities/Logging.h"

std::string WhisperError::errorDescription() const
{
    Logging::error(m_message);
    return m_message;
}

WhisperError WhisperError::modelOutputNotFinite()
{
    return WhisperError(Kind::modelOutputNotFinite,
                        "The model gave NaN or infinite values; convert it again from its original checkpoint.");
}

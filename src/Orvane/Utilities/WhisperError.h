#pragma once

#include "Platform/Core/FailureCause.h"

#include <exception>
#include <string>

// Every failure the speech engine reports: a case and its message. It is of
// what the engine was given (a model, a tokenizer, audio) unless a failure
// it carries (std::throw_with_nested) says otherwise.
class WhisperError : public std::exception, public CausedFailure
{
public:
    enum class Kind {
        tokenizerUnavailable,
        modelsUnavailable,
        prefillFailed,
        audioProcessingFailed,
        decodingLogitsFailed,
        segmentingFailed,
        loadAudioFailed,
        prepareDecoderInputsFailed,
        transcriptionFailed,
        decodingFailed,
        microphoneUnavailable,
        initializationError,
        // A model gave NaN or infinite values where a working one never does:
        // its weights are broken, and only converting it again mends it.
        modelOutputNotFinite,
    };

    WhisperError(Kind kind, std::string message) : m_kind(kind), m_message(std::move(message)) {}
    // modelOutputNotFinite, with the one line that tells the user what to do.
    static WhisperError modelOutputNotFinite();

    Kind kind() const { return m_kind; }
    const std::string &message() const { return m_message; }
    // The message; reading it also writes it to the engine's log at error level.
    std::string errorDescription() const;
    std::string localizedDescription() const { return errorDescription(); }
    // The bare message, without logging (safe in any context).
    const char *what() const noexcept override { return m_message.c_str(); }
    FailureCause failureCause() const noexcept override { return FailureCause::content; }

    friend bool operator==(const WhisperError &a, const WhisperError &b)
    {
        return a.m_kind == b.m_kind && a.m_message == b.m_message;
    }

private:
    Kind m_kind;
    std::string m_message;
};

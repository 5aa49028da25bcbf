#pragma once

#include "Platform/Core/FailureCause.h"

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>

// The failures of the application's transcription engine and its model
// catalogue; the description is what a failed job and the settings window show.
class TranscriptionEngineError : public std::runtime_error, public CausedFailure
{
public:
    enum class Kind {
        modelNotFound,
        modelDownloadFailed,
        transcriptionFailed,
        audioFileNotFound,
        modelNotLoaded,
        audioFormatNotSupported,
        cancelled,
        modelOutputNotFinite,
        // The model does not fit in the memory the process can have now; it may later.
        modelTooLarge,
        // A file or folder of the model is missing, a link or no plain file
        // (a folder being replaced or tampered with), changed while it
        // loaded, or holds what does not load; it may load once its folder
        // changes.
        modelUnreachable,
    };

    // "Model not found: " + model id
    static TranscriptionEngineError modelNotFound(const std::string &modelId);
    // "Failed to download model: " + reason
    static TranscriptionEngineError modelDownloadFailed(const std::string &reason);
    // "Transcription failed: " + reason, for a failure of `cause`: one of the
    // moment (a module that did not load, too many open files) may not
    // happen again.
    static TranscriptionEngineError transcriptionFailed(const std::string &reason, FailureCause cause = FailureCause::content);
    // "Transcription failed: " + reason, for `failure`, whose cause it takes
    // (knownCauseOf); namedCause() says when it named none. The errno of the
    // file call it was made of, if any, is kept (fileErrorNumber()).
    static TranscriptionEngineError transcriptionFailed(const std::string &reason, const std::exception &failure);
    // "Transcription failed: " + reason, for a failure that named no cause.
    static TranscriptionEngineError transcriptionFailedWithoutCause(const std::string &reason);
    // "Audio file not found: " + path
    static TranscriptionEngineError audioFileNotFound(const std::string &path);
    // "No transcription model is loaded"
    static TranscriptionEngineError modelNotLoaded();
    // "Audio format not supported"
    static TranscriptionEngineError audioFormatNotSupported();
    // "Transcription was cancelled"
    static TranscriptionEngineError cancelled();
    // The engine's own line, as it is: it already says what failed and what
    // to do, so no prefix is put before it.
    static TranscriptionEngineError modelOutputNotFinite(const std::string &description);
    // "Model " + model id + " cannot be loaded now: " + reason
    static TranscriptionEngineError modelTooLarge(const std::string &modelId, const std::string &reason);
    // "Model " + model id + " cannot be used now: " + reason; `retryAfter`
    // is how long until the engine tries the model again, when it waits out
    // a pause rather than a change of the model's folder.
    static TranscriptionEngineError modelUnreachable(const std::string &modelId, const std::string &reason,
                                                     std::optional<std::chrono::steady_clock::duration> retryAfter = std::nullopt);

    Kind kind() const { return m_kind; }
    // The case's payload (model id, reason or path); empty for the cases without one.
    const std::string &payload() const { return m_payload; }
    std::string localizedDescription() const { return what(); }
    const std::optional<std::chrono::steady_clock::duration> &retryAfter() const { return m_retryAfter; }
    // A model too large is memory's, a cancellation a stop's; a failed
    // transcription says its own; any other is of what was given.
    FailureCause failureCause() const noexcept override { return m_cause; }
    // The cause, none when the failure it was made of named none: whoever
    // decides on an engine's failure reads this (knownCauseOf()), never
    // failureCause(), which cannot say "none".
    std::optional<FailureCause> namedCause() const noexcept override
    {
        return m_causeNamed ? std::optional(m_cause) : std::nullopt;
    }
    // The errno of the file call (FileError, ConfinedFileError) that the
    // failure was made of: which file could not be opened is the caller's to
    // know, and so whether the errno is its content's.
    std::optional<int> fileErrorNumber() const { return m_fileErrorNumber; }

private:
    TranscriptionEngineError(Kind kind, const std::string &description, std::string payload,
                             FailureCause cause = FailureCause::content);

    Kind m_kind;
    std::string m_payload;
    FailureCause m_cause;
    bool m_causeNamed = true;
    std::optional<int> m_fileErrorNumber;
    std::optional<std::chrono::steady_clock::duration> m_retryAfter;
};

// The errno of the first file call (FileError, ConfinedFileError) that
// `failure`, or a failure it carries, was made of; none without one.
std::optional<int> fileErrorNumberIn(const std::exception &failure);

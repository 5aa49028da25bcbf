#pragma once

#include <stdexcept>
#include <string>

// The failures of the application's transcription engine and its model
// catalogue; the description is what a failed job and the settings window show.
class TranscriptionEngineError : public std::runtime_error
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
    // "Transcription failed: " + reason
    static TranscriptionEngineError transcriptionFailed(const std::string &reason);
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
    // "Model " + model id + " cannot be used now: " + reason
    static TranscriptionEngineError modelUnreachable(const std::string &modelId, const std::string &reason);

    Kind kind() const { return m_kind; }
    // The case's payload (model id, reason or path); empty for the cases without one.
    const std::string &payload() const { return m_payload; }
    std::string localizedDescription() const { return what(); }

private:
    TranscriptionEngineError(Kind kind, const std::string &description, std::string payload);

    Kind m_kind;
    std::string m_payload;
};

#pragma once

#include "OCR/AppTranscriptionResult.h"
#include "OCR/TranscriptionEngineError.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>

// What the transcription queue needs of a speech engine. Every operation is
// called on the main thread; the asynchronous ones return at once and call
// their completion later on the main thread.
class TranscriptionEngine
{
public:
    // Called when an operation ends: no error, or why it failed.
    using Completion = std::function<void(std::optional<TranscriptionEngineError> error)>;
    using Outcome = std::variant<AppTranscriptionResult, TranscriptionEngineError>;
    using TranscriptionCompletion = std::function<void(Outcome outcome)>;
    // Fractions from 0 to 1; called on the engine's own threads.
    using ProgressHandler = std::function<void(double fraction)>;

    virtual ~TranscriptionEngine() = default;

    // Whether a model is loaded.
    virtual bool isReady() const = 0;
    // The loaded model's id.
    virtual std::optional<std::string> currentModel() const = 0;
    virtual void loadModel(const std::string &modelId, Completion completion) = 0;
    virtual void unloadModel() = 0;
    // Transcribes one plain audio file with the loaded model.
    virtual void transcribe(const std::filesystem::path &audioURL, ProgressHandler progressHandler,
                            TranscriptionCompletion completion) = 0;
    // Makes the given model (the catalogue's selected one when none) the loaded one.
    virtual void ensureModelLoaded(const std::optional<std::string> &modelId, Completion completion) = 0;
};

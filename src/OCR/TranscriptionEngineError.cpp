#include "OCR/TranscriptionEngineError.h"

#include "Platform/Core/ConfinedFolder.h"
#include "Platform/Core/FileIO.h"

TranscriptionEngineError::TranscriptionEngineError(Kind kind, const std::string &description, std::string payload,
                                                   FailureCause cause)
    : std::runtime_error(description), m_kind(kind), m_payload(std::move(payload)), m_cause(cause)
{
}

TranscriptionEngineError TranscriptionEngineError::modelNotFound(const std::string &modelId)
{
    return {Kind::modelNotFound, "Model not found: " + modelId, modelId};
}

TranscriptionEngineError TranscriptionEngineError::modelDownloadFailed(const std::string &reason)
{
    return {Kind::modelDownloadFailed, "Failed to download model: " + reason, reason};
}

TranscriptionEngineError TranscriptionEngineError::transcriptionFailed(const std::string &reason, FailureCause cause)
{
    return {Kind::transcriptionFailed, "Transcription failed: " + reason, reason, cause};
}

TranscriptionEngineError TranscriptionEngineError::transcriptionFailed(const std::string &reason, const std::exception &failure)
{
    const std::optional<FailureCause> known = knownCauseOf(failure);
    TranscriptionEngineError error = known ? transcriptionFailed(reason, *known) : transcriptionFailedWithoutCause(reason);
    error.m_fileErrorNumber = fileErrorNumberIn(failure);
    return error;
}

TranscriptionEngineError TranscriptionEngineError::transcriptionFailedWithoutCause(const std::string &reason)
{
    // The cause CausedFailure must answer is left the content's; namedCause() says there is none.
    TranscriptionEngineError error{Kind::transcriptionFailed, "Transcription failed: " + reason, reason};
    error.m_causeNamed = false;
    return error;
}

TranscriptionEngineError TranscriptionEngineError::audioFileNotFound(const std::string &path)
{
    return {Kind::audioFileNotFound, "Audio file not found: " + path, path};
}

TranscriptionEngineError TranscriptionEngineError::modelNotLoaded()
{
    return {Kind::modelNotLoaded, "No transcription model is loaded", {}};
}

TranscriptionEngineError TranscriptionEngineError::audioFormatNotSupported()
{
    return {Kind::audioFormatNotSupported, "Audio format not supported", {}};
}

TranscriptionEngineError TranscriptionEngineError::cancelled()
{
    return {Kind::cancelled, "Transcription was cancelled", {}, FailureCause::cancelled};
}

TranscriptionEngineError TranscriptionEngineError::modelOutputNotFinite(const std::string &description)
{
    return {Kind::modelOutputNotFinite, description, {}};
}

TranscriptionEngineError TranscriptionEngineError::modelTooLarge(const std::string &modelId, const std::string &reason)
{
    return {Kind::modelTooLarge, "Model " + modelId + " cannot be loaded now: " + reason, reason, FailureCause::memory};
}

TranscriptionEngineError TranscriptionEngineError::modelUnreachable(const std::string &modelId, const std::string &reason,
                                                                    std::optional<std::chrono::steady_clock::duration> retryAfter)
{
    TranscriptionEngineError error{Kind::modelUnreachable, "Model " + modelId + " cannot be used now: " + reason, reason};
    error.m_retryAfter = retryAfter;
    return error;
}

std::optional<int> fileErrorNumberIn(const std::exception &failure)
{
    if (const auto *file = dynamic_cast<const FileError *>(&failure))
        return file->errorNumber();
    if (const auto *confined = dynamic_cast<const ConfinedFileError *>(&failure); confined && confined->errorNumber() != 0)
        return confined->errorNumber();
    if (const auto *engine = dynamic_cast<const TranscriptionEngineError *>(&failure))
        return engine->fileErrorNumber();
    const auto *nested = dynamic_cast<const std::nested_exception *>(&failure);
    if (!nested || !nested->nested_ptr())
        return std::nullopt;
    try {
        std::rethrow_exception(nested->nested_ptr());
    } catch (const std::exception &inner) {
        return fileErrorNumberIn(inner);
    } catch (...) {
    }
    return std::nullopt;
}

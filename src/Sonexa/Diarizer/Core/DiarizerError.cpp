#include "Sonexa/Diarizer/Core/DiarizerError.h"

namespace {

std::string describe(DiarizerError::Code code, const std::string &message)
{
    using Code = DiarizerError::Code;
    switch (code) {
    case Code::processingFailed:
        return "Processing failed: " + message;
    case Code::notInitialized:
        return "Diarization system not initialized. Call initialize() first.";
    case Code::modelDownloadFailed:
        return "Failed to download required models.";
    case Code::modelCompilationFailed:
        return "Failed to compile CoreML models.";
    case Code::embeddingExtractionFailed:
        return "Failed to extract speaker embedding from audio.";
    case Code::invalidAudioData:
        return "Invalid audio data provided.";
    case Code::memoryAllocationFailed:
        return "Failed to allocate ANE-aligned memory.";
    case Code::invalidArrayBounds:
        return "Array bounds exceeded for zero-copy view.";
    case Code::modelOutputNotFinite:
        return "The speaker model gave NaN or infinite values; convert it again from its original checkpoint.";
    }
    return {};
}

} // namespace

DiarizerError::DiarizerError(Code code) : DiarizerError(code, std::string()) {}

DiarizerError::DiarizerError(Code code, std::string message)
    : m_code(code), m_message(std::move(message)), m_description(describe(m_code, m_message))
{
}

FailureCause DiarizerError::failureCause() const noexcept
{
    return m_code == Code::memoryAllocationFailed ? FailureCause::memory : FailureCause::content;
}

DiarizerError DiarizerError::processingFailed(std::string message)
{
    return DiarizerError(Code::processingFailed, std::move(message));
}

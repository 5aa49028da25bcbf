#pragma once

#include "Platform/Core/FailureCause.h"

#include <exception>
#include <string>

// The failures of diarization, each with a fixed English description and its
// cause: memory's for memory that could not be had, the content's for what
// the models or the audio gave (or models still missing after a download).
class DiarizerError : public std::exception, public CausedFailure
{
public:
    enum class Code {
        processingFailed,
        notInitialized,
        modelDownloadFailed,
        modelCompilationFailed,
        embeddingExtractionFailed,
        invalidAudioData,
        memoryAllocationFailed,
        invalidArrayBounds,
        // The segmentation or embedding model gave NaN or infinite values:
        // its weights are broken, and only converting it again mends it.
        modelOutputNotFinite,
    };

    explicit DiarizerError(Code code);
    static DiarizerError processingFailed(std::string message);

    Code code() const { return m_code; }
    // The message that processingFailed carries; empty for the other codes.
    const std::string &message() const { return m_message; }
    const std::string &errorDescription() const { return m_description; }
    const char *what() const noexcept override { return m_description.c_str(); }
    FailureCause failureCause() const noexcept override;

private:
    DiarizerError(Code code, std::string message);

    Code m_code;
    std::string m_message;
    std::string m_description;
};

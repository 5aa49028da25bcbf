#include "OCR/TranscriptionJobSteps.h"

#include "Platform/Core/Console.h"
#include "Platform/Core/ExceptionDescription.h"

TranscriptionJobError TranscriptionJobError::audioFileNotFound()
{
    return TranscriptionJobError("Audio file not found");
}

void TranscriptionJobError::throwStoreFailed(const StoreFailure &failure)
{
    const std::string what = "Failed to store transcript: " + failure.message;
    if (!failure.cause)
        throw std::runtime_error(what);
    throw TranscriptionJobError(what, *failure.cause);
}

TranscriptionJobError TranscriptionJobError::stopped()
{
    return TranscriptionJobError("The transcription queue stopped", FailureCause::cancelled);
}

void TranscriptionJobSteps::leaveOut(const std::string &track, const std::string &reason)
{
    const std::string said = "Transcribed without the " + track + ": " + oneLine(reason);
    Console::print("TranscriptionQueue: " + said);
    m_leftOutNote = m_leftOutNote ? *m_leftOutNote + "; " + said : said;
}

AudioEchoCancellation::SimilarityAnalysis TranscriptionJobSteps::analyzeSimilarity(const std::filesystem::path &micCopy,
                                                                                 const std::filesystem::path &systemCopy)
{
    return AudioEchoCancellation::analyzeSimilarityOnly(micCopy, systemCopy);
}

std::string TranscriptionJobSteps::attributeSpeaker(const AppTranscriptionSegment &segment,
                                                    const AudioEchoCancellation::SimilarityAnalysis &analysis)
{
    using Classification = AudioEchoCancellation::SimilarityAnalysis::Classification;
    int duplicates = 0;
    int micOnly = 0;
    for (const auto &window : analysis.windows) {
        // Strict on both sides: touching at an edge is no overlap.
        if (!(segment.startTime < window.startTime + window.duration && window.startTime < segment.endTime))
            continue;
        if (window.classification == Classification::duplicate)
            ++duplicates;
        else if (window.classification == Classification::micOnly)
            ++micOnly;
    }
    return duplicates > micOnly ? "Others" : "You";
}

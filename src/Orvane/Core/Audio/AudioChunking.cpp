#include "Orvane/Core/Audio/AudioChunking.h"

#include "Orvane/Utilities/Logging.h"
#include "Orvane/Utilities/WhisperError.h"

namespace {

std::string describe(const std::exception_ptr &error)
{
    try {
        std::rethrow_exception(error);
    } catch (const WhisperError &failure) {
        return failure.errorDescription();
    } catch (const std::exception &failure) {
        return failure.what();
    } catch (...) {
        return "unknown error";
    }
}

} // namespace

std::vector<std::shared_ptr<TranscriptionResult>> AudioChunking::updateSeekOffsetsForResults(const std::vector<ChunkResult> &chunkedResults,
                                                                                             const std::vector<AudioChunk> &audioChunks)
{
    std::vector<std::shared_ptr<TranscriptionResult>> updated;
    for (std::size_t i = 0; i < chunkedResults.size() && i < audioChunks.size(); ++i) {
        if (const auto *error = std::get_if<std::exception_ptr>(&chunkedResults[i])) {
            Logging::debug("Error transcribing chunk " + std::to_string(i) + ": " + describe(*error));
            continue;
        }
        const float seekTime = static_cast<float>(audioChunks[i].seekOffsetIndex) / 16000.0f;
        const auto seekOffset = static_cast<std::int64_t>(seekTime * 16000.0f);
        for (const std::shared_ptr<TranscriptionResult> &result : std::get<0>(chunkedResults[i])) {
            std::vector<TranscriptionSegment> segments = result->segments();
            for (TranscriptionSegment &segment : segments) {
                segment.seek += seekOffset;
                segment.start += seekTime;
                segment.end += seekTime;
                if (segment.words)
                    for (WordTiming &word : *segment.words) {
                        word.start += seekTime;
                        word.end += seekTime;
                    }
            }
            result->setSegments(std::move(segments));
            result->setSeekTime(seekTime);
            updated.push_back(result);
        }
    }
    return updated;
}

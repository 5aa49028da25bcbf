#pragma once

#include "Orvane/Core/DecodingOptions.h"
#include "Orvane/Core/DecodingResult.h"
#include "Orvane/Core/Text/WhisperTokenizer.h"
#include "Orvane/Core/TranscriptionSegment.h"
#include "Orvane/Core/WordTiming.h"
#include "Platform/ML/MLMultiArray.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// Cuts a decoded window's tokens into timed segments at pairs of timestamp
// tokens and finds the sample where the next window starts.
class SegmentSeeking
{
public:
    virtual ~SegmentSeeking() = default;
    // The next seek (samples) and the window's segments; no segment list
    // when the window was skipped as silence.
    virtual std::pair<std::int64_t, std::optional<std::vector<TranscriptionSegment>>> findSeekPointAndSegments(
        const DecodingResult &decodingResult, const DecodingOptions &options, std::int64_t allSegmentsCount,
        std::int64_t currentSeek, std::int64_t segmentSize, std::int64_t sampleRate, std::int64_t timeToken,
        std::int64_t specialToken, const WhisperTokenizer &tokenizer) const = 0;
    // The window's segments with every word timed from the alignment weights.
    virtual std::vector<TranscriptionSegment> addWordTimestamps(const std::vector<TranscriptionSegment> &segments,
                                                                const MLMultiArray &alignmentWeights,
                                                                const WhisperTokenizer &tokenizer, std::int64_t seek,
                                                                const std::string &prependPunctuations,
                                                                const std::string &appendPunctuations,
                                                                float lastSpeechTimestamp) const = 0;
};

// The seeker the pipeline uses; it keeps no state, so calls may share one.
// A timestamp token t stands for (t - timeToken) × 0.02 s from the window's start.
class SegmentSeeker : public SegmentSeeking
{
public:
    std::pair<std::int64_t, std::optional<std::vector<TranscriptionSegment>>> findSeekPointAndSegments(
        const DecodingResult &decodingResult, const DecodingOptions &options, std::int64_t allSegmentsCount,
        std::int64_t currentSeek, std::int64_t segmentSize, std::int64_t sampleRate, std::int64_t timeToken,
        std::int64_t specialToken, const WhisperTokenizer &tokenizer) const override;

    // The window's segments with every word timed by aligning the decoder's
    // alignment weights (rows follow the segments' tokens, the last dimension
    // is the 0.02 s audio frames). A window without segments, tokens or
    // frames comes back unchanged, without words. Throws
    // WhisperError::segmentingFailed on weights of an unusable shape.
    std::vector<TranscriptionSegment> addWordTimestamps(const std::vector<TranscriptionSegment> &segments,
                                                        const MLMultiArray &alignmentWeights,
                                                        const WhisperTokenizer &tokenizer, std::int64_t seek,
                                                        const std::string &prependPunctuations,
                                                        const std::string &appendPunctuations,
                                                        float lastSpeechTimestamp) const override;

    // The cheapest monotonic path through a tokens × frames matrix, from the
    // start (text indices may be -1 where the path runs along the first row).
    struct AlignmentPath
    {
        std::vector<std::int64_t> textIndices;
        std::vector<std::int64_t> timeIndices;
    };
    static AlignmentPath dynamicTimeWarping(const MLMultiArray &matrix);

    // Words with the times of the path's jumps and the mean token probability.
    static std::vector<WordTiming> findAlignment(const std::vector<std::int64_t> &wordTokenIds,
                                                 const MLMultiArray &alignmentWeights,
                                                 const std::vector<float> &tokenLogProbs,
                                                 const WhisperTokenizer &tokenizer);
    // (median word duration capped at 0.7 s, twice that as the longest allowed).
    static std::pair<float, float> calculateWordDurationConstraints(const std::vector<WordTiming> &alignment);
    static std::vector<WordTiming> truncateLongWordsAtSentenceBoundaries(std::vector<WordTiming> alignment,
                                                                         float maxDuration);
    // Joins opening punctuation onto the next word and closing punctuation
    // onto the previous one; an alignment left with no word gives an empty list.
    static std::vector<WordTiming> mergePunctuations(const std::vector<WordTiming> &alignment,
                                                     const std::string &prepended, const std::string &appended);
    static std::vector<TranscriptionSegment> updateSegmentsWithWordTimings(
        std::vector<TranscriptionSegment> segments, const std::vector<WordTiming> &mergedAlignment,
        std::int64_t seek, float lastSpeechTimestamp, float constrainedMedianDuration, float maxDuration,
        const WhisperTokenizer &tokenizer);
};

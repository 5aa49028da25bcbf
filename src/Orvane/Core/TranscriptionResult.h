#pragma once

#include "Orvane/Core/TranscriptionSegment.h"
#include "Orvane/Core/TranscriptionTimings.h"
#include "Orvane/Utilities/TranscriptionPropertyLock.h"

#include <optional>
#include <string>
#include <vector>

// The plain value form of a result, without locks.
struct TranscriptionResultStruct
{
    std::string text;
    std::vector<TranscriptionSegment> segments;
    std::string language;
    TranscriptionTimings timings;
    std::optional<float> seekTime;

    // "seekTime" is left out when absent and may be missing when read.
    std::string toJSON() const;
    static TranscriptionResultStruct fromJSON(const std::string &text);
};

// The result of one transcription, shared between threads: every field has a
// lock of its own, so reads of different fields see no common snapshot.
class TranscriptionResult
{
public:
    TranscriptionResult(std::string text, std::vector<TranscriptionSegment> segments, std::string language,
                        TranscriptionTimings timings, std::optional<float> seekTime = std::nullopt);

    std::string text() const { return m_text.get(); }
    void setText(std::string value) { m_text.set(std::move(value)); }
    std::vector<TranscriptionSegment> segments() const { return m_segments.get(); }
    void setSegments(std::vector<TranscriptionSegment> value) { m_segments.set(std::move(value)); }
    std::string language() const { return m_language.get(); }
    void setLanguage(std::string value) { m_language.set(std::move(value)); }
    TranscriptionTimings timings() const { return m_timings.get(); }
    void setTimings(TranscriptionTimings value) { m_timings.set(value); }
    template<typename Change>
    void modifyTimings(Change &&change) { m_timings.modify(std::forward<Change>(change)); }
    std::optional<float> seekTime() const { return m_seekTime.get(); }
    void setSeekTime(std::optional<float> value) { m_seekTime.set(value); }

    // Word timings of all segments, in segment order.
    std::vector<WordTiming> allWords() const;

    // One debug line per segment: "[Segment i] [start --> end] text".
    void logSegments() const;
    // The timing report as one info message.
    void logTimings() const;
    std::string timingsReport() const;

    // Every key required when read; an absent "seekTime" is written as null.
    std::string toJSON() const;
    static TranscriptionResult fromJSON(const std::string &text);

private:
    TranscriptionPropertyLock<std::string> m_text;
    TranscriptionPropertyLock<std::vector<TranscriptionSegment>> m_segments;
    TranscriptionPropertyLock<std::string> m_language;
    TranscriptionPropertyLock<TranscriptionTimings> m_timings;
    TranscriptionPropertyLock<std::optional<float>> m_seekTime;
};

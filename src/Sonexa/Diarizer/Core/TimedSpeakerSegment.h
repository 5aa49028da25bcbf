#pragma once

#include "Sonexa/Shared/Uuid.h"

#include <string>
#include <vector>

// A stretch of one speaker's speech, in seconds from the start of the diarized audio.
struct TimedSpeakerSegment
{
    Uuid id;               // new for every segment
    std::string speakerId; // the registry's decimal number: "1", "2", ...
    std::vector<float> embedding;
    float startTimeSeconds = 0;
    float endTimeSeconds = 0;
    float qualityScore = 0;

    // Draws a new id.
    TimedSpeakerSegment(std::string speakerId, std::vector<float> embedding, float startTimeSeconds,
                        float endTimeSeconds, float qualityScore);

    float durationSeconds() const { return endTimeSeconds - startTimeSeconds; }
};

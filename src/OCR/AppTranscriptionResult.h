#pragma once

#include <optional>
#include <string>
#include <vector>

// One timed piece of transcribed text, cleaned of the model's special tokens.
struct AppTranscriptionSegment
{
    // Never empty.
    std::string text;
    // Seconds from the start of the transcribed audio.
    double startTime = 0;
    double endTime = 0;
    // The segment's average log-probability.
    std::optional<double> confidence;

    friend bool operator==(const AppTranscriptionSegment &, const AppTranscriptionSegment &) = default;
};

// The application's transcription of one audio file.
struct AppTranscriptionResult
{
    // The cleaned texts of the engine's results, joined by single spaces.
    std::string text;
    std::vector<AppTranscriptionSegment> segments;

    friend bool operator==(const AppTranscriptionResult &, const AppTranscriptionResult &) = default;
};

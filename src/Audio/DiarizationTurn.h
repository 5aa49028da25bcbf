#pragma once

#include <string>
#include <vector>

// One speaker turn of a diarized track.
struct DiarizationTurn
{
    double start = 0;             // seconds from the start of the track
    double end = 0;               // seconds from the start of the track
    std::string cluster;          // the diarizer's speaker id: "1", "2", ...
    std::vector<float> embedding; // the turn's speaker embedding
    float quality = 0;            // the diarizer's quality score

    bool operator==(const DiarizationTurn &) const = default;
};

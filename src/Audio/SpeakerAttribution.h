#pragma once

#include "Audio/DiarizationTurn.h"
#include "Audio/TimeSpan.h"

#include <string>
#include <vector>

// Numbered speaker labels for transcript segments from a track's diarized turns.
class SpeakerAttribution
{
public:
    SpeakerAttribution() = delete;

    // One label per segment, in order: `labelPrefix` + " " + a number given to each
    // cluster when it first wins a segment (most overlap; on equal overlap the
    // cluster met first among the overlapping turns). A segment no turn overlaps
    // repeats the label before it, or is `labelPrefix` alone before any label.
    static std::vector<std::string> assignLabels(const std::vector<TimeSpan> &segments,
                                                 const std::vector<DiarizationTurn> &turns,
                                                 const std::string &labelPrefix);
};

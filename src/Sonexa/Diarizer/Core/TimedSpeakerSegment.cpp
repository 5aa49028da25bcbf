#include "Sonexa/Diarizer/Core/TimedSpeakerSegment.h"

TimedSpeakerSegment::TimedSpeakerSegment(std::string speakerId, std::vector<float> embedding, float startTimeSeconds,
                                         float endTimeSeconds, float qualityScore)
    : id(Uuid::random()), speakerId(std::move(speakerId)), embedding(std::move(embedding)),
      startTimeSeconds(startTimeSeconds), endTimeSeconds(endTimeSeconds), qualityScore(qualityScore)
{
}

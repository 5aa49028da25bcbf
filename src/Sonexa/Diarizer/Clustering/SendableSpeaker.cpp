#include "Sonexa/Diarizer/Clustering/SendableSpeaker.h"

#include "Sonexa/Diarizer/Clustering/Speaker.h"
#include "Sonexa/Diarizer/Clustering/SpeakerNumbers.h"

#include <limits>

namespace {

std::int64_t numericId(const std::string &id)
{
    if (const auto number = speakerNumber(id))
        return *number;
    const auto hash = static_cast<std::int64_t>(std::hash<std::string>{}(id));
    if (hash == std::numeric_limits<std::int64_t>::min())
        return std::numeric_limits<std::int64_t>::max();
    return hash < 0 ? -hash : hash;
}

} // namespace

SendableSpeaker::SendableSpeaker(const Speaker &speaker)
    : SendableSpeaker(numericId(speaker.id()), speaker.name, speaker.duration, speaker.currentEmbedding,
                      speaker.createdAt, speaker.updatedAt)
{
}

SendableSpeaker::SendableSpeaker(std::int64_t id, std::string name, float duration, std::vector<float> mainEmbedding,
                                 TimePoint createdAt, TimePoint updatedAt)
    : id(id), name(std::move(name)), duration(duration), mainEmbedding(std::move(mainEmbedding)),
      createdAt(createdAt), updatedAt(updatedAt)
{
}

std::string SendableSpeaker::label() const
{
    return name.empty() ? "Speaker #" + std::to_string(id) : name;
}

#pragma once

#include "Platform/Core/Clock.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class Speaker;

// A compact, self-contained copy of a speaker with a numeric id. Equal when id
// and name are; hashed by id alone.
class SendableSpeaker
{
public:
    using TimePoint = Clock::SystemTime;

    // The id is the speaker's decimal number, or for an id without one the
    // absolute value of a 64-bit hash of its text (held at the largest value).
    explicit SendableSpeaker(const Speaker &speaker);
    SendableSpeaker(std::int64_t id, std::string name, float duration, std::vector<float> mainEmbedding,
                    TimePoint createdAt, TimePoint updatedAt);

    std::int64_t id = 0;
    std::string name;
    float duration = 0;
    std::vector<float> mainEmbedding;
    TimePoint createdAt;
    TimePoint updatedAt;

    // The name, or "Speaker #<id>" when it is empty.
    std::string label() const;

    friend bool operator==(const SendableSpeaker &a, const SendableSpeaker &b)
    {
        return a.id == b.id && a.name == b.name;
    }
};

template <>
struct std::hash<SendableSpeaker>
{
    std::size_t operator()(const SendableSpeaker &speaker) const noexcept
    {
        return std::hash<std::int64_t>{}(speaker.id);
    }
};

#include "Orvane/Core/Audio/AudioInputConfig.h"

#include "Orvane/Utilities/CodingError.h"

#include <nlohmann/json.hpp>

#include <functional>

namespace {
using Json = nlohmann::json;

constexpr const char *specificKey = "specificChannel";
constexpr const char *sumKey = "sumChannels";
constexpr const char *payloadKey = "_0";

Json parse(const std::string &text)
{
    try {
        return Json::parse(text);
    } catch (const Json::parse_error &failure) {
        throw CodingError(CodingError::Kind::dataCorrupted, std::string("The given data was not valid JSON. ") + failure.what());
    }
}

int integer(const Json &value)
{
    if (!value.is_number_integer())
        throw CodingError(CodingError::Kind::typeMismatch, "Expected to decode Int but found another value instead.");
    return value.get<int>();
}
} // namespace

std::string AudioInputConfig::ChannelMode::toJSON() const
{
    Json payload = Json::object();
    if (kind == Kind::specificChannel) {
        payload[payloadKey] = channel;
        return Json{{specificKey, payload}}.dump();
    }
    if (channels)
        payload[payloadKey] = *channels;
    return Json{{sumKey, payload}}.dump();
}

AudioInputConfig::ChannelMode AudioInputConfig::ChannelMode::fromJSON(const std::string &text)
{
    const Json json = parse(text);
    if (!json.is_object())
        throw CodingError(CodingError::Kind::typeMismatch, "Expected to decode Dictionary<String, Any> but found another value instead.");
    const bool specific = json.contains(specificKey);
    const bool sum = json.contains(sumKey);
    if (specific == sum)
        throw CodingError(CodingError::Kind::typeMismatch, "Invalid number of keys found, expected one.");
    const Json &payload = json.at(specific ? specificKey : sumKey);
    if (!payload.is_object())
        throw CodingError(CodingError::Kind::typeMismatch, "Expected to decode Dictionary<String, Any> but found another value instead.");
    if (specific) {
        if (!payload.contains(payloadKey))
            throw CodingError(CodingError::Kind::keyNotFound, "No value associated with key _0.");
        return ChannelMode::specificChannel(integer(payload.at(payloadKey)));
    }
    if (!payload.contains(payloadKey) || payload.at(payloadKey).is_null())
        return ChannelMode::sumChannels();
    const Json &list = payload.at(payloadKey);
    if (!list.is_array())
        throw CodingError(CodingError::Kind::typeMismatch, "Expected to decode Array<Any> but found another value instead.");
    std::vector<int> indices;
    for (const Json &item : list)
        indices.push_back(integer(item));
    return ChannelMode::sumChannels(std::move(indices));
}

bool AudioInputConfig::ChannelMode::operator==(const ChannelMode &other) const
{
    if (kind != other.kind)
        return false;
    return kind == Kind::specificChannel ? channel == other.channel : channels == other.channels;
}

std::size_t AudioInputConfig::ChannelMode::hash() const
{
    std::size_t value = std::hash<int>()(static_cast<int>(kind));
    auto mix = [&value](std::size_t item) { value ^= item + 0x9e3779b97f4a7c15ULL + (value << 6) + (value >> 2); };
    if (kind == Kind::specificChannel) {
        mix(std::hash<int>()(channel));
        return value;
    }
    mix(channels.has_value());
    if (channels)
        for (int index : *channels)
            mix(std::hash<int>()(index));
    return value;
}

#include "Orvane/Core/DecodingOptions.h"

#include "Orvane/Utilities/CodingError.h"

#include <nlohmann/json.hpp>

#include <cmath>

using Json = nlohmann::ordered_json;

namespace {

Json taskToJSON(DecodingTask task)
{
    return Json{{description(task), Json::object()}};
}

DecodingTask taskFromJSON(const Json &value)
{
    if (!value.is_object())
        throw CodingError(CodingError::Kind::typeMismatch, "Expected to decode a keyed container for task.");
    int known = 0;
    DecodingTask task = DecodingTask::transcribe;
    for (DecodingTask candidate : allDecodingTasks)
        if (value.contains(description(candidate))) {
            ++known;
            task = candidate;
        }
    if (known != 1)
        throw CodingError(CodingError::Kind::typeMismatch, "Invalid number of keys found, expected one.");
    if (!value.at(description(task)).is_object())
        throw CodingError(CodingError::Kind::typeMismatch, "Expected an empty keyed container for task.");
    return task;
}

template<typename T>
T read(const Json &object, const char *key);

const Json &required(const Json &object, const char *key)
{
    const auto found = object.find(key);
    if (found == object.end())
        throw CodingError(CodingError::Kind::keyNotFound, std::string("No value associated with key \"") + key + "\".");
    if (found->is_null())
        throw CodingError(CodingError::Kind::valueNotFound, std::string("Expected a value for key \"") + key + "\" but found null.");
    return *found;
}

void typeMismatch(const char *key)
{
    throw CodingError(CodingError::Kind::typeMismatch, std::string("Wrong type of value for key \"") + key + "\".");
}

template<>
bool read<bool>(const Json &object, const char *key)
{
    const Json &value = required(object, key);
    if (!value.is_boolean())
        typeMismatch(key);
    return value.get<bool>();
}

template<>
std::int64_t read<std::int64_t>(const Json &object, const char *key)
{
    const Json &value = required(object, key);
    if (value.is_number_integer())
        return value.get<std::int64_t>();
    if (value.is_number_float()) {
        const double number = value.get<double>();
        if (std::trunc(number) == number)
            return static_cast<std::int64_t>(number);
    }
    typeMismatch(key);
    return 0;
}

template<>
float read<float>(const Json &object, const char *key)
{
    const Json &value = required(object, key);
    if (!value.is_number())
        typeMismatch(key);
    return value.get<float>();
}

template<>
std::string read<std::string>(const Json &object, const char *key)
{
    const Json &value = required(object, key);
    if (!value.is_string())
        typeMismatch(key);
    return value.get<std::string>();
}

template<typename T>
std::vector<T> readList(const Json &object, const char *key)
{
    const Json &value = required(object, key);
    if (!value.is_array())
        typeMismatch(key);
    std::vector<T> list;
    for (const Json &element : value) {
        const Json wrapped{{key, element}};
        list.push_back(read<T>(wrapped, key));
    }
    return list;
}

template<typename T>
std::optional<T> readOptional(const Json &object, const char *key)
{
    const auto found = object.find(key);
    if (found == object.end() || found->is_null())
        return std::nullopt;
    return read<T>(object, key);
}

template<typename T>
std::optional<std::vector<T>> readOptionalList(const Json &object, const char *key)
{
    const auto found = object.find(key);
    if (found == object.end() || found->is_null())
        return std::nullopt;
    return readList<T>(object, key);
}

}

DecodingOptions DecodingOptions::make(bool usePrefillPrompt, std::optional<bool> detectLanguage)
{
    DecodingOptions options;
    options.usePrefillPrompt = usePrefillPrompt;
    options.detectLanguage = detectLanguage.value_or(!usePrefillPrompt);
    return options;
}

// Each clip time becomes a sample index (times 16000 in single precision,
// rounded half away from zero); no times give the index 0; an odd count gets
// the content's end appended; consecutive pairs become the clips. Neither
// sorted nor checked: a clip may end before it starts or past the audio.
std::vector<std::pair<std::int64_t, std::int64_t>> DecodingOptions::prepareSeekClips(std::int64_t contentFrames) const
{
    std::vector<std::int64_t> points;
    for (float seconds : clipTimestamps)
        points.push_back(static_cast<std::int64_t>(std::round(seconds * 16000.0f)));
    if (points.empty())
        points.push_back(0);
    if (points.size() % 2 == 1)
        points.push_back(contentFrames);
    std::vector<std::pair<std::int64_t, std::int64_t>> clips;
    for (std::size_t i = 0; i + 1 < points.size(); i += 2)
        clips.emplace_back(points[i], points[i + 1]);
    return clips;
}

std::string DecodingOptions::toJSON() const
{
    Json json;
    json["verbose"] = verbose;
    json["task"] = taskToJSON(task);
    if (language)
        json["language"] = *language;
    json["temperature"] = temperature;
    json["temperatureIncrementOnFallback"] = temperatureIncrementOnFallback;
    json["temperatureFallbackCount"] = temperatureFallbackCount;
    json["sampleLength"] = sampleLength;
    json["topK"] = topK;
    json["usePrefillPrompt"] = usePrefillPrompt;
    json["usePrefillCache"] = usePrefillCache;
    json["detectLanguage"] = detectLanguage;
    json["skipSpecialTokens"] = skipSpecialTokens;
    json["withoutTimestamps"] = withoutTimestamps;
    json["wordTimestamps"] = wordTimestamps;
    if (maxInitialTimestamp)
        json["maxInitialTimestamp"] = *maxInitialTimestamp;
    if (maxWindowSeek)
        json["maxWindowSeek"] = *maxWindowSeek;
    json["clipTimestamps"] = clipTimestamps;
    json["windowClipTime"] = windowClipTime;
    if (promptTokens)
        json["promptTokens"] = *promptTokens;
    if (prefixTokens)
        json["prefixTokens"] = *prefixTokens;
    json["suppressBlank"] = suppressBlank;
    json["supressTokens"] = supressTokens;
    if (compressionRatioThreshold)
        json["compressionRatioThreshold"] = *compressionRatioThreshold;
    if (logProbThreshold)
        json["logProbThreshold"] = *logProbThreshold;
    if (firstTokenLogProbThreshold)
        json["firstTokenLogProbThreshold"] = *firstTokenLogProbThreshold;
    if (noSpeechThreshold)
        json["noSpeechThreshold"] = *noSpeechThreshold;
    json["concurrentWorkerCount"] = concurrentWorkerCount;
    if (chunkingStrategy)
        json["chunkingStrategy"] = rawValue(*chunkingStrategy);
    return json.dump();
}

DecodingOptions DecodingOptions::fromJSON(const std::string &text)
{
    Json json;
    try {
        json = Json::parse(text);
    } catch (const Json::parse_error &error) {
        throw CodingError(CodingError::Kind::dataCorrupted, std::string("The given data was not valid JSON: ") + error.what());
    }
    if (!json.is_object())
        throw CodingError(CodingError::Kind::typeMismatch, "Expected to decode a keyed container.");
    DecodingOptions options;
    options.verbose = read<bool>(json, "verbose");
    options.task = taskFromJSON(required(json, "task"));
    options.language = readOptional<std::string>(json, "language");
    options.temperature = read<float>(json, "temperature");
    options.temperatureIncrementOnFallback = read<float>(json, "temperatureIncrementOnFallback");
    options.temperatureFallbackCount = read<std::int64_t>(json, "temperatureFallbackCount");
    options.sampleLength = read<std::int64_t>(json, "sampleLength");
    options.topK = read<std::int64_t>(json, "topK");
    options.usePrefillPrompt = read<bool>(json, "usePrefillPrompt");
    options.usePrefillCache = read<bool>(json, "usePrefillCache");
    options.detectLanguage = read<bool>(json, "detectLanguage");
    options.skipSpecialTokens = read<bool>(json, "skipSpecialTokens");
    options.withoutTimestamps = read<bool>(json, "withoutTimestamps");
    options.wordTimestamps = read<bool>(json, "wordTimestamps");
    options.maxInitialTimestamp = readOptional<float>(json, "maxInitialTimestamp");
    options.maxWindowSeek = readOptional<std::int64_t>(json, "maxWindowSeek");
    options.clipTimestamps = readList<float>(json, "clipTimestamps");
    options.windowClipTime = read<float>(json, "windowClipTime");
    options.promptTokens = readOptionalList<std::int64_t>(json, "promptTokens");
    options.prefixTokens = readOptionalList<std::int64_t>(json, "prefixTokens");
    options.suppressBlank = read<bool>(json, "suppressBlank");
    options.supressTokens = readList<std::int64_t>(json, "supressTokens");
    options.compressionRatioThreshold = readOptional<float>(json, "compressionRatioThreshold");
    options.logProbThreshold = readOptional<float>(json, "logProbThreshold");
    options.firstTokenLogProbThreshold = readOptional<float>(json, "firstTokenLogProbThreshold");
    options.noSpeechThreshold = readOptional<float>(json, "noSpeechThreshold");
    options.concurrentWorkerCount = read<std::int64_t>(json, "concurrentWorkerCount");
    options.chunkingStrategy = std::nullopt;
    if (const auto raw = readOptional<std::string>(json, "chunkingStrategy")) {
        options.chunkingStrategy = ::chunkingStrategy(*raw);
        if (!options.chunkingStrategy)
            throw CodingError(CodingError::Kind::dataCorrupted, "Cannot initialize ChunkingStrategy from invalid String value " + *raw);
    }
    return options;
}

std::string encodeDecodingTask(DecodingTask task)
{
    return taskToJSON(task).dump();
}

DecodingTask decodeDecodingTask(const std::string &json)
{
    try {
        return taskFromJSON(Json::parse(json));
    } catch (const Json::parse_error &error) {
        throw CodingError(CodingError::Kind::dataCorrupted, std::string("The given data was not valid JSON: ") + error.what());
    }
}

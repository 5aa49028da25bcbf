#include "Orvane/Core/TranscriptionSegment.h"

#include "Orvane/Core/JSONFields.h"

#include <nlohmann/json.hpp>

void to_json(nlohmann::json &json, const WordTiming &timing)
{
    json = {{"word", timing.word}, {"tokens", timing.tokens}, {"start", timing.start}, {"end", timing.end},
            {"probability", timing.probability}};
}

void from_json(const nlohmann::json &json, WordTiming &timing)
{
    JSONFields::read(json, "word", timing.word);
    JSONFields::read(json, "tokens", timing.tokens);
    JSONFields::read(json, "start", timing.start);
    JSONFields::read(json, "end", timing.end);
    JSONFields::read(json, "probability", timing.probability);
}

void to_json(nlohmann::json &json, const TranscriptionSegment &segment)
{
    nlohmann::json logProbs = nlohmann::json::array();
    for (const auto &entry : segment.tokenLogProbs) {
        nlohmann::json map = nlohmann::json::object();
        for (const auto &[token, logProb] : entry)
            map[std::to_string(token)] = logProb;
        logProbs.push_back(map);
    }
    json = {{"id", segment.id}, {"seek", segment.seek}, {"start", segment.start}, {"end", segment.end},
            {"text", segment.text}, {"tokens", segment.tokens}, {"tokenLogProbs", logProbs},
            {"temperature", segment.temperature}, {"avgLogprob", segment.avgLogprob},
            {"compressionRatio", segment.compressionRatio}, {"noSpeechProb", segment.noSpeechProb}};
    if (segment.words)
        json["words"] = *segment.words;
}

void from_json(const nlohmann::json &json, TranscriptionSegment &segment)
{
    JSONFields::read(json, "id", segment.id);
    JSONFields::read(json, "seek", segment.seek);
    JSONFields::read(json, "start", segment.start);
    JSONFields::read(json, "end", segment.end);
    JSONFields::read(json, "text", segment.text);
    JSONFields::read(json, "tokens", segment.tokens);
    std::vector<std::map<std::string, float>> logProbs;
    JSONFields::read(json, "tokenLogProbs", logProbs);
    segment.tokenLogProbs.clear();
    for (const auto &entry : logProbs) {
        std::map<std::int64_t, float> map;
        for (const auto &[token, logProb] : entry)
            map[std::stoll(token)] = logProb;
        segment.tokenLogProbs.push_back(map);
    }
    JSONFields::read(json, "temperature", segment.temperature);
    JSONFields::read(json, "avgLogprob", segment.avgLogprob);
    JSONFields::read(json, "compressionRatio", segment.compressionRatio);
    JSONFields::read(json, "noSpeechProb", segment.noSpeechProb);
    segment.words = std::nullopt;
    if (json.contains("words") && !json.at("words").is_null()) {
        std::vector<WordTiming> words;
        JSONFields::read(json, "words", words);
        segment.words = words;
    }
}

#pragma once

#include <cstdint>
#include <string>
#include <vector>

// One speech model of the application's catalogue.
struct WhisperModel
{
    // The model's folder name in the hub repository and below the models folder.
    std::string id;
    // The name users see.
    std::string displayName;
    // The download size, for display.
    std::int64_t sizeBytes = 0;
    bool isEnglishOnly = false;
    bool isDefault = false;

    // The published checkpoint the model is converted from: "base.en" for
    // "openai_whisper-base.en".
    std::string checkpointName() const;
    // The files the converter takes for it: "base.en.pt", and the vocabulary of
    // its package ("gpt2.tiktoken" for English-only models, "multilingual.tiktoken" otherwise).
    std::string checkpointFile() const;
    std::string vocabularyFile() const;

    friend bool operator==(const WhisperModel &, const WhisperModel &) = default;

    // The four models, from the smallest to the largest.
    static const std::vector<WhisperModel> &availableModels();
    // "openai_whisper-base.en".
    static const std::string &defaultModelId();
    // Whether the id is one of the catalogue's.
    static bool isKnown(const std::string &id);
};

#include "OCR/WhisperModel.h"

#include <algorithm>

const std::vector<WhisperModel> &WhisperModel::availableModels()
{
    static const std::vector<WhisperModel> models{
        {"openai_whisper-base.en", "Small", 145'000'000, true, true},
        {"openai_whisper-small.en", "Medium", 488'000'000, true, false},
        {"openai_whisper-medium.en", "Large", 1'500'000'000, true, false},
        {"openai_whisper-large-v3", "Super", 3'100'000'000, false, false},
    };
    return models;
}

const std::string &WhisperModel::defaultModelId()
{
    static const std::string id = "openai_whisper-base.en";
    return id;
}

bool WhisperModel::isKnown(const std::string &id)
{
    const auto &models = availableModels();
    return std::any_of(models.begin(), models.end(), [&](const WhisperModel &model) { return model.id == id; });
}

std::string WhisperModel::checkpointName() const
{
    static const std::string prefix = "openai_whisper-";
    return id.starts_with(prefix) ? id.substr(prefix.size()) : id;
}

std::string WhisperModel::checkpointFile() const
{
    return checkpointName() + ".pt";
}

std::string WhisperModel::vocabularyFile() const
{
    return isEnglishOnly ? "gpt2.tiktoken" : "multilingual.tiktoken";
}

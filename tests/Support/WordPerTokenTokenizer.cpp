#include "Support/WordPerTokenTokenizer.h"

std::string WordPerTokenTokenizer::decode(const std::vector<std::int64_t> &tokens) const
{
    std::string text;
    for (std::int64_t token : tokens)
        text += " w" + std::to_string(token);
    return text;
}

WhisperTokenizer::WordTokens WordPerTokenTokenizer::splitToWordTokens(const std::vector<std::int64_t> &tokenIds) const
{
    WordTokens split;
    for (std::int64_t token : tokenIds) {
        split.words.push_back(decode({token}));
        split.wordTokens.push_back({token});
    }
    return split;
}

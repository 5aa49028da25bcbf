#include "RecognitionAgreement.h"

#include "Platform/Media/TextRecognizer.h"

#include <algorithm>
#include <sstream>

namespace RecognitionAgreement {

std::map<std::string, int> recognisedWords(const Image &image)
{
    std::map<std::string, int> words;
    const auto lines = TextRecognizer::recognize(image, TextRecognizer::Level::accurate, true);
    if (!lines)
        return words;
    for (const TextObservation &line : *lines) {
        std::istringstream split(line.text);
        for (std::string word; split >> word;)
            ++words[word];
    }
    return words;
}

double agreement(const std::map<std::string, int> &a, const std::map<std::string, int> &b)
{
    int shared = 0, total = 0;
    for (const auto &[word, count] : a) {
        total += count;
        if (const auto found = b.find(word); found != b.end())
            shared += std::min(count, found->second);
    }
    for (const auto &entry : b)
        total += entry.second;
    return total == 0 ? 1.0 : 2.0 * shared / total;
}

} // namespace RecognitionAgreement

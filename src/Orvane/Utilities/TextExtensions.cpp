#include "Orvane/Utilities/TextExtensions.h"

#include "Orvane/Core/TranscriptionSegment.h"

#include "Platform/Core/FileIO.h"
#include "Platform/Core/UnicodeText.h"

#include <cmath>
#include <cstdlib>
#include <filesystem>

namespace TextExtensions {

std::string trimmingSpecialTokenCharacters(const std::string &text)
{
    const std::string special = "<|>";
    const auto begin = text.find_first_not_of(special);
    if (begin == std::string::npos)
        return "";
    const auto end = text.find_last_not_of(special);
    return text.substr(begin, end - begin + 1);
}

std::string normalized(const std::string &text)
{
    const std::string lowered = UnicodeText::lowercased(text);
    std::string kept;
    for (std::size_t at = 0; at < lowered.size();) {
        const UnicodeText::Step step = UnicodeText::decode(lowered, at);
        if (step.codePoint == U'-')
            kept += ' ';
        else if (!step.codePoint || !UnicodeText::isPunctuation(*step.codePoint))
            kept.append(lowered, at, step.next - at);
        at = step.next;
    }
    std::string folded;
    for (char c : kept)
        if (!(c == ' ' && !folded.empty() && folded.back() == ' '))
            folded += c;
    const auto begin = folded.find_first_not_of(" \t\n\r");
    if (begin == std::string::npos)
        return "";
    const auto end = folded.find_last_not_of(" \t\n\r");
    return folded.substr(begin, end - begin + 1);
}

float rounded(float value, int places)
{
    const float factor = std::pow(10.0f, static_cast<float>(places));
    return std::round(value * factor) / factor;
}

std::string resolveAbsolutePath(const std::string &path)
{
    std::string expanded = path;
    if (!expanded.empty() && expanded[0] == '~' && (expanded.size() == 1 || expanded[1] == '/')) {
        const char *home = std::getenv("HOME");
        expanded = std::string(home ? home : "") + expanded.substr(1);
    }
    if (!expanded.empty() && expanded[0] == '/')
        return expanded;
    return (FileIO::currentFolder() / expanded).string();
}

bool contains(const std::vector<TranscriptionSegment> &segments, const TranscriptionSegment &segment)
{
    for (const TranscriptionSegment &candidate : segments)
        if (candidate.start == segment.start)
            return true;
    return false;
}

}

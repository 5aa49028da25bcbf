#include "Orvane/Core/Text/WhisperTokenizerWrapper.h"

#include "Orvane/Core/Constants.h"
#include "Platform/Core/UnicodeText.h"
#include "Platform/Media/LanguageRecognizer.h"

#include <algorithm>

namespace {

constexpr std::string_view replacementCharacter = "\xEF\xBF\xBD";

std::size_t codePointCount(std::string_view text)
{
    return std::size_t(std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

std::vector<char32_t> codePoints(std::string_view text)
{
    std::vector<char32_t> points;
    points.reserve(text.size());
    std::size_t offset = 0;
    while (offset < text.size()) {
        const auto step = UnicodeText::decode(text, offset);
        points.push_back(step.codePoint.value_or(0xFFFD));
        offset = step.next;
    }
    return points;
}

bool isBlank(char32_t c)
{
    return c == '\t' || UnicodeText::isSpaceSeparator(c);
}

// Whether the text, without blanks at its ends, is one punctuation character.
bool isPunctuationPiece(std::string_view text)
{
    std::vector<char32_t> points = codePoints(text);
    const auto first = std::find_if_not(points.begin(), points.end(), isBlank);
    const auto last = std::find_if_not(points.rbegin(), points.rend(), isBlank).base();
    return first < last && last - first == 1 && UnicodeText::isPunctuation(*first);
}

}

WhisperTokenizerWrapper::WhisperTokenizerWrapper(std::shared_ptr<const Tokenizer> tokenizer,
                                                 std::optional<std::filesystem::path> tokenizerFolder)
    : m_tokenizer(std::move(tokenizer))
    , m_tokenizerFolder(std::move(tokenizerFolder))
{
    const auto id = [&](const char *token, std::int64_t fallback) {
        return m_tokenizer->convertTokenToId(token).value_or(fallback);
    };
    m_specialTokens = SpecialTokens{
        .endToken = id("<|endoftext|>", 50257),
        .englishToken = id("<|en|>", 50259),
        .noSpeechToken = id("<|nospeech|>", 50362),
        .noTimestampsToken = id("<|notimestamps|>", 50363),
        .specialTokenBegin = id("<|endoftext|>", 50257),
        .startOfPreviousToken = id("<|startofprev|>", 50361),
        .startOfTranscriptToken = id("<|startoftranscript|>", 50258),
        .timeTokenBegin = id("<|0.00|>", 50364),
        .transcribeToken = id("<|transcribe|>", 50359),
        .translateToken = id("<|translate|>", 50358),
        .whitespaceToken = id(" ", 220),
    };
    for (const std::string &code : Constants::languageCodes())
        if (const auto language = m_tokenizer->convertTokenToId("<|" + code + "|>"); language && *language > m_specialTokens.specialTokenBegin)
            m_allLanguageTokens.insert(*language);
}

std::vector<std::int64_t> WhisperTokenizerWrapper::encode(const std::string &text) const
{
    return m_tokenizer->encode(text);
}

std::string WhisperTokenizerWrapper::decode(const std::vector<std::int64_t> &tokens) const
{
    return m_tokenizer->decode(tokens);
}

std::optional<std::int64_t> WhisperTokenizerWrapper::convertTokenToId(const std::string &token) const
{
    return m_tokenizer->convertTokenToId(token);
}

std::optional<std::string> WhisperTokenizerWrapper::convertIdToToken(std::int64_t id) const
{
    return m_tokenizer->convertIdToToken(id);
}

WhisperTokenizer::WordTokens WhisperTokenizerWrapper::splitToWordTokens(const std::vector<std::int64_t> &tokenIds) const
{
    std::vector<std::int64_t> ordinary;
    std::copy_if(tokenIds.begin(), tokenIds.end(), std::back_inserter(ordinary),
                 [&](std::int64_t id) { return id < m_specialTokens.specialTokenBegin; });
    const std::optional<std::string> language = LanguageRecognizer::dominantLanguage(m_tokenizer->decode(ordinary));
    static const char *const byCharacter[] = {"zh", "ja", "th", "lo", "my", "yue"};
    if (language && std::find(std::begin(byCharacter), std::end(byCharacter), *language) != std::end(byCharacter))
        return splitTokensOnUnicode(tokenIds);
    return splitTokensOnSpaces(tokenIds);
}

WhisperTokenizer::WordTokens WhisperTokenizerWrapper::splitTokensOnUnicode(const std::vector<std::int64_t> &tokens) const
{
    WordTokens result;
    if (tokens.empty())
        return result;
    const std::vector<char32_t> full = codePoints(m_tokenizer->decode(tokens));
    std::vector<std::int64_t> pending;
    std::size_t emitted = 0; // characters of the full text already given to words
    for (const std::int64_t id : tokens) {
        pending.push_back(id);
        std::string piece = m_tokenizer->decode(pending);
        // A replacement character is a character still being completed by later
        // ids, unless the full text has one at the same place (bytes that never
        // form one). The full text's last character does not count: a sequence
        // that ends inside a character shows one there, and that cut character
        // is dropped rather than given to a word.
        const auto replacement = piece.find(replacementCharacter);
        if (replacement != std::string::npos) {
            const std::size_t at = emitted + codePointCount(std::string_view(piece).substr(0, replacement));
            if (at + 1 >= full.size() || full[at] != 0xFFFD)
                continue;
        }
        emitted += codePointCount(piece);
        result.words.push_back(std::move(piece));
        result.wordTokens.push_back(std::move(pending));
        pending.clear();
    }
    return result;
}

WhisperTokenizer::WordTokens WhisperTokenizerWrapper::splitTokensOnSpaces(const std::vector<std::int64_t> &tokens) const
{
    WordTokens pieces = splitTokensOnUnicode(tokens);
    WordTokens result;
    for (std::size_t i = 0; i < pieces.words.size(); ++i) {
        std::string &text = pieces.words[i];
        std::vector<std::int64_t> &ids = pieces.wordTokens[i];
        const bool special = ids.front() >= m_specialTokens.specialTokenBegin;
        const bool withSpace = !text.empty() && text.front() == ' ';
        if (special || withSpace || isPunctuationPiece(text) || result.words.empty()) {
            result.words.push_back(std::move(text));
            result.wordTokens.push_back(std::move(ids));
        } else {
            result.words.back() += text;
            result.wordTokens.back().insert(result.wordTokens.back().end(), ids.begin(), ids.end());
        }
    }
    return result;
}

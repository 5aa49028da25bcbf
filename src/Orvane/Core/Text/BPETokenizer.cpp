#include "Orvane/Core/Text/BPETokenizer.h"

#include "Orvane/Core/Text/ByteLevel.h"
#include "Platform/Core/UnicodeText.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>

namespace {

using json = nlohmann::json;

std::string typeOf(const json &component)
{
    if (component.is_null())
        return "none";
    if (!component.is_object() || !component.contains("type") || !component["type"].is_string())
        return "untyped";
    return component["type"].get<std::string>();
}

std::uint64_t pairKey(std::int32_t left, std::int32_t right)
{
    return (std::uint64_t(std::uint32_t(left)) << 32) | std::uint32_t(right);
}

bool isWordCharacter(std::string_view text, std::size_t offset)
{
    const auto step = UnicodeText::decode(text, offset);
    return step.codePoint && (*step.codePoint == '_' || UnicodeText::isLetter(*step.codePoint) || UnicodeText::isNumber(*step.codePoint));
}

// Whether the character that ends just before `offset` is a word character.
bool wordCharacterBefore(std::string_view text, std::size_t offset)
{
    if (offset == 0)
        return false;
    std::size_t start = offset - 1;
    while (start > 0 && offset - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
        --start;
    return isWordCharacter(text, start);
}

bool isSpaceByte(char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// What the byte-level decoder makes of one token text: the bytes its
// characters stand for, or the text itself when a character lies outside the
// byte alphabet.
std::string bytesOfToken(const std::string &token)
{
    std::string bytes;
    std::size_t offset = 0;
    while (offset < token.size()) {
        const auto step = UnicodeText::decode(token, offset);
        const int byte = step.codePoint ? ByteLevel::byteOfCharacter(*step.codePoint) : -1;
        if (byte < 0)
            return token;
        bytes += char(byte);
        offset = step.next;
    }
    return bytes;
}

}

BPETokenizer::BPETokenizer(std::optional<std::int64_t> decoderVocabulary)
    : m_idLimit(decoderVocabulary ? std::clamp<std::int64_t>(*decoderVocabulary, 0, mostTokenIds) : mostTokenIds)
    , m_limitIsDecoders(decoderVocabulary && *decoderVocabulary <= mostTokenIds)
{
}

std::int64_t BPETokenizer::heldId(const json &value) const
{
    if (!value.is_number_integer())
        throw TokenizerError("tokenizer.json gives the token id " + value.dump() + ", which is no whole number");
    const bool negative = !value.is_number_unsigned() && value.get<std::int64_t>() < 0;
    if (negative)
        throw TokenizerError("tokenizer.json gives the negative token id " + value.dump());
    if (value.get<std::uint64_t>() >= std::uint64_t(m_idLimit))
        throw TokenizerError("tokenizer.json gives token id " + value.dump() + ", beyond " +
                             (m_limitIsDecoders ? "the decoder's vocabulary of " + std::to_string(m_idLimit)
                                                : "the " + std::to_string(m_idLimit) + " ids a tokenizer may use"));
    return value.get<std::int64_t>();
}

void BPETokenizer::holdCount(std::size_t count, const char *what) const
{
    if (count > std::size_t(m_idLimit))
        throw TokenizerError("tokenizer.json holds " + std::to_string(count) + " " + what + ", more than " +
                             (m_limitIsDecoders ? "the " + std::to_string(m_idLimit) + " of the decoder's vocabulary"
                                                : "the " + std::to_string(m_idLimit) + " ids a tokenizer may use"));
}

std::shared_ptr<BPETokenizer> BPETokenizer::create(const json &config, const json &data, std::optional<std::int64_t> decoderVocabulary)
{
    if (!config.is_object())
        throw TokenizerError("The tokenizer configuration is not a JSON object");
    if (!data.is_object())
        throw TokenizerError("The tokenizer data is not a JSON object");
    std::shared_ptr<BPETokenizer> tokenizer(new BPETokenizer(decoderVocabulary));
    try {
        if (const auto found = config.find("tokenizer_class"); found != config.end() && !found->is_null()) {
            static const char *const known[] = {"WhisperTokenizer", "WhisperTokenizerFast", "GPT2Tokenizer", "GPT2TokenizerFast"};
            const std::string name = found->get<std::string>();
            if (std::find(std::begin(known), std::end(known), name) == std::end(known))
                throw TokenizerError("Unsupported tokenizer class: " + name);
        }
        tokenizer->readPipeline(data);
        tokenizer->readModel(data.at("model"));
        tokenizer->readAddedTokens(data.value("added_tokens", json::array()));
        tokenizer->readTemplate(data.value("post_processor", json()));
    } catch (const json::exception &error) {
        throw TokenizerError(std::string("Invalid tokenizer file: ") + error.what());
    }
    return tokenizer;
}

void BPETokenizer::readPipeline(const json &data)
{
    if (const std::string type = typeOf(data.value("normalizer", json())); type != "none")
        throw TokenizerError("Unsupported normalizer: " + type);

    const json preTokenizer = data.value("pre_tokenizer", json());
    if (const std::string type = typeOf(preTokenizer); type != "ByteLevel")
        throw TokenizerError("Unsupported pre-tokenizer: " + type);
    m_addPrefixSpace = preTokenizer.value("add_prefix_space", false);
    m_useRegex = preTokenizer.value("use_regex", true);

    if (const std::string type = typeOf(data.value("decoder", json())); type != "ByteLevel")
        throw TokenizerError("Unsupported decoder: " + type);

    const std::string type = typeOf(data.value("post_processor", json()));
    if (type != "none" && type != "ByteLevel" && type != "TemplateProcessing")
        throw TokenizerError("Unsupported post-processor: " + type);
}

void BPETokenizer::readTemplate(const json &post)
{
    if (typeOf(post) != "TemplateProcessing")
        return;
    const json &specials = post.at("special_tokens");
    for (const json &item : post.at("single")) {
        TemplatePiece piece;
        if (item.contains("Sequence")) {
            const std::string id = item["Sequence"].at("id").get<std::string>();
            if (id != "A")
                throw TokenizerError("Unsupported post-processor sequence: " + id);
            piece.isSequence = true;
        } else if (item.contains("SpecialToken")) {
            const std::string name = item["SpecialToken"].at("id").get<std::string>();
            const auto special = specials.find(name);
            if (special == specials.end()) {
                const auto id = convertTokenToId(name);
                if (!id)
                    throw TokenizerError("Unknown post-processor special token: " + name);
                piece.ids.push_back(*id);
            } else {
                const json &ids = special->at("ids");
                holdCount(ids.size(), "ids for one special token");
                for (const json &id : ids)
                    piece.ids.push_back(heldId(id));
            }
        } else {
            throw TokenizerError("Unsupported post-processor piece: " + item.dump());
        }
        m_template.push_back(std::move(piece));
    }
}

void BPETokenizer::readModel(const json &model)
{
    const std::string type = model.is_object() && !model.contains("type") && model.contains("merges") ? "BPE" : typeOf(model);
    if (type != "BPE")
        throw TokenizerError("Unsupported model: " + type);
    if (!model.value("dropout", json()).is_null())
        throw TokenizerError("Unsupported BPE option: dropout");
    if (model.value("byte_fallback", false))
        throw TokenizerError("Unsupported BPE option: byte_fallback");
    for (const char *affix : {"continuing_subword_prefix", "end_of_word_suffix"}) {
        const json value = model.value(affix, json());
        if (!value.is_null() && !value.get<std::string>().empty())
            throw TokenizerError(std::string("Unsupported BPE option: ") + affix);
    }

    // Every count and id is held before a table is sized by it.
    const json &vocabulary = model.at("vocab");
    const json &merges = model.at("merges");
    if (!vocabulary.is_object() || !merges.is_array())
        throw TokenizerError("tokenizer.json's vocabulary is no object, or its merges no list");
    holdCount(vocabulary.size(), "tokens in its vocabulary");
    holdCount(merges.size(), "merges");
    std::int64_t largest = -1;
    for (const auto &[token, value] : vocabulary.items()) {
        const std::int64_t id = heldId(value);
        m_vocabulary.emplace(token, id);
        m_tokenOfId.emplace(id, token);
        largest = std::max(largest, id);
    }

    const auto &characters = ByteLevel::byteCharacters();
    for (int byte = 0; byte < 256; ++byte) {
        const auto found = m_vocabulary.find(characters[byte]);
        if (found == m_vocabulary.end())
            throw TokenizerError("The vocabulary lacks the byte token " + characters[byte]);
        m_idOfByte[byte] = std::int32_t(found->second);
    }

    const auto idOf = [&](const std::string &token) {
        const auto found = m_vocabulary.find(token);
        if (found == m_vocabulary.end())
            throw TokenizerError("Merge token not in the vocabulary: " + token);
        return std::int32_t(found->second);
    };
    m_merges.reserve(merges.size());
    std::uint32_t rank = 0;
    for (const json &merge : merges) {
        std::string left, right;
        if (merge.is_string()) {
            const std::string text = merge.get<std::string>();
            const auto blank = text.find(' ');
            if (blank == std::string::npos)
                throw TokenizerError("Invalid merge: " + text);
            left = text.substr(0, blank);
            right = text.substr(blank + 1);
        } else {
            left = merge.at(0).get<std::string>();
            right = merge.at(1).get<std::string>();
        }
        m_merges.try_emplace(pairKey(idOf(left), idOf(right)), Merge{rank++, idOf(left + right)});
    }

    m_bytesOfId.assign(std::size_t(largest + 1), {});
    m_hasId.assign(std::size_t(largest + 1), false);
    for (const auto &[id, token] : m_tokenOfId) {
        m_bytesOfId[std::size_t(id)] = bytesOfToken(token);
        m_hasId[std::size_t(id)] = true;
    }
}

void BPETokenizer::readAddedTokens(const json &list)
{
    if (!list.is_array())
        throw TokenizerError("tokenizer.json's added tokens are no list");
    holdCount(list.size(), "added tokens");
    for (const json &entry : list) {
        AddedToken token;
        token.content = entry.at("content").get<std::string>();
        token.id = heldId(entry.at("id"));
        token.lstrip = entry.value("lstrip", false);
        token.rstrip = entry.value("rstrip", false);
        token.singleWord = entry.value("single_word", false);
        if (token.content.empty())
            throw TokenizerError("Added token with no content: id " + std::to_string(token.id));
        m_addedIdOfToken[token.content] = token.id;
        m_addedTokenOfId[token.id] = token.content;
        m_addedTokens.push_back(std::move(token));
    }
    for (const AddedToken &token : m_addedTokens) {
        m_addedByFirstByte[static_cast<unsigned char>(token.content[0])].push_back(&token);
        if (std::size_t(token.id) >= m_bytesOfId.size()) {
            m_bytesOfId.resize(std::size_t(token.id) + 1);
            m_hasId.resize(std::size_t(token.id) + 1, false);
        }
        m_bytesOfId[std::size_t(token.id)] = bytesOfToken(token.content);
        m_hasId[std::size_t(token.id)] = true;
    }
    for (auto &bucket : m_addedByFirstByte)
        std::stable_sort(bucket.begin(), bucket.end(),
                         [](const AddedToken *a, const AddedToken *b) { return a->content.size() > b->content.size(); });
}

std::optional<BPETokenizer::Match> BPETokenizer::nextAddedToken(std::string_view text, std::size_t from) const
{
    for (std::size_t at = from; at < text.size(); ++at) {
        const auto &bucket = m_addedByFirstByte[static_cast<unsigned char>(text[at])];
        for (const AddedToken *token : bucket) {
            if (text.compare(at, token->content.size(), token->content) != 0)
                continue;
            std::size_t begin = at;
            std::size_t end = at + token->content.size();
            if (token->singleWord && (wordCharacterBefore(text, begin) || (end < text.size() && isWordCharacter(text, end))))
                continue;
            if (token->lstrip)
                while (begin > from && isSpaceByte(text[begin - 1]))
                    --begin;
            if (token->rstrip)
                while (end < text.size() && isSpaceByte(text[end]))
                    ++end;
            return Match{begin, end, token};
        }
    }
    return std::nullopt;
}

std::vector<std::int64_t> BPETokenizer::encode(std::string_view text) const
{
    std::vector<std::int64_t> ids;
    ids.reserve(text.size() / 3 + 4);
    std::size_t position = 0;
    while (const auto match = nextAddedToken(text, position)) {
        encodeOrdinary(text.substr(position, match->begin - position), ids);
        ids.push_back(match->token->id);
        position = match->end;
    }
    encodeOrdinary(text.substr(position), ids);
    if (m_template.empty())
        return ids;
    std::vector<std::int64_t> framed;
    framed.reserve(ids.size() + 8);
    for (const TemplatePiece &piece : m_template) {
        if (piece.isSequence)
            framed.insert(framed.end(), ids.begin(), ids.end());
        else
            framed.insert(framed.end(), piece.ids.begin(), piece.ids.end());
    }
    return framed;
}

void BPETokenizer::encodeOrdinary(std::string_view text, std::vector<std::int64_t> &ids) const
{
    if (text.empty())
        return;
    std::string prefixed;
    if (m_addPrefixSpace && text.front() != ' ') {
        prefixed = " ";
        prefixed += text;
        text = prefixed;
    }
    if (!m_useRegex) {
        encodePiece(text, ids);
        return;
    }
    for (const std::string_view piece : ByteLevel::split(text))
        encodePiece(piece, ids);
}

void BPETokenizer::encodePiece(std::string_view piece, std::vector<std::int64_t> &ids) const
{
    std::vector<std::int32_t> symbols;
    symbols.reserve(piece.size());
    for (const char byte : piece)
        symbols.push_back(m_idOfByte[static_cast<unsigned char>(byte)]);
    std::vector<std::int32_t> merged;
    merged.reserve(symbols.size());
    // Merge the adjacent pair of lowest rank, everywhere it occurs, until no pair merges.
    while (symbols.size() > 1) {
        const Merge *best = nullptr;
        std::uint64_t bestKey = 0;
        for (std::size_t i = 0; i + 1 < symbols.size(); ++i) {
            const std::uint64_t key = pairKey(symbols[i], symbols[i + 1]);
            const auto found = m_merges.find(key);
            if (found != m_merges.end() && (!best || found->second.rank < best->rank)) {
                best = &found->second;
                bestKey = key;
            }
        }
        if (!best)
            break;
        merged.clear();
        for (std::size_t i = 0; i < symbols.size(); ++i) {
            if (i + 1 < symbols.size() && pairKey(symbols[i], symbols[i + 1]) == bestKey) {
                merged.push_back(best->result);
                ++i;
            } else {
                merged.push_back(symbols[i]);
            }
        }
        symbols.swap(merged);
    }
    ids.insert(ids.end(), symbols.begin(), symbols.end());
}

std::string BPETokenizer::decode(const std::vector<std::int64_t> &ids) const
{
    std::string bytes;
    bytes.reserve(ids.size() * 4);
    for (const std::int64_t id : ids)
        if (id >= 0 && std::size_t(id) < m_hasId.size() && m_hasId[std::size_t(id)])
            bytes += m_bytesOfId[std::size_t(id)];
    return UnicodeText::validUTF8(bytes);
}

std::optional<std::int64_t> BPETokenizer::convertTokenToId(std::string_view token) const
{
    const std::string key(token);
    if (const auto added = m_addedIdOfToken.find(key); added != m_addedIdOfToken.end())
        return added->second;
    if (const auto found = m_vocabulary.find(key); found != m_vocabulary.end())
        return found->second;
    return std::nullopt;
}

std::optional<std::string> BPETokenizer::convertIdToToken(std::int64_t id) const
{
    if (const auto added = m_addedTokenOfId.find(id); added != m_addedTokenOfId.end())
        return added->second;
    if (const auto found = m_tokenOfId.find(id); found != m_tokenOfId.end())
        return found->second;
    return std::nullopt;
}

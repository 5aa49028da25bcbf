#pragma once

#include "Orvane/Core/Text/Tokenizer.h"

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <memory>
#include <optional>
#include <unordered_map>

// The byte-level BPE tokenizer of the speech models, read from the model
// hub's tokenizer files: "tokenizer.json" (the vocabulary, merges, added
// tokens and pipeline components) and "tokenizer_config.json".
//
// Creation is strict: it implements no normalizer, the "ByteLevel"
// pre-tokenizer and decoder, the "BPE" model, and no post-processor, a
// "TemplateProcessing" one (single sequence) or a "ByteLevel" one; any other
// component is refused with a TokenizerError that names it.
//
// Every id and count the files give is held to the ids the tokenizer may
// use before any table is sized by it: the vocabulary of the decoder it
// serves when that is known, else mostTokenIds. The vocabulary, the added
// tokens and the merges may each hold no more entries than there are ids
// (every merge makes one token of the vocabulary).
class BPETokenizer : public Tokenizer
{
public:
    // The most ids a tokenizer may use when no decoder states its vocabulary;
    // the largest published speech vocabularies use about 52,000.
    static constexpr std::int64_t mostTokenIds = std::int64_t(1) << 20;

    // Throws TokenizerError, whose text names the file and the id or count
    // that breaks the bound.
    static std::shared_ptr<BPETokenizer> create(const nlohmann::json &config, const nlohmann::json &data,
                                                std::optional<std::int64_t> decoderVocabulary = std::nullopt);
    BPETokenizer(const BPETokenizer &) = delete;
    BPETokenizer &operator=(const BPETokenizer &) = delete;

    std::vector<std::int64_t> encode(std::string_view text) const override;
    std::string decode(const std::vector<std::int64_t> &ids) const override;
    std::optional<std::int64_t> convertTokenToId(std::string_view token) const override;
    std::optional<std::string> convertIdToToken(std::int64_t id) const override;

private:
    struct AddedToken
    {
        std::string content;
        std::int64_t id = 0;
        bool lstrip = false;
        bool rstrip = false;
        bool singleWord = false;
    };
    struct Merge
    {
        std::uint32_t rank;
        std::int32_t result;
    };
    // One piece of the template: control-token ids, or the encoded text.
    struct TemplatePiece
    {
        bool isSequence = false;
        std::vector<std::int64_t> ids;
    };
    struct Match
    {
        std::size_t begin;
        std::size_t end;
        const AddedToken *token;
    };

    explicit BPETokenizer(std::optional<std::int64_t> decoderVocabulary);
    // The id read from `value`, held to the ids the tokenizer may use.
    std::int64_t heldId(const nlohmann::json &value) const;
    // Refuses more than `count` entries of `what` ("tokens", "merges").
    void holdCount(std::size_t count, const char *what) const;
    void readModel(const nlohmann::json &model);
    void readAddedTokens(const nlohmann::json &list);
    void readPipeline(const nlohmann::json &data);
    void readTemplate(const nlohmann::json &postProcessor);

    std::optional<Match> nextAddedToken(std::string_view text, std::size_t from) const;
    void encodeOrdinary(std::string_view text, std::vector<std::int64_t> &ids) const;
    void encodePiece(std::string_view piece, std::vector<std::int64_t> &ids) const;

    std::unordered_map<std::string, std::int64_t> m_vocabulary;
    std::unordered_map<std::int64_t, std::string> m_tokenOfId;
    std::unordered_map<std::uint64_t, Merge> m_merges; // (left id, right id) to rank and result
    std::array<std::int32_t, 256> m_idOfByte{};
    std::vector<std::string> m_bytesOfId; // what each id decodes to, by id
    std::vector<bool> m_hasId;

    std::vector<AddedToken> m_addedTokens;
    std::unordered_map<std::string, std::int64_t> m_addedIdOfToken;
    std::unordered_map<std::int64_t, std::string> m_addedTokenOfId;
    std::array<std::vector<const AddedToken *>, 256> m_addedByFirstByte; // longest first

    std::int64_t m_idLimit; // ids lie below it
    bool m_limitIsDecoders; // whether it is the decoder's vocabulary, else mostTokenIds

    bool m_addPrefixSpace = false;
    bool m_useRegex = true;
    std::vector<TemplatePiece> m_template; // empty: no post-processing
};

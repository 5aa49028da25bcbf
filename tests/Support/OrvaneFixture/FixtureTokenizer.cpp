#include "Support/OrvaneFixture/FixtureTokenizer.h"

#include "Orvane/Core/Constants.h"
#include "Orvane/Core/Text/ByteLevel.h"
#include "Platform/Core/UnicodeText.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <queue>
#include <random>
#include <stdexcept>
#include <unordered_map>

#include <unistd.h>

namespace {

using json = nlohmann::json;

std::vector<std::string> split(const std::string &list)
{
    std::vector<std::string> items;
    std::size_t start = 0;
    while (start <= list.size()) {
        const std::size_t blank = std::min(list.find(' ', start), list.size());
        if (blank > start)
            items.push_back(list.substr(start, blank - start));
        start = blank + 1;
    }
    return items;
}

// A generator whose sequence is fixed by the standard, so every build makes the same corpus.
class Dice
{
public:
    explicit Dice(unsigned seed) : m_engine(seed) {}
    std::size_t below(std::size_t n) { return std::size_t(m_engine() % n); }
    template<typename T>
    const T &pick(const std::vector<T> &items) { return items[below(items.size())]; }

private:
    std::mt19937 m_engine;
};

const std::vector<std::string> &englishWords()
{
    static const std::vector<std::string> words = split(
        "the of and to in is that it was for on are as with his they at be this from have or by one had not but what all "
        "were when we there can an your which their said if do will each about how up out them then she many some so these "
        "would other into has more her two like him see time could no make than first been its who now people my made over "
        "did down only way find use may water long little very after words called just where most know hello world speech "
        "meeting recording transcript model audio window token encoder decoder language people today tomorrow because "
        "don't we'll it's they're I've you'd she'll can't won't");
    return words;
}

struct Script
{
    std::vector<std::string> onsets;
    std::vector<std::string> vowels;
    bool spaced;
};

std::vector<std::string> characters(char32_t first, char32_t last)
{
    std::vector<std::string> list;
    for (char32_t c = first; c <= last; ++c)
        list.push_back(UnicodeText::encode(c));
    return list;
}

const std::vector<Script> &scripts()
{
    static const std::vector<Script> list{
        {split("b c d f g h j k l m n p r s t v w z ch sh th st br tr pl"), split("a e i o u ai ea ou"), true},
        {split("b c d f g l m n p r s t v qu ç ñ"), split("a e i o u é è ê à ü ö ä ó í ú"), true},
        {split("б в г д ж з к л м н п р с т ф х ц ч ш"), split("а е и о у ы э ю я ё"), true},
        {split("β γ δ ζ θ κ λ μ ν ξ π ρ σ τ φ χ ψ"), split("α ε η ι ο υ ω ά έ ί ό"), true},
        {characters(0x4E00, 0x4E00 + 1999), {""}, false},
        {characters(0x3041, 0x3093), characters(0x30A1, 0x30F3), false},
        {characters(0x0E01, 0x0E2E), characters(0x0E30, 0x0E39), false},
    };
    return list;
}

std::string word(Dice &dice, const Script &script)
{
    std::string text;
    const std::size_t syllables = 1 + dice.below(4);
    for (std::size_t i = 0; i < syllables; ++i)
        text += dice.pick(script.onsets) + dice.pick(script.vowels);
    return text;
}

std::string sentence(Dice &dice)
{
    static const std::vector<std::string> punctuation = split(", . ! ? ; : ... -- \" ( ) '");
    static const std::vector<std::string> wide = split("， 。 、 ！ ？");
    static const std::vector<std::string> emoji{UnicodeText::encode(0x1F600), UnicodeText::encode(0x1F44D),
                                                UnicodeText::encode(0x1F3B5), UnicodeText::encode(0x2764)};
    const std::size_t kind = dice.below(10);
    std::string text;
    const std::size_t length = 4 + dice.below(12);
    if (kind < 4) {
        for (std::size_t i = 0; i < length; ++i) {
            text += i == 0 ? "" : " ";
            text += dice.below(5) == 0 ? word(dice, scripts()[0]) : dice.pick(englishWords());
            if (dice.below(8) == 0)
                text += dice.pick(punctuation);
            if (dice.below(12) == 0)
                text += " " + std::to_string(dice.below(100000));
        }
        if (dice.below(20) == 0)
            text += " " + dice.pick(emoji);
        return text + ".";
    }
    const Script &script = scripts()[1 + (kind - 4)];
    for (std::size_t i = 0; i < length; ++i) {
        if (script.spaced && i > 0)
            text += " ";
        text += word(dice, script);
        // Unspaced scripts get frequent punctuation, which keeps their letter runs short.
        if (dice.below(script.spaced ? 6 : 2) == 0)
            text += script.spaced ? dice.pick(punctuation) : dice.pick(wide);
    }
    return text;
}

// Learns merges over the corpus's byte-level pieces until the vocabulary
// holds `vocabularySize` tokens: at each step the most frequent adjacent pair
// (ties by the pair's ids) becomes a token; a merge whose text is already a
// token reuses that token.
struct Learned
{
    std::vector<std::string> tokens; // by id
    std::vector<std::pair<std::string, std::string>> merges;
};

Learned learn(const std::vector<std::string> &sentences, std::size_t vocabularySize)
{
    Learned learned;
    std::unordered_map<std::string, std::int32_t> idOf;
    for (int byte = 0; byte < 256; ++byte) {
        learned.tokens.push_back(ByteLevel::byteCharacters()[byte]);
        idOf.emplace(learned.tokens.back(), byte);
    }

    std::unordered_map<std::string, std::int64_t> pieceCounts;
    for (const std::string &text : sentences)
        for (const std::string_view piece : ByteLevel::split(text))
            ++pieceCounts[std::string(piece)];
    struct Word
    {
        std::vector<std::int32_t> symbols;
        std::int64_t count;
    };
    std::vector<Word> words;
    words.reserve(pieceCounts.size());
    std::map<std::string, std::int64_t> ordered(pieceCounts.begin(), pieceCounts.end());
    for (const auto &[piece, count] : ordered) {
        Word w{{}, count};
        for (const char byte : piece)
            w.symbols.push_back(static_cast<unsigned char>(byte));
        words.push_back(std::move(w));
    }

    const auto key = [](std::int32_t a, std::int32_t b) { return (std::uint64_t(std::uint32_t(a)) << 32) | std::uint32_t(b); };
    std::unordered_map<std::uint64_t, std::int64_t> pairCounts;
    std::unordered_map<std::uint64_t, std::vector<std::size_t>> where;
    for (std::size_t w = 0; w < words.size(); ++w)
        for (std::size_t i = 0; i + 1 < words[w].symbols.size(); ++i) {
            const std::uint64_t k = key(words[w].symbols[i], words[w].symbols[i + 1]);
            pairCounts[k] += words[w].count;
            where[k].push_back(w);
        }
    // Highest count first; among equals the smaller pair key.
    using Entry = std::pair<std::int64_t, std::uint64_t>;
    const auto lower = [](const Entry &a, const Entry &b) { return a.first != b.first ? a.first < b.first : a.second > b.second; };
    std::priority_queue<Entry, std::vector<Entry>, decltype(lower)> queue(lower);
    for (const auto &[k, count] : pairCounts)
        queue.push({count, k});

    std::vector<std::uint32_t> lastVisit(words.size(), 0); // the merge step that last visited each word
    std::uint32_t stamp = 0;
    while (learned.tokens.size() < vocabularySize && !queue.empty()) {
        const auto [count, k] = queue.top();
        queue.pop();
        const auto current = pairCounts.find(k);
        if (current == pairCounts.end() || current->second <= 0)
            continue;
        // Counts only drop between pushes: an entry above its pair's count goes back with the count.
        if (current->second != count) {
            queue.push({current->second, k});
            continue;
        }
        const std::int32_t left = std::int32_t(k >> 32), right = std::int32_t(k & 0xFFFFFFFF);
        const std::string text = learned.tokens[left] + learned.tokens[right];
        std::int32_t id;
        if (const auto known = idOf.find(text); known != idOf.end()) {
            id = known->second;
        } else {
            id = std::int32_t(learned.tokens.size());
            learned.tokens.push_back(text);
            idOf.emplace(text, id);
        }
        learned.merges.emplace_back(learned.tokens[left], learned.tokens[right]);

        // Only the pairs around each occurrence change; an occurrence right
        // after another one settles the pair between them.
        std::vector<std::uint64_t> changed;
        const auto adjust = [&](std::int32_t a, std::int32_t b, std::int64_t delta, std::size_t w) {
            const std::uint64_t p = key(a, b);
            pairCounts[p] += delta;
            if (delta > 0) {
                changed.push_back(p);
                std::vector<std::size_t> &holders = where[p];
                if (holders.empty() || holders.back() != w)
                    holders.push_back(w);
            }
        };
        const std::vector<std::size_t> &affected = where[k];
        ++stamp;
        std::vector<std::int32_t> merged;
        for (std::size_t index = 0; index < affected.size(); ++index) {
            const std::size_t w = affected[index];
            if (lastVisit[w] == stamp)
                continue;
            lastVisit[w] = stamp;
            Word &word = words[w];
            const std::vector<std::int32_t> &s = word.symbols;
            const std::size_t n = s.size();
            const auto occursAt = [&](std::size_t i) { return i + 1 < n && s[i] == left && s[i + 1] == right; };
            merged.clear();
            bool any = false;
            for (std::size_t i = 0; i < n;) {
                if (!occursAt(i)) {
                    merged.push_back(s[i++]);
                    continue;
                }
                any = true;
                pairCounts[k] -= word.count;
                if (!merged.empty()) {
                    adjust(s[i - 1], left, -word.count, w);
                    adjust(merged.back(), id, word.count, w);
                }
                if (i + 2 < n && !occursAt(i + 2)) {
                    adjust(right, s[i + 2], -word.count, w);
                    adjust(id, s[i + 2], word.count, w);
                }
                merged.push_back(id);
                i += 2;
            }
            if (any)
                word.symbols = merged;
        }
        pairCounts.erase(k);
        where.erase(k);
        std::sort(changed.begin(), changed.end());
        changed.erase(std::unique(changed.begin(), changed.end()), changed.end());
        for (const std::uint64_t p : changed)
            if (const auto c = pairCounts.find(p); c != pairCounts.end() && c->second > 0)
                queue.push({c->second, p});
    }
    if (learned.tokens.size() < vocabularySize)
        throw std::runtime_error("the fixture corpus is too small for " + std::to_string(vocabularySize) + " tokens");
    return learned;
}

std::vector<std::string> languageCodesEnglishFirst()
{
    std::vector<std::string> codes{"en"};
    for (const std::string &code : Constants::languageCodes())
        if (code != "en")
            codes.push_back(code);
    return codes;
}

json build(FixtureTokenizerSize size)
{
    const bool small = size == FixtureTokenizerSize::small;
    const Learned learned = small ? learn(FixtureTokenizer::corpus(3000), 256 + 300) : learn(FixtureTokenizer::corpus(60000), 50257);

    json vocab = json::object();
    for (std::size_t id = 0; id < learned.tokens.size(); ++id)
        vocab[learned.tokens[id]] = id;
    json merges = json::array();
    for (const auto &[left, right] : learned.merges) {
        if (small)
            merges.push_back(json::array({left, right}));
        else
            merges.push_back(left + " " + right);
    }

    std::int64_t next = std::int64_t(learned.tokens.size());
    if (small)
        vocab[" "] = next++; // a plain blank, so the whitespace id comes from the vocabulary too
    json added = json::array();
    const auto add = [&](const std::string &content) {
        added.push_back({{"id", next}, {"content", content}, {"single_word", false}, {"lstrip", false},
                         {"rstrip", false}, {"normalized", false}, {"special", true}});
        ++next;
    };
    vocab["<|endoftext|>"] = next;
    add("<|endoftext|>");
    add("<|startoftranscript|>");
    for (const std::string &code : languageCodesEnglishFirst())
        add("<|" + code + "|>");
    add("<|translate|>");
    add("<|transcribe|>");
    add("<|startofprev|>");
    add("<|nospeech|>");
    add("<|notimestamps|>");
    for (int step = 0; step <= 1500; ++step) {
        char text[16];
        std::snprintf(text, sizeof text, "<|%d.%02d|>", step / 50, (step % 50) * 2);
        add(text);
    }

    const json byteLevel{{"type", "ByteLevel"}, {"add_prefix_space", false}, {"trim_offsets", true}, {"use_regex", true}};
    return json{{"version", "1.0"},
                {"truncation", nullptr},
                {"padding", nullptr},
                {"added_tokens", added},
                {"normalizer", nullptr},
                {"pre_tokenizer", byteLevel},
                {"post_processor", nullptr},
                {"decoder", byteLevel},
                {"model",
                 {{"type", "BPE"}, {"dropout", nullptr}, {"unk_token", nullptr}, {"continuing_subword_prefix", ""},
                  {"end_of_word_suffix", ""}, {"fuse_unk", false}, {"byte_fallback", false}, {"vocab", vocab}, {"merges", merges}}}};
}

void writeText(const std::filesystem::path &file, const std::string &text)
{
    std::ofstream stream(file, std::ios::binary | std::ios::trunc);
    stream << text;
    if (!stream.flush())
        throw std::runtime_error("cannot write " + file.string());
}

}

namespace FixtureTokenizer {

std::vector<std::string> corpus(std::size_t sentences)
{
    Dice dice(20240521);
    std::vector<std::string> list;
    list.reserve(sentences);
    for (std::size_t i = 0; i < sentences; ++i)
        list.push_back(sentence(dice));
    return list;
}

const json &tokenizerData(FixtureTokenizerSize size)
{
    static std::mutex lock;
    static std::map<FixtureTokenizerSize, json> built;
    std::lock_guard guard(lock);
    auto found = built.find(size);
    if (found == built.end())
        found = built.emplace(size, build(size)).first;
    return found->second;
}

json tokenizerConfig()
{
    return json{{"tokenizer_class", "WhisperTokenizer"}, {"bos_token", "<|endoftext|>"}, {"eos_token", "<|endoftext|>"},
                {"unk_token", "<|endoftext|>"}, {"pad_token", "<|endoftext|>"}, {"add_prefix_space", false},
                {"errors", "replace"}, {"model_max_length", 1024}};
}

std::filesystem::path cached(const std::filesystem::path &cacheRoot, FixtureTokenizerSize size)
{
    const std::filesystem::path folder = cacheRoot / (size == FixtureTokenizerSize::small ? "tokenizer-small" : "tokenizer-real-width");
    if (std::filesystem::exists(folder / "tokenizer_config.json"))
        return folder;
    const std::filesystem::path partial = cacheRoot / (folder.filename().string() + ".partial-" + std::to_string(::getpid()));
    write(partial, size);
    std::error_code error;
    std::filesystem::rename(partial, folder, error);
    if (error) // another process was first
        std::filesystem::remove_all(partial, error);
    return folder;
}

json fitted(const json &data, std::int64_t vocabulary)
{
    json cut = data;
    json &model = cut["model"];
    json kept = json::object();
    for (const auto &[token, id] : model["vocab"].items())
        if (id.get<std::int64_t>() < vocabulary)
            kept[token] = id;
    json merges = json::array();
    for (const json &merge : model["merges"]) {
        std::string left, right;
        if (merge.is_string()) {
            const std::string text = merge.get<std::string>();
            left = text.substr(0, text.find(' '));
            right = text.substr(text.find(' ') + 1);
        } else {
            left = merge[0].get<std::string>();
            right = merge[1].get<std::string>();
        }
        if (kept.contains(left) && kept.contains(right) && kept.contains(left + right))
            merges.push_back(merge);
    }
    model["vocab"] = std::move(kept);
    model["merges"] = std::move(merges);
    json added = json::array();
    for (const json &token : data["added_tokens"])
        if (token["id"].get<std::int64_t>() < vocabulary)
            added.push_back(token);
    cut["added_tokens"] = std::move(added);
    return cut;
}

void write(const std::filesystem::path &folder, FixtureTokenizerSize size)
{
    write(folder, tokenizerData(size), tokenizerConfig());
}

void write(const std::filesystem::path &folder, FixtureTokenizerSize size, std::int64_t vocabulary)
{
    write(folder, fitted(tokenizerData(size), vocabulary), tokenizerConfig());
}

void write(const std::filesystem::path &folder, const json &data, const json &config)
{
    std::filesystem::create_directories(folder);
    writeText(folder / "tokenizer.json", data.dump());
    writeText(folder / "tokenizer_config.json", config.dump(2));
}

}

#include "BenchStore.h"

#include "Security/EncryptionKeyManager.h"
#include "Storage/Database.h"
#include "Storage/Statement.h"
#include "Storage/TimeFormatting.h"

#include <stdexcept>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>
#include <vector>

#ifndef LUMORA_BENCH_DATA_DIR
#define LUMORA_BENCH_DATA_DIR "bench-data"
#endif

namespace {

const char *const commonWords[] = {
    "the", "and", "to", "of", "a", "in", "is", "for", "on", "with", "file", "edit", "view", "window", "help",
    "search", "settings", "new", "open", "save", "close", "share", "message", "reply", "send", "inbox", "today",
    "yesterday", "meeting", "notes", "review", "team", "update", "status", "build", "test", "error", "warning",
    "done", "pending", "draft", "report", "budget", "quarter", "customer", "order", "invoice", "total", "account",
    "user", "name", "email", "password", "login", "home", "page", "next", "previous", "back", "forward", "reload",
    "tab", "bookmark", "history", "download", "upload", "folder", "document", "spreadsheet", "slide", "chart",
    "table", "row", "column", "cell", "format", "insert", "delete", "copy", "paste", "undo", "redo", "select",
    "all", "function", "return", "const", "class", "struct", "include", "import", "commit", "branch", "merge",
    "pull", "request", "issue", "comment", "approve", "changes", "main", "release", "version", "deploy",
    "server", "client", "database", "query", "index", "latency", "memory", "cpu", "disk", "network", "channel",
    "thread", "calendar", "event", "invite", "accept", "decline", "monday", "tuesday", "wednesday", "thursday",
    "friday", "june", "july", "price", "cart", "checkout", "shipping", "address", "phone", "contact", "profile",
    "notifications", "privacy", "security", "terminal", "output", "debug", "console", "source", "control",
};

const char *const applications[][2] = {
    {"com.google.Chrome", "Google Chrome"}, {"org.mozilla.firefox", "Firefox"},
    {"org.gnome.Terminal", "Terminal"},     {"com.slack.Slack", "Slack"},
    {"us.zoom.xos", "zoom.us"},             {"com.microsoft.VSCode", "Visual Studio Code"},
    {"org.gnome.Evolution", "Evolution"},   {"org.libreoffice.Calc", "LibreOffice Calc"},
    {"org.libreoffice.Writer", "LibreOffice Writer"}, {"org.gnome.Nautilus", "Files"},
    {"com.spotify.Client", "Spotify"},      {"org.telegram.desktop", "Telegram"},
    {"com.jetbrains.CLion", "CLion"},       {"org.gnome.Calendar", "Calendar"},
    {"md.obsidian", "Obsidian"},            {"com.discordapp.Discord", "Discord"},
    {"org.kde.okular", "Okular"},           {"org.gimp.GIMP", "GNU Image Manipulation Program"},
    {"com.figma.Desktop", "Figma"},         {"org.inkscape.Inkscape", "Inkscape"},
};

// Recognised text that looks like screens: lines of words from a skewed
// vocabulary (a few very common words, a long tail of rarer ones), numbers and
// times, with consecutive frames of one window sharing most of their lines.
class TextGenerator
{
public:
    explicit TextGenerator(unsigned seed) : m_random(seed)
    {
        const char *const onsets[] = {"b", "c", "d", "f", "g", "h", "k", "l", "m", "n", "p", "r", "s", "t", "v",
                                      "w", "z", "br", "ch", "gr", "st", "tr", "pl", "sh"};
        const char *const vowels[] = {"a", "e", "i", "o", "u", "ai", "ea", "ou"};
        std::uniform_int_distribution<int> syllables(2, 4);
        std::uniform_int_distribution<std::size_t> onset(0, std::size(onsets) - 1), vowel(0, std::size(vowels) - 1);
        for (int i = 0; i < 30000; ++i) {
            std::string word;
            for (int s = syllables(m_random); s > 0; --s)
                word += std::string(onsets[onset(m_random)]) + vowels[vowel(m_random)];
            if (word != BenchStore::commonWord && word != BenchStore::rareWord)
                m_tail.push_back(word);
        }
        // Zipf-like weights: the k-th word is drawn in proportion to 1 / k.
        std::vector<double> weights(m_tail.size());
        for (std::size_t k = 0; k < weights.size(); ++k)
            weights[k] = 1.0 / double(k + 1);
        m_tailPick = std::discrete_distribution<std::size_t>(weights.begin(), weights.end());
        std::vector<double> commonWeights(std::size(commonWords));
        for (std::size_t k = 0; k < commonWeights.size(); ++k)
            commonWeights[k] = 1.0 / std::sqrt(double(k + 1));
        m_commonPick = std::discrete_distribution<std::size_t>(commonWeights.begin(), commonWeights.end());
    }

    std::string nextScreen(bool sameWindow)
    {
        std::uniform_real_distribution<double> chance(0, 1);
        if (!sameWindow || m_lines.empty()) {
            m_lines.clear();
            const int lineCount = std::uniform_int_distribution<int>(5, 10)(m_random);
            for (int i = 0; i < lineCount; ++i)
                m_lines.push_back(line());
        } else {
            // A scroll or an edit: a couple of lines change.
            const int changes = std::uniform_int_distribution<int>(1, 3)(m_random);
            for (int i = 0; i < changes; ++i)
                m_lines[std::uniform_int_distribution<std::size_t>(0, m_lines.size() - 1)(m_random)] = line();
        }
        std::string text;
        for (const std::string &l : m_lines) {
            if (!text.empty())
                text += '\n';
            text += l;
        }
        if (chance(m_random) < 0.2)
            text += std::string("\nOpen ") + BenchStore::commonWord + " overview";
        if (chance(m_random) < 0.00005)
            text += std::string(" ") + BenchStore::rareWord;
        return text;
    }

    std::string title()
    {
        return m_tail[m_tailPick(m_random) % 2000] + " " + commonWords[m_commonPick(m_random)] + " - " +
               m_tail[m_tailPick(m_random) % 500];
    }

private:
    std::string line()
    {
        std::uniform_real_distribution<double> chance(0, 1);
        const int words = std::uniform_int_distribution<int>(3, 8)(m_random);
        std::string text;
        for (int i = 0; i < words; ++i) {
            if (i > 0)
                text += ' ';
            const double kind = chance(m_random);
            if (kind < 0.55) {
                text += commonWords[m_commonPick(m_random)];
            } else if (kind < 0.93) {
                text += m_tail[m_tailPick(m_random)];
            } else if (kind < 0.97) {
                char number[16];
                std::snprintf(number, sizeof number, "%d:%02d", int(m_random() % 24), int(m_random() % 60));
                text += number;
            } else {
                text += std::to_string(m_random() % 100000);
            }
        }
        return text;
    }

    std::mt19937 m_random;
    std::vector<std::string> m_tail;
    std::discrete_distribution<std::size_t> m_tailPick;
    std::discrete_distribution<std::size_t> m_commonPick;
    std::vector<std::string> m_lines;
};

std::string marker(const BenchStore::Options &options)
{
    return "frames=" + std::to_string(options.frameCount) + " seed=" + std::to_string(options.seed) + " v1";
}

} // namespace

std::chrono::system_clock::time_point BenchStore::newestFrameTime()
{
    return *TimeFormatting::parseIso8601("2025-06-01T12:00:00Z");
}

std::filesystem::path BenchStore::defaultFolder(int frameCount)
{
    return std::filesystem::path(LUMORA_BENCH_DATA_DIR) / ("store-" + std::to_string(frameCount));
}

BenchStore::BenchStore(const std::filesystem::path &folder, Options options) : m_folder(folder), m_options(options)
{
    const std::filesystem::path markerFile = m_folder / "built";
    std::string built;
    if (std::ifstream in(markerFile); in)
        std::getline(in, built);
    if (built != marker(m_options)) {
        std::filesystem::remove_all(m_folder);
        std::filesystem::create_directories(m_folder);
        m_keys = std::make_unique<EncryptionKeyManager>(m_folder);
        m_database = std::make_unique<Database>(m_folder / "db.sqlite", *m_keys);
        build();
        std::ofstream(markerFile) << marker(m_options) << '\n';
        // Opened again, so that the connection the benchmarks time is the one the
        // store's own opening sets up, not the builder's (a larger page cache).
        m_database.reset();
        m_database = std::make_unique<Database>(m_folder / "db.sqlite", *m_keys);
        return;
    }
    m_keys = std::make_unique<EncryptionKeyManager>(m_folder);
    m_database = std::make_unique<Database>(m_folder / "db.sqlite", *m_keys);
}

BenchStore::~BenchStore() = default;

void BenchStore::build()
{
    Database &db = *m_database;
    std::fprintf(stderr, "BenchStore: building %d frames in %s\n", m_options.frameCount, m_folder.c_str());
    const auto started = std::chrono::steady_clock::now();
    if (!db.execute("PRAGMA cache_size=-262144"))
        throw std::runtime_error("a statement of the bench store failed");
    if (!db.execute("PRAGMA synchronous=OFF"))
        throw std::runtime_error("a statement of the bench store failed");

    std::mt19937 random(m_options.seed);
    TextGenerator text(m_options.seed + 1);
    std::vector<std::int64_t> appIds;
    for (const auto &app : applications)
        appIds.push_back(db.upsertApp(app[0], app[1]));

    const int frameCount = m_options.frameCount;
    const int unchunkedTail = std::min(frameCount, 3000); // newest frames not yet packed
    const int pendingTail = std::min(frameCount, 1500);   // newest frames still waiting for recognition
    constexpr int framesPerChunk = 120;

    // Capture times go backwards from the newest frame, 5 seconds apart with
    // an occasional pause, so the oldest frames come first in id order.
    std::vector<std::int64_t> offsets(std::size_t(frameCount), 0);
    {
        std::int64_t back = 0;
        for (int i = frameCount - 1; i >= 0; --i) {
            offsets[std::size_t(i)] = back;
            back += 5 + (random() % 50 == 0 ? std::int64_t(random() % 3600) : 0);
        }
    }
    const auto timeOf = [&](int i) { return newestFrameTime() - std::chrono::seconds(offsets[std::size_t(i)]); };

    std::unique_ptr<Database::Transaction> transaction = std::make_unique<Database::Transaction>(db);
    Statement segment(db, "INSERT INTO segment (id, type, appId, startTime, endTime, windowTitle) "
                          "VALUES (?, 'screenshot', ?, ?, ?, ?)");
    Statement frame(db, "INSERT INTO frame (id, createdAt, segmentId, imagePath, width, height, ocrStatus, chunkId, "
                        "frameIndex) VALUES (?, ?, ?, ?, 1536, 960, ?, ?, ?)");
    Statement content(db, "INSERT INTO ocrContent (frameId, text) VALUES (?, ?)");
    Statement chunk(db, "INSERT INTO videoChunk (id, startTime, endTime, chunkPath, frameCount, status) "
                        "VALUES (?, ?, ?, ?, ?, 'ready')");

    std::int64_t segmentId = 0;
    int segmentLeft = 0;
    const int chunkedFrames = frameCount - unchunkedTail;
    for (int i = 0; i < frameCount; ++i) {
        const bool newSegment = segmentLeft == 0;
        if (newSegment) {
            segmentLeft = 1 + int(random() % 24);
            ++segmentId;
            const std::string start = TimeFormatting::iso8601(timeOf(i));
            const int last = std::min(frameCount - 1, i + segmentLeft - 1);
            segment.reset();
            segment.bind(1, segmentId)
                .bind(2, appIds[random() % appIds.size()])
                .bind(3, start)
                .bind(4, TimeFormatting::iso8601(timeOf(last)))
                .bind(5, text.title());
            if (!segment.run())
                throw std::runtime_error("a statement of the bench store failed");
        }
        --segmentLeft;

        const std::string createdAt = TimeFormatting::iso8601(timeOf(i));
        const bool chunked = i < chunkedFrames;
        const bool pending = i >= frameCount - pendingTail;
        frame.reset();
        frame.bind(1, std::int64_t(i + 1))
            .bind(2, createdAt)
            .bind(3, segmentId)
            .bind(4, createdAt.substr(0, 10) + "/" + createdAt.substr(11, 8) + "-000.jpg")
            .bind(5, pending ? "pending" : "done")
            .bind(6, chunked ? std::optional<std::int64_t>(i / framesPerChunk + 1) : std::nullopt)
            .bind(7, chunked ? std::optional<int>(i % framesPerChunk) : std::nullopt);
        if (!frame.run())
            throw std::runtime_error("a statement of the bench store failed");
        if (!pending) {
            content.reset();
            content.bind(1, std::int64_t(i + 1)).bind(2, text.nextScreen(!newSegment));
            if (!content.run())
                throw std::runtime_error("a statement of the bench store failed");
        }
        if (chunked && (i % framesPerChunk == framesPerChunk - 1 || i == chunkedFrames - 1)) {
            const int first = i - i % framesPerChunk;
            chunk.reset();
            chunk.bind(1, std::int64_t(i / framesPerChunk + 1))
                .bind(2, TimeFormatting::iso8601(timeOf(first)))
                .bind(3, createdAt)
                .bind(4, "chunks/" + std::to_string(i / framesPerChunk + 1) + ".mp4")
                .bind(5, i - first + 1);
            if (!chunk.run())
                throw std::runtime_error("a statement of the bench store failed");
        }
        if ((i + 1) % 50000 == 0) {
            transaction->commit();
            transaction = std::make_unique<Database::Transaction>(db);
            std::fprintf(stderr, "BenchStore: %d frames\n", i + 1);
        }
    }
    transaction->commit();
    transaction.reset();
    if (!db.execute("INSERT INTO ocrFts(ocrFts) VALUES('optimize')"))
        throw std::runtime_error("a statement of the bench store failed");
    if (!db.execute("PRAGMA wal_checkpoint(TRUNCATE)"))
        throw std::runtime_error("a statement of the bench store failed");
    if (!db.execute("PRAGMA synchronous=NORMAL"))
        throw std::runtime_error("a statement of the bench store failed");
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::fprintf(stderr, "BenchStore: built in %.1f s\n", seconds);
}

std::filesystem::path BenchStore::plainCopy()
{
    const std::filesystem::path plain = m_folder / "plain.sqlite";
    const std::filesystem::path done = m_folder / "plain.done";
    if (std::filesystem::exists(done))
        return plain;
    std::filesystem::remove(plain);
    std::fprintf(stderr, "BenchStore: exporting an unencrypted copy\n");
    // The path is our own cache folder; quotes in it are doubled all the same.
    std::string quoted;
    for (const char c : plain.string())
        quoted += c == '\'' ? std::string("''") : std::string(1, c);
    if (!m_database->execute("ATTACH DATABASE '" + quoted + "' AS plaintext KEY ''"))
        throw std::runtime_error("a statement of the bench store failed");
    if (!m_database->execute("SELECT sqlcipher_export('plaintext')"))
        throw std::runtime_error("a statement of the bench store failed");
    if (!m_database->execute("DETACH DATABASE plaintext"))
        throw std::runtime_error("a statement of the bench store failed");
    std::ofstream(done) << "ok\n";
    return plain;
}

#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

class Database;
class EncryptionKeyManager;

// A large, realistic store for benchmarks: frames every few seconds over weeks,
// applications and window titles in segments, recognised text of a few hundred
// characters per frame with a skewed vocabulary, most frames already packed into
// video chunks and the newest still waiting for recognition. Built once and
// cached in a folder (key file and database), so later runs open it at once.
class BenchStore
{
public:
    struct Options
    {
        int frameCount = 1'000'000;
        unsigned seed = 20250601;
    };

    // The words whose frequencies the builder controls.
    static constexpr const char *commonWord = "project"; // in about one frame in five
    static constexpr const char *rareWord = "quetzal";   // in about one frame in twenty thousand

    // The capture time of the newest frame; the others lie before it.
    static std::chrono::system_clock::time_point newestFrameTime();

    // Opens the store cached in `folder`, building it first when it is missing
    // or was built with other options.
    BenchStore(const std::filesystem::path &folder, Options options);
    ~BenchStore();

    Database &database() { return *m_database; }
    const std::filesystem::path &folder() const { return m_folder; }

    // An unencrypted copy of the same database beside it (made once).
    std::filesystem::path plainCopy();

    // The default cache folder (under the build tree) for a store of that size.
    static std::filesystem::path defaultFolder(int frameCount);

private:
    void build();

    std::filesystem::path m_folder;
    Options m_options;
    std::unique_ptr<EncryptionKeyManager> m_keys;
    std::unique_ptr<Database> m_database;
};

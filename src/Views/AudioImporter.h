#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

class WorkspaceStore;
class FileEncryptor;

// Brings an audio file made elsewhere into the data root as a completed, single-
// track meeting recording: a byte-for-byte copy under "audio/<yyyy>/<MM>/<dd>/
// imported-<HH-mm-ss>.<extension>", sealed in place, and its "audioSegment" row.
// The file work blocks; it runs off the main thread. A failed import leaves no
// copy, no sealed file and no row behind.
class AudioImporter
{
public:
    using Date = std::chrono::system_clock::time_point;

    static constexpr const char *tooShortMessage = "Could not read audio, or it is shorter than 1 second";
    static constexpr const char *recordFailedMessage = "Failed to create database record";

    struct ImportedRecording
    {
        std::int64_t id = 0;
        double duration = 0; // seconds
    };

    // The new recording, or the description of what failed.
    struct Outcome
    {
        std::optional<ImportedRecording> recording;
        std::string error;
    };

    AudioImporter(WorkspaceStore &store, FileEncryptor &encryptor, std::filesystem::path dataRoot);

    // Where a file imported at `now` (local time names the folder and the file) is
    // kept while it is plain; a file without an extension is called ".m4a".
    std::filesystem::path destination(const std::filesystem::path &source, Date now) const;

    // Copies, measures, seals and registers `source`. Safe on any thread.
    Outcome importFile(const std::filesystem::path &source, Date now) const;

private:
    ImportedRecording importOrThrow(const std::filesystem::path &source, Date now) const;

    WorkspaceStore &m_store;
    FileEncryptor &m_encryptor;
    std::filesystem::path m_dataRoot;
};

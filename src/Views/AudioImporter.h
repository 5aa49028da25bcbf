#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

class WorkspaceStore;
class FileEncryptor;

// Brings an audio file made elsewhere into the data root as a completed, single-
// track meeting recording: a byte-for-byte copy sealed as it is written, under
// "audio/<yyyy>/<MM>/<dd>/imported-<HH-mm-ss>.<extension>.enc" (the row names
// it without ".enc"), and its "audioSegment" row. No plain copy is made.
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

    // The name a file imported at `now` is recorded under (local time names the
    // folder and the file); a file without an extension is called ".m4a".
    std::filesystem::path destination(const std::filesystem::path &source, Date now) const;

    // Measures, seals a copy of and registers `source`. Safe on any thread.
    Outcome importFile(const std::filesystem::path &source, Date now) const;

private:
    ImportedRecording importOrThrow(const std::filesystem::path &source, Date now) const;

    WorkspaceStore &m_store;
    FileEncryptor &m_encryptor;
    std::filesystem::path m_dataRoot;
};

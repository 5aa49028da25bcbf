#pragma once

#include "Audio/TimeSpan.h"
#include "Platform/Core/FailureCause.h"

#include <cstddef>
#include <filesystem>
#include <span>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <vector>

// Compares the loudness of a meeting's microphone and system tracks in short
// overlapping windows and reports where the system track carries speech
// (`duplicate`: what the microphone hears there may be an echo of the other
// side), where only the microphone is loud (`micOnly`) and where neither holds
// (`mixed`). It changes no audio. Stateless: every call works on its own buffers.
class AudioEchoCancellation
{
public:
    struct SimilarityAnalysis
    {
        enum class Classification { duplicate, micOnly, mixed };

        struct Window
        {
            double startTime = 0;  // seconds from the start
            double duration = 0.4; // seconds
            float micRMS = 0;
            float systemRMS = 0;
            Classification classification = Classification::mixed;
        };

        using Region = TimeSpan;

        double totalDuration = 0; // seconds analysed: common frame count / rate
        std::vector<Window> windows;
        std::vector<Region> duplicateRegions;
        std::vector<Region> micOnlyRegions;
    };

    // A refusal of what the tracks hold, or a track that could not be loaded.
    // A load failure names the file it was loading and says the cause of
    // what it met (a read that may pass, memory, bytes that are not audio),
    // carrying that failure within (std::nested_exception); every other
    // failure is the content's.
    class Error : public std::runtime_error, public CausedFailure
    {
    public:
        enum class Kind { audioFileLoadFailed, formatMismatch, processingFailed, insufficientData };

        static Error audioFileLoadFailed(const std::string &reason, const std::filesystem::path &file = {},
                                         FailureCause cause = FailureCause::content);
        static Error formatMismatch(const std::string &reason);
        static Error processingFailed(const std::string &reason);
        static Error insufficientData();

        Kind kind() const { return m_kind; }
        const std::string &reason() const { return m_reason; }
        // The track whose load failed, as the analysis was given it; empty for other failures.
        const std::filesystem::path &file() const { return m_file; }
        FailureCause failureCause() const noexcept override { return m_cause; }

    private:
        Error(Kind kind, std::string reason, const std::string &description);
        Kind m_kind;
        std::string m_reason;
        std::filesystem::path m_file;
        FailureCause m_cause = FailureCause::content;
    };

    AudioEchoCancellation() = delete;

    // Decodes both plain audio files and compares them over their common
    // length, on the first channel of each, measuring each track as it is
    // decoded, so that neither is ever in memory whole. Prints its progress
    // under "AudioEchoCancellation: ". Throws Error, and WorkStopped once `stop`
    // is requested; nothing partial is returned.
    static SimilarityAnalysis analyzeSimilarityOnly(const std::filesystem::path &micAudioURL,
                                                    const std::filesystem::path &systemAudioURL,
                                                    std::stop_token stop = {});

    // The steps of the analysis, each usable on its own.

    // Windows of 0.4 s every 0.1 s (at least 1024 and 256 samples) over the first
    // `sampleCount` samples of both tracks, classified, with their regions.
    static SimilarityAnalysis analyzeSimilarity(std::span<const float> mic, std::span<const float> system,
                                                std::size_t sampleCount, double sampleRate);
    // Classifies windows whose RMS values are measured and gathers the regions.
    static SimilarityAnalysis classifyWindows(std::vector<SimilarityAnalysis::Window> windows, double totalDuration);
    // The loudness above which a track counts as speaking: mean plus 0.3 standard
    // deviations of the values above 0.0005, at least 0.01.
    static float speechThreshold(std::span<const float> rmsValues);
    // Whether the system track speaks in each window, with a hold of three windows
    // after an onset and a release below half the threshold.
    static std::vector<bool> detectSystemVoiceActivity(const std::vector<SimilarityAnalysis::Window> &windows);
    // Each run of consecutive windows of `matching` class as one region.
    static std::vector<SimilarityAnalysis::Region>
    mergeRegions(const std::vector<SimilarityAnalysis::Window> &windows,
                 SimilarityAnalysis::Classification matching);
};

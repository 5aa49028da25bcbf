#pragma once

#include "Orvane/Core/Audio/AudioInputConfig.h"
#include "Orvane/Core/Audio/AudioSamples.h"
#include "Platform/Media/PCMAudioFile.h"
#include "Platform/Media/PCMBuffer.h"

#include <deque>
#include <memory>
#include <string>
#include <vector>

// An audio file's 16 kHz mono samples, decoded a piece at a time as the
// windows of a transcription reach them: the same samples that
// AudioProcessor::loadAudioAsFloatArray gives for the whole file (the same
// pieces, decoded and converted the same way), but only the one or two
// pieces that the current window touches are held, so memory does not grow
// with the recording's length.
//
// The count comes from the file's stated length before anything is decoded.
// Should the file end before that, the missing samples read as silence, so
// that windows keep the places the count gave them.
//
// Threads: one thread at a time.
class AudioFileSamples final : public AudioSamples
{
public:
    // Throws as loadAudioAsFloatArray does for a missing or unreadable file.
    explicit AudioFileSamples(const std::string &path,
                              const AudioInputConfig::ChannelMode &channelMode = AudioInputConfig::ChannelMode::sumChannels());
    ~AudioFileSamples() override;

    std::int64_t count() const override { return m_count; }
    // Reads that go back before the pieces still held decode the file again
    // from its start. Throws loadAudio's errors for a piece that fails.
    std::vector<float> read(std::int64_t start, std::int64_t length) override;

    // The decoded samples held now: those of the pieces the last read touched.
    std::int64_t heldSamples() const;

private:
    struct Piece
    {
        double startTime = 0;
        double endTime = 0;
        std::int64_t firstSample = 0;
        std::int64_t length = 0; // as counted up front
    };
    struct LoadedPiece
    {
        std::int64_t firstSample = 0;
        std::int64_t length = 0;
        PCMBuffer samples; // may hold fewer than `length` (a file that ends early)
    };

    void restart();
    void loadNextPiece();
    std::int64_t heldEnd() const;

    std::string m_path;
    AudioInputConfig::ChannelMode m_channelMode;
    std::unique_ptr<PCMAudioFile> m_file;
    std::vector<Piece> m_pieces;
    std::int64_t m_count = 0;
    std::size_t m_nextPiece = 0;
    std::deque<LoadedPiece> m_loaded;
};

#include "Orvane/Core/Audio/AudioFileSamples.h"

#include "Orvane/Core/Audio/AudioProcessor.h"
#include "Orvane/Utilities/WhisperError.h"

#include <algorithm>
#include <cmath>

AudioFileSamples::AudioFileSamples(const std::string &path, const AudioInputConfig::ChannelMode &channelMode)
    : m_path(path), m_channelMode(channelMode)
{
    AudioProcessor::requireExistingPath(path);
    m_file = std::make_unique<PCMAudioFile>(path);

    const double duration = double(m_file->length()) / m_file->fileFormat().sampleRate;
    for (const AudioProcessor::AudioPiece &piece : AudioProcessor::piecePlan(*m_file, 0, duration)) {
        m_pieces.push_back({piece.startTime, piece.endTime, m_count, piece.sampleCount});
        m_count += piece.sampleCount;
    }
}

AudioFileSamples::~AudioFileSamples() = default;

std::int64_t AudioFileSamples::heldEnd() const
{
    return m_loaded.empty() ? (m_nextPiece < m_pieces.size() ? m_pieces[m_nextPiece].firstSample : m_count)
                            : m_loaded.back().firstSample + m_loaded.back().length;
}

std::int64_t AudioFileSamples::heldSamples() const
{
    std::int64_t held = 0;
    for (const LoadedPiece &piece : m_loaded)
        held += std::int64_t(piece.samples.frameLength());
    return held;
}

void AudioFileSamples::restart()
{
    m_loaded.clear();
    m_nextPiece = 0;
    m_file = std::make_unique<PCMAudioFile>(m_path);
}

void AudioFileSamples::loadNextPiece()
{
    const Piece &piece = m_pieces[m_nextPiece++];
    PCMBuffer samples = AudioProcessor::loadAudio(*m_file, m_channelMode, piece.startTime, piece.endTime);
    m_loaded.push_back({piece.firstSample, piece.length, std::move(samples)});
}

std::vector<float> AudioFileSamples::read(std::int64_t start, std::int64_t length)
{
    start = std::clamp<std::int64_t>(start, 0, m_count);
    const std::int64_t end = std::clamp<std::int64_t>(start + std::max<std::int64_t>(length, 0), start, m_count);
    if (!m_loaded.empty() ? start < m_loaded.front().firstSample : (m_nextPiece > 0 && start < heldEnd()))
        restart();
    // Pieces wholly before the window are done with.
    while (!m_loaded.empty() && m_loaded.front().firstSample + m_loaded.front().length <= start)
        m_loaded.pop_front();
    // Pieces that no window reaches are not decoded at all.
    while (m_loaded.empty() && m_nextPiece < m_pieces.size() && m_pieces[m_nextPiece].firstSample + m_pieces[m_nextPiece].length <= start)
        ++m_nextPiece;
    while (heldEnd() < end && m_nextPiece < m_pieces.size())
        loadNextPiece();

    std::vector<float> window(std::size_t(end - start), 0.0f);
    for (const LoadedPiece &piece : m_loaded) {
        const std::int64_t from = std::max(start, piece.firstSample);
        const std::int64_t to = std::min(end, piece.firstSample + std::int64_t(piece.samples.frameLength()));
        if (from < to)
            std::copy(piece.samples.channelData(0) + (from - piece.firstSample), piece.samples.channelData(0) + (to - piece.firstSample),
                      window.begin() + (from - start));
    }
    return window;
}

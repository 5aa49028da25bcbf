#include "Orvane/Core/Audio/AudioFileSamples.h"

#include "Orvane/Core/Audio/AudioProcessor.h"
#include "Orvane/Utilities/WhisperError.h"

#include <algorithm>
#include <cmath>
#include <filesystem>

namespace {

// The frames that resampleAudio gives for `frames` source frames: every read
// of at most `readFrames` is converted on its own to its rate-scaled length
// (a fraction rounded to even, at least 1), and the whole is cut to the
// rate-scaled length of the range.
std::int64_t resampledLength(std::int64_t frames, double inputRate, std::uint32_t readFrames)
{
    const double outputRate = AudioProcessor::targetSampleRate;
    if (frames <= 0)
        return 0;
    const auto capacity = static_cast<std::int64_t>(static_cast<std::uint32_t>(double(frames) / inputRate * outputRate));
    std::int64_t converted = 0;
    for (std::int64_t left = frames; left > 0;) {
        const std::int64_t read = std::min<std::int64_t>(readFrames, left);
        double length = outputRate * double(read) / inputRate;
        if (length != std::floor(length))
            length = std::max(1.0, std::nearbyint(length));
        converted += static_cast<std::int64_t>(length);
        left -= read;
    }
    return std::min(capacity, converted);
}

} // namespace

AudioFileSamples::AudioFileSamples(const std::string &path, const AudioInputConfig::ChannelMode &channelMode)
    : m_path(path), m_channelMode(channelMode)
{
    std::error_code error;
    if (!std::filesystem::exists(path, error))
        throw WhisperError(WhisperError::Kind::loadAudioFailed, "Resource path does not exist " + path);
    m_file = std::make_unique<PCMAudioFile>(path);

    // The pieces and their lengths as loadAudioAsFloatArray makes them.
    const PCMFormat format = m_file->fileFormat();
    const double rate = format.sampleRate;
    const std::int64_t fileLength = m_file->length();
    const bool direct = rate == AudioProcessor::targetSampleRate && format.channelCount == 1;
    const double end = double(fileLength) / rate;
    for (double start = 0; start < end;) {
        const double pieceEnd = std::min(start + AudioProcessor::pieceSeconds, end);
        const auto startFrame = static_cast<std::int64_t>(start * rate);
        const std::int64_t endFrame = std::min(fileLength, static_cast<std::int64_t>(pieceEnd * rate));
        const std::int64_t frames = std::max<std::int64_t>(endFrame - startFrame, 0);
        const std::int64_t length = direct ? frames : resampledLength(frames, rate, AudioProcessor::defaultMaxReadFrameSize);
        m_pieces.push_back({start, pieceEnd, m_count, length});
        m_count += length;
        start = pieceEnd;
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

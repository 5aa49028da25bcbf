#pragma once

#include "Orvane/Core/Audio/AudioDevice.h"
#include "Orvane/Core/Audio/AudioInputConfig.h"
#include "Orvane/Core/Audio/AudioProcessing.h"
#include "Platform/Media/Image.h"
#include "Platform/Media/PCMAudioFile.h"
#include "Platform/Media/PCMBuffer.h"
#include "Platform/Media/PCMConverter.h"

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

// The engine's audio component. Its static operations turn audio files into
// 16 kHz mono float samples: the file is read in pieces, its channels are
// folded into one and each piece is resampled on its own. Its instance
// collects the samples and energy records of live capture.
class AudioProcessor : public AudioProcessing
{
public:
    using ChannelMode = AudioInputConfig::ChannelMode;
    // The samples of one file, or what its load threw.
    using LoadResult = std::variant<std::vector<float>, std::exception_ptr>;

    static constexpr double targetSampleRate = 16000;
    // Frames per read unless the caller chooses: 30 seconds at 44.1 kHz.
    static constexpr std::uint32_t defaultMaxReadFrameSize = 1323000;
    // Source seconds decoded at a time by loadAudioAsFloatArray.
    static constexpr double pieceSeconds = 600;

    // Throws WhisperError (loadAudioFailed, "Resource path does not exist")
    // only when nothing is at `path`; a look that fails otherwise throws
    // FileError with the look's cause, never taken for a missing file.
    static void requireExistingPath(const std::string &path);

    // One piece of a file as loadAudioAsFloatArray decodes it: its time range,
    // and the 16 kHz samples its decoding gives, known before any is decoded.
    struct AudioPiece
    {
        double startTime = 0;
        double endTime = 0;
        std::int64_t sampleCount = 0;
    };
    // The pieces of the file from `startTime` to `endTime` (clamped to the
    // file's length), in order: pieceSeconds each, the last one shorter.
    static std::vector<AudioPiece> piecePlan(const PCMAudioFile &file, double startTime, double endTime);

    // The whole road from a path to samples. Throws WhisperError
    // (loadAudioFailed) for a missing path, a failed piece or an unsupported
    // range, and AudioFileError when the file does not open.
    static std::vector<float> loadAudioAsFloatArray(const std::string &path, const ChannelMode &channelMode = ChannelMode::sumChannels(),
                                                    std::optional<double> startTime = 0.0, std::optional<double> endTime = std::nullopt);
    static PCMBuffer loadAudio(const std::string &path, const ChannelMode &channelMode = ChannelMode::sumChannels(),
                               std::optional<double> startTime = 0.0, std::optional<double> endTime = std::nullopt,
                               std::optional<std::uint32_t> maxReadFrameSize = std::nullopt);
    static PCMBuffer loadAudio(PCMAudioFile &file, const ChannelMode &channelMode = ChannelMode::sumChannels(),
                               std::optional<double> startTime = 0.0, std::optional<double> endTime = std::nullopt,
                               std::optional<std::uint32_t> maxReadFrameSize = std::nullopt);
    // Every path loaded at the same time; one result per path, in path order.
    static std::vector<LoadResult> loadAudio(const std::vector<std::string> &paths, const ChannelMode &channelMode = ChannelMode::sumChannels());
    // loadAudio of the whole file with all channels summed, on a thread of its own.
    static PCMBuffer loadAudioAsync(const std::string &path);

    // From the file's read position: `frameCount` frames (the rest of the file
    // when absent), read `maxReadFrameSize` at a time, each piece folded and
    // converted on its own. Nothing (with an error line) for a format or a
    // length it cannot convert to; a read or a conversion that fails throws
    // what it met (AudioFileError, WhisperError carrying the converter's
    // failure, std::bad_alloc), after an error line.
    static std::optional<PCMBuffer> resampleAudio(PCMAudioFile &file, double sampleRate, int channelCount, const ChannelMode &channelMode,
                                                  std::optional<std::int64_t> frameCount, std::uint32_t maxReadFrameSize);
    // The same for one buffer: nothing for a format no converter takes; a
    // conversion that fails throws as resampleBuffer does.
    static std::optional<PCMBuffer> resampleAudio(const PCMBuffer &buffer, double sampleRate, int channelCount);
    // Converts into a buffer of rate-scaled length (a fraction rounded to even,
    // at least 1). Throws WhisperError (audioProcessingFailed), carrying the
    // converter's failure when it has one.
    static PCMBuffer resampleBuffer(const PCMBuffer &buffer, PCMConverter &converter);
    // One channel; a buffer of fewer than two channels comes back as it is.
    static std::optional<PCMBuffer> convertToMono(const PCMBuffer &buffer, const ChannelMode &mode);
    // The first channel's samples.
    static std::vector<float> convertBufferToArray(const PCMBuffer &buffer, std::uint32_t chunkSize = 1024);

    // An image of width x height BGRA pixels whose bytes are the floats' raw
    // bytes; nothing when the floats hold too few bytes or the size is empty.
    static std::optional<Image> createWaveformImage(const std::vector<float> &audio, double width, double height);

    // Energy measures (root mean square, magnitudes, relative level).
    struct Energy
    {
        float avg = 0;
        float max = 0;
        float min = 0;
    };
    struct EnergyRecord
    {
        float rel = 0;
        float avg = 0;
        float max = 0;
        float min = 0;
    };
    static float calculateAverageEnergy(const std::vector<float> &signal);
    static Energy calculateEnergy(const std::vector<float> &signal);
    // 0 to 1: the level between the reference energy's level (0) and full
    // scale (1); without a reference the floor is -60 dBFS.
    static float calculateRelativeEnergy(const std::vector<float> &signal, std::optional<float> reference);
    static bool isVoiceDetected(const std::vector<float> &relativeEnergies, float nextBufferInSeconds, float silenceThreshold);

    // Voice activity (part of the chunker's detector, offered here too).
    static std::vector<bool> calculateVoiceActivityInChunks(std::span<const float> signal, std::int64_t chunkCount,
                                                            std::int64_t frameLengthSamples, std::int64_t frameOverlapSamples,
                                                            float energyThreshold);
    static std::vector<std::pair<std::int64_t, std::int64_t>> calculateNonSilentChunks(const std::vector<float> &signal);

    // Live capture (on the sound server's sources). The engine's thread
    // converts every buffer to 16 kHz mono and calls processBuffer; callbacks
    // run there and must not start, stop or pause capture themselves.
    struct AudioEngine;
    static std::vector<AudioDevice> getAudioDevices();
    // True when the default source can be recorded.
    static bool requestRecordPermission();
    // A new engine on the device (the default source when absent), recording.
    // Throws WhisperError (audioProcessingFailed) or PulseStreamError.
    std::unique_ptr<AudioEngine> setupEngine(DeviceID inputDeviceID);
    void startRecordingLive(DeviceID inputDeviceID = std::nullopt, BufferCallback callback = nullptr) override;
    StreamPair startStreamingRecordingLive(DeviceID inputDeviceID = std::nullopt) override;
    void pauseRecording() override;
    void stopRecording() override;
    void resumeRecordingLive(DeviceID inputDeviceID = std::nullopt, BufferCallback callback = nullptr) override;
    // The running engine, for identity checks; null when none.
    const AudioEngine *audioEngine() const;

    AudioProcessor();
    ~AudioProcessor() override;
    AudioProcessor(const AudioProcessor &) = delete;
    AudioProcessor &operator=(const AudioProcessor &) = delete;

    // Collected samples and energy records; readers get copies, taken under
    // the lock that the capture thread's appends also take.
    std::vector<float> audioSamples() const override;
    std::vector<EnergyRecord> audioEnergy() const;
    std::vector<float> relativeEnergy() const override;
    int relativeEnergyWindow() const override;
    void setRelativeEnergyWindow(int window) override;
    std::int64_t minBufferLength() const;
    void setMinBufferLength(std::int64_t length);
    // Keeps the newest `keepingLast` samples; a negative count changes nothing.
    void purgeAudioSamples(std::int64_t keepingLast) override;

    // The capture thread's sink for one 16 kHz buffer: appends the samples and
    // an energy record, then hands the samples to the callback.
    void processBuffer(const std::vector<float> &buffer);
    void setAudioBufferCallback(BufferCallback callback);
    bool hasAudioBufferCallback() const;

    std::optional<MLMultiArray> padOrTrim(const std::vector<float> &audioArray, std::int64_t startAt, std::int64_t toLength) override;

private:
    struct Handle;
    // Starts an engine on the device in place of the running one; a given
    // callback (an empty one clears it) replaces the current one.
    void replaceEngine(DeviceID inputDeviceID, std::optional<BufferCallback> callback);

    mutable std::mutex m_engineLock; // guards the engine and the device it records
    std::unique_ptr<AudioEngine> m_audioEngine;
    DeviceID m_lastInputDevice;
    // Lets a stream's termination reach the processor only while it lives.
    std::shared_ptr<Handle> m_handle;

    mutable std::mutex m_lock; // guards the fields below
    std::vector<float> m_audioSamples;
    std::vector<EnergyRecord> m_audioEnergy;
    int m_relativeEnergyWindow = 20;
    std::int64_t m_minBufferLength = 1600;
    std::shared_ptr<BufferCallback> m_audioBufferCallback;
};

#pragma once

#include "Orvane/Core/Audio/AudioBufferStream.h"
#include "Platform/ML/MLMultiArray.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

// The audio component the pipeline holds: the window cut that feeds the
// log-mel stage and the collected samples of live capture. The file loaders
// are static operations of AudioProcessor.
class AudioProcessing
{
public:
    virtual ~AudioProcessing() = default;

    virtual std::vector<float> audioSamples() const = 0;
    virtual void purgeAudioSamples(std::int64_t keepingLast) = 0;
    virtual std::vector<float> relativeEnergy() const = 0;
    virtual int relativeEnergyWindow() const = 0;
    virtual void setRelativeEnergyWindow(int window) = 0;

    // Live capture; a device is a source index of the sound server, absent
    // for its default source.
    using DeviceID = std::optional<std::uint32_t>;
    using BufferCallback = std::function<void(const std::vector<float> &)>;
    using StreamPair = std::pair<std::shared_ptr<AudioBufferStream>, std::shared_ptr<AudioBufferStream::Continuation>>;
    virtual void startRecordingLive(DeviceID inputDeviceID = std::nullopt, BufferCallback callback = nullptr) = 0;
    virtual StreamPair startStreamingRecordingLive(DeviceID inputDeviceID = std::nullopt) = 0;
    virtual void pauseRecording() = 0;
    virtual void stopRecording() = 0;
    virtual void resumeRecordingLive(DeviceID inputDeviceID = std::nullopt, BufferCallback callback = nullptr) = 0;

    // A float32 array of shape [toLength]: the samples from `startAt`, cut at
    // `toLength` or padded with zeros to it. Nothing (with an error line) for
    // a start outside the array or a length of 0 or less.
    virtual std::optional<MLMultiArray> padOrTrim(const std::vector<float> &audioArray, std::int64_t startAt, std::int64_t toLength) = 0;

    // The shared implementation of padOrTrim; the segment flag has no effect.
    static std::optional<MLMultiArray> padOrTrimAudio(const std::vector<float> &audioArray, std::int64_t startAt = 0,
                                                      std::int64_t toLength = 480000, bool saveSegment = false);
};

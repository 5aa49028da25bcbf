// The file loaders: from a path to 16 kHz mono float samples.
#include "Orvane/Core/Audio/AudioProcessor.h"

#include "Orvane/Utilities/Logging.h"
#include "Orvane/Utilities/PCMBufferExtensions.h"
#include "Orvane/Utilities/TaskCancellation.h"
#include "Orvane/Utilities/WhisperError.h"
#include "Platform/Core/ExceptionDescription.h"
#include "Platform/Core/FileIO.h"
#include "Platform/Core/WorkerPool.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <future>
#include <limits>

namespace {

constexpr std::int64_t maxFrameCount = std::int64_t(std::numeric_limits<std::uint32_t>::max());

std::string twoDecimals(double value)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.2f", value);
    return text;
}

[[noreturn]] void unsupportedRange(double start, std::optional<double> end)
{
    throw WhisperError(WhisperError::Kind::loadAudioFailed,
                       "Unsupported audio range " + NumberText::describe(start) + " to " + (end ? NumberText::describe(*end) : std::string("the end")));
}

// Frame positions of a time range, as the loaders turn times into frames:
// truncated toward zero, the end clamped to the file.
std::pair<std::int64_t, std::int64_t> frameRange(const PCMAudioFile &file, std::optional<double> startTime, std::optional<double> endTime)
{
    const double rate = file.fileFormat().sampleRate;
    const double start = startTime.value_or(0.0);
    if (!std::isfinite(start) || (endTime && !std::isfinite(*endTime)))
        unsupportedRange(start, endTime);
    const double startFrames = start * rate;
    if (std::abs(startFrames) >= 9.0e18)
        unsupportedRange(start, endTime);
    const auto startFrame = static_cast<std::int64_t>(startFrames);
    std::int64_t endFrame = file.length();
    if (endTime)
        endFrame = std::min(endFrame, static_cast<std::int64_t>(std::min(*endTime * rate, 9.0e18)));
    const std::int64_t count = endFrame - startFrame;
    if (count < 0 || count >= maxFrameCount)
        unsupportedRange(start, endTime);
    return {startFrame, endFrame};
}

// The frames a conversion from `inputRate` to `outputRate` gives for
// `frames` input frames: the rate-scaled length, a fraction rounded to even
// (the default rounding mode), at least 1.
double convertedLength(double frames, double inputRate, double outputRate)
{
    const double length = outputRate * frames / inputRate;
    return length == std::floor(length) ? length : std::max(1.0, std::nearbyint(length));
}

// The frames resampleAudio gives for `frames` source frames: every read of at
// most `readFrames` is converted on its own to its converted length, and the
// whole is cut to the rate-scaled length of the range.
std::int64_t resampledLength(std::int64_t frames, double inputRate, std::uint32_t readFrames)
{
    const double outputRate = AudioProcessor::targetSampleRate;
    if (frames <= 0)
        return 0;
    const auto capacity = static_cast<std::int64_t>(static_cast<std::uint32_t>(double(frames) / inputRate * outputRate));
    std::int64_t converted = 0;
    for (std::int64_t left = frames; left > 0;) {
        const std::int64_t read = std::min<std::int64_t>(readFrames, left);
        converted += static_cast<std::int64_t>(convertedLength(double(read), inputRate, outputRate));
        left -= read;
    }
    return std::min(capacity, converted);
}

// Appends the buffer's first channel to `samples`, `chunkSize` frames at a time.
void appendFirstChannel(const PCMBuffer &buffer, std::uint32_t chunkSize, std::vector<float> &samples)
{
    const float *data = buffer.channelData(0);
    if (!data)
        return;
    const std::uint32_t length = buffer.frameLength();
    const std::uint32_t step = std::max<std::uint32_t>(1, chunkSize);
    for (std::uint32_t offset = 0; offset < length; offset += step) {
        const std::uint32_t count = std::min(step, length - offset);
        samples.insert(samples.end(), data + offset, data + offset + count);
    }
}

float peakMagnitude(const float *data, std::uint32_t count)
{
    float peak = 0;
    for (std::uint32_t i = 0; i < count; ++i)
        peak = std::max(peak, std::abs(data[i]));
    return peak;
}

} // namespace

std::vector<float> AudioProcessor::loadAudioAsFloatArray(const std::string &path, const ChannelMode &channelMode,
                                                         std::optional<double> startTime, std::optional<double> endTime)
{
    requireExistingPath(path);
    PCMAudioFile file(path);
    const double rate = file.fileFormat().sampleRate;
    const double duration = double(file.length()) / rate;
    double start = startTime.value_or(0.0);
    if (!std::isfinite(start) || (endTime && !std::isfinite(*endTime)))
        unsupportedRange(start, endTime);
    const double end = endTime ? std::min(*endTime, duration) : duration;

    std::vector<float> samples;
    if (start < end) {
        // Room for the whole result at once, so it never grows by copying.
        const double pieces = std::ceil((end - start) / pieceSeconds);
        samples.reserve(std::size_t((end - start) * targetSampleRate + pieces + 16));
    }
    for (const AudioPiece &piece : piecePlan(file, start, end))
        appendFirstChannel(loadAudio(file, channelMode, piece.startTime, piece.endTime), 1024, samples);
    return samples;
}

void AudioProcessor::requireExistingPath(const std::string &path)
{
    // A look that fails throws FileError (ofLook): the file is unknown, never missing.
    if (FileIO::statusAt(path, FileIO::Links::followed))
        return;
    throw WhisperError(WhisperError::Kind::loadAudioFailed, "Resource path does not exist " + path);
}

std::vector<AudioProcessor::AudioPiece> AudioProcessor::piecePlan(const PCMAudioFile &file, double startTime, double endTime)
{
    const PCMFormat format = file.fileFormat();
    const double rate = format.sampleRate;
    const std::int64_t fileLength = file.length();
    const bool direct = rate == targetSampleRate && format.channelCount == 1;
    const double end = std::min(endTime, double(fileLength) / rate);
    std::vector<AudioPiece> pieces;
    for (double start = startTime; start < end;) {
        const double pieceEnd = std::min(start + pieceSeconds, end);
        // The frames as loadAudio reads them: truncated toward zero, the end clamped to the file.
        const auto startFrame = static_cast<std::int64_t>(start * rate);
        const std::int64_t endFrame = std::min(fileLength, static_cast<std::int64_t>(pieceEnd * rate));
        const std::int64_t frames = std::max<std::int64_t>(endFrame - startFrame, 0);
        pieces.push_back({start, pieceEnd, direct ? frames : resampledLength(frames, rate, defaultMaxReadFrameSize)});
        start = pieceEnd;
    }
    return pieces;
}

PCMBuffer AudioProcessor::loadAudio(const std::string &path, const ChannelMode &channelMode, std::optional<double> startTime,
                                    std::optional<double> endTime, std::optional<std::uint32_t> maxReadFrameSize)
{
    requireExistingPath(path);
    PCMAudioFile file(path);
    return loadAudio(file, channelMode, startTime, endTime, maxReadFrameSize);
}

PCMBuffer AudioProcessor::loadAudio(PCMAudioFile &file, const ChannelMode &channelMode, std::optional<double> startTime,
                                    std::optional<double> endTime, std::optional<std::uint32_t> maxReadFrameSize)
{
    const PCMFormat format = file.fileFormat();
    if (file.length() >= maxFrameCount)
        throw WhisperError(WhisperError::Kind::loadAudioFailed, "Unsupported audio length " + std::to_string(file.length()) + " frames");
    const auto [startFrame, endFrame] = frameRange(file, startTime, endTime);
    const auto frameCount = static_cast<std::uint32_t>(endFrame - startFrame);
    file.setFramePosition(startFrame);

    std::optional<PCMBuffer> result;
    if (format.sampleRate == targetSampleRate && format.channelCount == 1) {
        result.emplace(file.processingFormat(), frameCount);
        // In reads of a bounded size, so that a cancellation is seen between them.
        const std::uint32_t step = maxReadFrameSize.value_or(defaultMaxReadFrameSize);
        try {
            if (frameCount <= step) {
                file.read(*result, frameCount);
            } else {
                result->setFrameLength(0);
                PCMBuffer piece(file.processingFormat(), step);
                for (std::uint32_t left = frameCount; left > 0;) {
                    TaskCancellation::checkCancellation();
                    const std::uint32_t frames = std::min(step, left);
                    file.read(piece, frames);
                    PCMBufferExtensions::appendContents(*result, piece, 0, piece.frameLength());
                    if (piece.frameLength() < frames)
                        break;
                    left -= frames;
                }
            }
        } catch (const CancellationError &) {
            throw;
        } catch (const std::exception &failure) {
            // The read's own failure goes along, so that its cause is kept.
            std::throw_with_nested(
                WhisperError(WhisperError::Kind::loadAudioFailed, std::string("Failed to read audio file: ") + failure.what()));
        }
    } else {
        try {
            result = resampleAudio(file, targetSampleRate, 1, channelMode, frameCount,
                                   maxReadFrameSize.value_or(defaultMaxReadFrameSize));
        } catch (const CancellationError &) {
            throw;
        } catch (const std::exception &failure) {
            // What the read or the conversion met is said, and goes along so that its cause is kept.
            std::throw_with_nested(WhisperError(WhisperError::Kind::loadAudioFailed,
                                                "Failed to process audio buffer: " + describeFailure(failure)));
        } catch (...) {
            std::throw_with_nested(WhisperError(WhisperError::Kind::loadAudioFailed, "Failed to process audio buffer"));
        }
        if (!result)
            throw WhisperError(WhisperError::Kind::loadAudioFailed, "Failed to process audio buffer");
    }
    const double bufferRate = result->format().sampleRate;
    Logging::debug("Audio source details - Sample Rate: " + NumberText::describe(format.sampleRate) + " Hz, Channel Count: " +
                   std::to_string(format.channelCount) + ", Frame Length: " + std::to_string(file.length()) +
                   ", Duration: " + NumberText::describe(double(file.length()) / format.sampleRate) + "s");
    Logging::debug("Audio buffer details - Sample Rate: " + NumberText::describe(bufferRate) + " Hz, Channel Count: " +
                   std::to_string(result->format().channelCount) + ", Frame Length: " + std::to_string(result->frameLength()) +
                   ", Duration: " + NumberText::describe(double(result->frameLength()) / bufferRate) + "s");
    Logging::logCurrentMemoryUsage("After loadAudio function");
    return std::move(*result);
}

std::vector<AudioProcessor::LoadResult> AudioProcessor::loadAudio(const std::vector<std::string> &paths, const ChannelMode &channelMode)
{
    std::vector<LoadResult> results(paths.size());
    if (paths.empty())
        return results;
    WorkerPool pool(static_cast<int>(std::min<std::size_t>(paths.size(), 4)));
    std::vector<std::future<std::vector<float>>> loads;
    loads.reserve(paths.size());
    for (const std::string &path : paths)
        loads.push_back(pool.async([path, channelMode] { return loadAudioAsFloatArray(path, channelMode, 0.0, std::nullopt); }));
    for (std::size_t i = 0; i < paths.size(); ++i) {
        try {
            results[i] = loads[i].get();
        } catch (...) {
            results[i] = std::current_exception();
        }
    }
    return results;
}

PCMBuffer AudioProcessor::loadAudioAsync(const std::string &path)
{
    WorkerPool pool(1);
    auto load = pool.async([path] { return loadAudio(path, ChannelMode::sumChannels(), 0.0, std::nullopt, std::nullopt); });
    return load.get();
}

std::optional<PCMBuffer> AudioProcessor::resampleAudio(PCMAudioFile &file, double sampleRate, int channelCount,
                                                       const ChannelMode &channelMode, std::optional<std::int64_t> frameCount,
                                                       std::uint32_t maxReadFrameSize)
{
    const double inputRate = file.fileFormat().sampleRate;
    const std::int64_t startPosition = file.framePosition();
    const std::int64_t framesToRead = frameCount.value_or(file.length());
    const std::int64_t endPosition = std::min(startPosition + framesToRead, file.length() + 1);
    const PCMFormat outputFormat{sampleRate, channelCount};
    if (!outputFormat.isValid() || maxReadFrameSize == 0) {
        Logging::error("Failed to create output audio format");
        return std::nullopt;
    }
    Logging::debug("Resampling " + twoDecimals(double(framesToRead) / inputRate) + " seconds of audio");
    const double capacity = double(framesToRead) / inputRate * sampleRate;
    if (!(capacity >= 0 && capacity < double(maxFrameCount))) {
        Logging::error("Failed to create output buffer");
        return std::nullopt;
    }
    PCMBuffer output(outputFormat, static_cast<std::uint32_t>(capacity));
    if (startPosition >= endPosition)
        return output;

    PCMBuffer readBuffer(file.processingFormat(), maxReadFrameSize);
    while (true) {
        TaskCancellation::checkCancellation();
        const std::int64_t position = file.framePosition();
        const auto frames = static_cast<std::uint32_t>(std::min<std::int64_t>(maxReadFrameSize, endPosition - position));
        Logging::debug("Resampling " + twoDecimals(double(position) / inputRate) + "s - " +
                       twoDecimals(double(position + frames) / inputRate) + "s");
        try {
            file.read(readBuffer, frames);
        } catch (const std::exception &failure) {
            Logging::error(std::string("Error reading audio file: ") + failure.what());
            throw;
        }
        // A one-channel piece is used as read; convertToMono would hand back a copy.
        std::optional<PCMBuffer> folded;
        if (readBuffer.format().channelCount > 1) {
            folded = convertToMono(readBuffer, channelMode);
            if (!folded) {
                Logging::error("Failed to process audio channels");
                return std::nullopt;
            }
        }
        const std::optional<PCMBuffer> converted = resampleAudio(folded ? *folded : readBuffer, sampleRate, channelCount);
        if (!converted) {
            Logging::error("Failed to resample audio chunk");
            return std::nullopt;
        }
        if (!PCMBufferExtensions::appendContents(output, *converted, 0, converted->frameLength())) {
            Logging::error("Failed to append audio chunk");
            return std::nullopt;
        }
        // The end of the file also ends the loop: the end position may lie one
        // frame past it, and a short read means nothing more can come.
        if (position + frames >= endPosition || readBuffer.frameLength() < frames || readBuffer.frameLength() == 0)
            break;
    }
    return output;
}

std::optional<PCMBuffer> AudioProcessor::resampleAudio(const PCMBuffer &buffer, double sampleRate, int channelCount)
{
    const PCMFormat outputFormat{sampleRate, channelCount};
    if (!outputFormat.isValid()) {
        Logging::error("Failed to create output audio format");
        return std::nullopt;
    }
    const std::unique_ptr<PCMConverter> converter = PCMConverter::create(buffer.format(), outputFormat);
    if (!converter) {
        Logging::error("Failed to create audio converter");
        return std::nullopt;
    }
    try {
        return resampleBuffer(buffer, *converter);
    } catch (const WhisperError &failure) {
        Logging::error("Failed to resample buffer: " + failure.message());
        throw;
    }
}

PCMBuffer AudioProcessor::resampleBuffer(const PCMBuffer &buffer, PCMConverter &converter)
{
    const double scaled = converter.outputFormat().sampleRate * double(buffer.frameLength()) / converter.inputFormat().sampleRate;
    const double capacity =
        convertedLength(double(buffer.frameLength()), converter.inputFormat().sampleRate, converter.outputFormat().sampleRate);
    if (capacity != scaled)
        Logging::debug("Rounding buffer frame capacity from " + NumberText::describe(scaled) + " to " + NumberText::describe(capacity) +
                       " to better fit new sample rate");
    if (!(capacity >= 0 && capacity < double(maxFrameCount)))
        throw WhisperError(WhisperError::Kind::audioProcessingFailed, "Failed to create converted buffer");
    PCMBuffer output(converter.outputFormat(), static_cast<std::uint32_t>(capacity));
    try {
        converter.convert(buffer, output);
    } catch (const PCMConverterError &failure) {
        // The converter's failure goes along, so that its cause (memory, mostly) is kept.
        std::throw_with_nested(
            WhisperError(WhisperError::Kind::audioProcessingFailed, std::string("Error converting audio: ") + failure.what()));
    }
    return output;
}

std::optional<PCMBuffer> AudioProcessor::convertToMono(const PCMBuffer &buffer, const ChannelMode &mode)
{
    const int channelCount = buffer.format().channelCount;
    if (channelCount < 2)
        return PCMBuffer(buffer);
    const std::uint32_t length = buffer.frameLength();
    PCMBuffer mono(PCMFormat{buffer.format().sampleRate, 1}, buffer.frameCapacity());
    mono.setFrameLength(length);
    float *out = mono.channelData(0);
    auto copyChannel = [&](int channel) { std::memcpy(out, buffer.channelData(channel), std::size_t(length) * sizeof(float)); };

    if (mode.kind == ChannelMode::Kind::specificChannel) {
        copyChannel(mode.channel >= 0 && mode.channel < channelCount ? mode.channel : 0);
        return mono;
    }
    std::vector<int> selected;
    if (mode.channels && !mode.channels->empty()) {
        for (int index : *mode.channels)
            if (index >= 0 && index < channelCount)
                selected.push_back(index);
        if (selected.empty()) {
            copyChannel(0);
            Logging::debug("No valid channel indices provided, defaulting to first channel");
            return mono;
        }
    } else {
        for (int channel = 0; channel < channelCount; ++channel)
            selected.push_back(channel);
    }
    float peakBefore = 0;
    for (int channel : selected)
        peakBefore = std::max(peakBefore, peakMagnitude(buffer.channelData(channel), length));
    std::fill_n(out, length, 0.0f);
    for (int channel : selected) {
        const float *in = buffer.channelData(channel);
        for (std::uint32_t i = 0; i < length; ++i)
            out[i] += in[i];
    }
    const float scale = peakBefore / std::max(peakMagnitude(out, length), 0.0001f);
    for (std::uint32_t i = 0; i < length; ++i)
        out[i] *= scale;
    return mono;
}

std::vector<float> AudioProcessor::convertBufferToArray(const PCMBuffer &buffer, std::uint32_t chunkSize)
{
    std::vector<float> samples;
    samples.reserve(buffer.frameLength());
    appendFirstChannel(buffer, chunkSize, samples);
    return samples;
}

std::optional<Image> AudioProcessor::createWaveformImage(const std::vector<float> &audio, double width, double height)
{
    if (!(width >= 1 && height >= 1 && width < 65536 && height < 65536))
        return std::nullopt;
    Image image;
    image.width = static_cast<int>(width);
    image.height = static_cast<int>(height);
    image.bytesPerRow = image.width * 4;
    const std::size_t bytes = std::size_t(image.bytesPerRow) * std::size_t(image.height);
    if (audio.size() * sizeof(float) < bytes)
        return std::nullopt;
    image.pixels.resize(bytes);
    std::memcpy(image.pixels.data(), audio.data(), bytes);
    return image;
}

std::optional<MLMultiArray> AudioProcessor::padOrTrim(const std::vector<float> &audioArray, std::int64_t startAt, std::int64_t toLength)
{
    return padOrTrimAudio(audioArray, startAt, toLength);
}

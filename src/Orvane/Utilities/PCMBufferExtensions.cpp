#include "Orvane/Utilities/PCMBufferExtensions.h"

#include "Orvane/Utilities/Logging.h"

#include <cstring>

namespace PCMBufferExtensions {

bool appendContents(PCMBuffer &destination, const PCMBuffer &source, std::int64_t startingFrame, std::uint32_t frameCount)
{
    if (destination.format() != source.format()) {
        Logging::debug("Format mismatch");
        return false;
    }
    if (startingFrame < 0 || std::int64_t(source.frameLength()) < startingFrame + std::int64_t(frameCount)) {
        Logging::error("Insufficient audio in buffer");
        return false;
    }
    const float *from = source.channelData(0);
    float *to = destination.channelData(0);
    if (!from || !to) {
        Logging::error("Failed to access float channel data");
        return false;
    }
    if (std::uint64_t(destination.frameLength()) + frameCount > destination.frameCapacity()) {
        Logging::debug("Insufficient space in buffer, reducing frame count to fit");
        frameCount = destination.frameCapacity() - destination.frameLength();
    }
    std::memcpy(to + destination.frameLength(), from + startingFrame, std::size_t(frameCount) * sizeof(float));
    destination.setFrameLength(destination.frameLength() + frameCount);
    return true;
}

} // namespace PCMBufferExtensions

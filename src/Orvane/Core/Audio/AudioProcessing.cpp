#include "Orvane/Core/Audio/AudioProcessing.h"

#include "Orvane/Utilities/Logging.h"

#include <algorithm>
#include <cstring>

std::optional<MLMultiArray> AudioProcessing::padOrTrimAudio(const std::vector<float> &audioArray, std::int64_t startAt,
                                                            std::int64_t toLength, bool)
{
    const auto count = static_cast<std::int64_t>(audioArray.size());
    if (startAt < 0 || startAt >= count) {
        Logging::error("startIndex is outside the buffer size");
        return std::nullopt;
    }
    if (toLength <= 0)
        return std::nullopt;
    const std::int64_t end = std::min(startAt + toLength, count);
    MLMultiArray array({toLength}, MLMultiArrayDataType::float32);
    float *data = array.data<float>();
    std::memcpy(data, audioArray.data() + startAt, std::size_t(end - startAt) * sizeof(float));
    std::fill(data + (end - startAt), data + toLength, 0.0f);
    return array;
}

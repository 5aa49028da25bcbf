#include "Sonexa/Shared/ANEMemoryOptimizer.h"

#include "Sonexa/Diarizer/Core/DiarizerError.h"
#include "Sonexa/Shared/ANEMemoryUtils.h"

#include <algorithm>
#include <cstring>

MLMultiArray ANEMemoryOptimizer::createAlignedArray(const std::vector<std::int64_t> &shape,
                                                    MLMultiArrayDataType dataType) const
{
    try {
        return ANEMemoryUtils::createAlignedArray(shape, dataType, ANEMemoryUtils::Fill::zeroed);
    } catch (const std::exception &) {
        throw DiarizerError(DiarizerError::Code::memoryAllocationFailed);
    }
}

MLMultiArray ANEMemoryOptimizer::getPooledBuffer(const std::string &key, const std::vector<std::int64_t> &shape,
                                                 MLMultiArrayDataType dataType)
{
    std::lock_guard guard(m_bufferLock);
    const auto found = m_bufferPool.find(key);
    if (found != m_bufferPool.end() && found->second.shape() == shape && found->second.dataType() == dataType)
        return found->second;
    MLMultiArray array = createAlignedArray(shape, dataType);
    m_bufferPool.insert_or_assign(key, array);
    return array;
}

MLMultiArray ANEMemoryOptimizer::initializePooledBuffer(const std::string &key, const std::vector<std::int64_t> &shape,
                                                        MLMultiArrayDataType dataType)
{
    std::lock_guard guard(m_bufferLock);
    MLMultiArray array = createAlignedArray(shape, dataType);
    m_bufferPool.insert_or_assign(key, array);
    return array;
}

void ANEMemoryOptimizer::clearBufferPool()
{
    std::lock_guard guard(m_bufferLock);
    m_bufferPool.clear();
}

void ANEMemoryOptimizer::optimizedCopy(std::span<const float> values, const MLMultiArray &destination,
                                       std::int64_t offset, Pad pad) const
{
    const std::int64_t count = destination.count();
    if (destination.dataType() != MLMultiArrayDataType::float32 || offset < 0 || offset > count)
        return;
    const std::int64_t n = std::min<std::int64_t>(static_cast<std::int64_t>(values.size()), count - offset);
    float *target = destination.data<float>() + offset;
    if (n > 0)
        std::memcpy(target, values.data(), static_cast<std::size_t>(n) * sizeof(float));
    if (pad == Pad::zeros)
        std::fill(target + n, destination.data<float>() + count, 0.0f);
}

MLMultiArray ANEMemoryOptimizer::createZeroCopyView(const MLMultiArray &source, const std::vector<std::int64_t> &shape,
                                                    std::int64_t offset) const
{
    try {
        return ANEMemoryUtils::createZeroCopyView(source, offset, shape);
    } catch (const ANEMemoryUtils::ANEMemoryError &) {
        throw DiarizerError(DiarizerError::Code::invalidArrayBounds);
    }
}

void prefetchToNeuralEngine(const MLMultiArray &array)
{
    if (array.count() == 0)
        return;
    [[maybe_unused]] volatile double first = array.value(0);
    [[maybe_unused]] volatile double last = array.value(array.count() - 1);
}

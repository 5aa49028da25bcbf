#include "Sonexa/Shared/ANEMemoryUtils.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace ANEMemoryUtils {

const char *ANEMemoryError::what() const noexcept
{
    switch (m_code) {
    case Code::allocationFailed: return "allocationFailed";
    case Code::invalidShape: return "invalidShape";
    case Code::unsupportedDataType: return "unsupportedDataType";
    }
    return "ANEMemoryError";
}

namespace {

bool hasElements(const std::vector<std::int64_t> &shape)
{
    if (shape.empty())
        return false;
    for (std::int64_t dimension : shape) {
        if (dimension <= 0)
            return false;
    }
    return true;
}

// The elements an aligned array of `shape` spans, or none when the count does not fit.
std::optional<std::int64_t> alignedElementCount(const std::vector<std::int64_t> &shape,
                                                const std::vector<std::int64_t> &strides)
{
    if (shape.empty())
        return 0;
    std::int64_t count = 0;
    if (__builtin_mul_overflow(strides[0], shape[0], &count))
        return std::nullopt;
    return count;
}

} // namespace

std::vector<std::int64_t> calculateOptimalStrides(const std::vector<std::int64_t> &shape)
{
    std::vector<std::int64_t> strides(shape.size(), 1);
    if (shape.size() < 2)
        return strides;
    const std::size_t last = shape.size() - 1;
    strides[last - 1] = (shape[last] + aneTileSize - 1) / aneTileSize * aneTileSize;
    for (std::size_t i = last - 1; i-- > 0;) {
        if (__builtin_mul_overflow(strides[i + 1], shape[i + 1], &strides[i]))
            throw ANEMemoryError(ANEMemoryError::Code::allocationFailed);
    }
    return strides;
}

std::size_t getElementSize(MLMultiArrayDataType dataType)
{
    switch (dataType) {
    case MLMultiArrayDataType::float16: return 2;
    case MLMultiArrayDataType::float64: return 8;
    default: return 4;
    }
}

MLMultiArray createAlignedArray(const std::vector<std::int64_t> &shape, MLMultiArrayDataType dataType, Fill fill)
{
    for (std::int64_t dimension : shape) {
        if (dimension < 0)
            throw std::invalid_argument("MLMultiArray: negative dimension");
    }
    const std::vector<std::int64_t> strides = calculateOptimalStrides(shape);
    const std::optional<std::int64_t> count = alignedElementCount(shape, strides);
    std::int64_t bytes = 0;
    if (!count || __builtin_mul_overflow(*count, static_cast<std::int64_t>(getElementSize(dataType)), &bytes)
        || bytes > PTRDIFF_MAX - static_cast<std::int64_t>(aneAlignment))
        throw ANEMemoryError(ANEMemoryError::Code::allocationFailed);
    const std::size_t size = std::max<std::size_t>(aneAlignment, (static_cast<std::size_t>(bytes) + aneAlignment - 1)
                                                                     / aneAlignment * aneAlignment);
    void *memory = nullptr;
    if (::posix_memalign(&memory, aneAlignment, size) != 0 || !memory)
        throw ANEMemoryError(ANEMemoryError::Code::allocationFailed);
    std::unique_ptr<void, decltype(&std::free)> owned(memory, &std::free);
    if (fill == Fill::zeroed)
        std::memset(memory, 0, size);
    MLMultiArray array(memory, shape, dataType, strides, [](void *pointer) { std::free(pointer); });
    owned.release();
    return array;
}

std::int64_t memoryExtent(const MLMultiArray &array)
{
    const auto &shape = array.shape();
    const auto &strides = array.strides();
    if (!hasElements(shape))
        return 0;
    if (strides == MLMultiArray::denseStrides(shape) || strides == calculateOptimalStrides(shape))
        return strides[0] * shape[0];
    std::int64_t last = 0;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (strides[i] < 0)
            return 0;
        last += (shape[i] - 1) * strides[i];
    }
    return last + 1;
}

MLMultiArray createZeroCopyView(const MLMultiArray &source, std::int64_t offset, const std::vector<std::int64_t> &shape,
                                const std::optional<std::vector<std::int64_t>> &strides)
{
    const std::vector<std::int64_t> viewStrides = strides ? *strides : calculateOptimalStrides(shape);
    if (viewStrides.size() != shape.size())
        throw ANEMemoryError(ANEMemoryError::Code::invalidShape);
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (shape[i] < 0 || viewStrides[i] < 0)
            throw ANEMemoryError(ANEMemoryError::Code::invalidShape);
    }
    std::int64_t extent = 0;
    std::int64_t end = 0;
    if (!shape.empty() && __builtin_mul_overflow(viewStrides[0], shape[0], &extent))
        throw ANEMemoryError(ANEMemoryError::Code::invalidShape);
    if (offset < 0 || __builtin_add_overflow(offset, extent, &end) || end > memoryExtent(source))
        throw ANEMemoryError(ANEMemoryError::Code::invalidShape);
    return MLMultiArray::view(source, offset, shape, viewStrides);
}

MLMultiArray convertToFloat16(const MLMultiArray &array)
{
    if (array.dataType() != MLMultiArrayDataType::float32)
        throw ANEMemoryError(ANEMemoryError::Code::unsupportedDataType);
    MLMultiArray result = createAlignedArray(array.shape(), MLMultiArrayDataType::float16, Fill::uninitialised);
    // Element by element through both arrays' strides: the result's rows may be padded.
    const float *source = array.data<float>();
    Float16 *destination = result.data<Float16>();
    for (std::int64_t i = 0; i < array.count(); ++i)
        destination[result.offsetOfLinearIndex(i)] = Float16(source[array.offsetOfLinearIndex(i)]);
    return result;
}

void strideAwareCopy(const MLMultiArray &from, const MLMultiArray &to)
{
    const auto &shape = from.shape();
    if (shape.empty() || shape != to.shape() || from.dataType() != to.dataType() || from.strides().back() != 1
        || to.strides().back() != 1 || !hasElements(shape))
        return;
    const std::size_t size = getElementSize(from.dataType());
    const auto *source = static_cast<const char *>(from.dataPointer());
    auto *destination = static_cast<char *>(to.dataPointer());
    if (from.strides() == to.strides() && memoryExtent(from) == from.strides()[0] * shape[0]
        && memoryExtent(to) == to.strides()[0] * shape[0]) {
        std::memmove(destination, source, static_cast<std::size_t>(from.strides()[0] * shape[0]) * size);
        return;
    }
    const std::size_t rowBytes = static_cast<std::size_t>(shape.back()) * size;
    const std::size_t outer = shape.size() - 1;
    std::vector<std::int64_t> index(outer, 0);
    while (true) {
        std::int64_t sourceOffset = 0;
        std::int64_t destinationOffset = 0;
        for (std::size_t i = 0; i < outer; ++i) {
            sourceOffset += index[i] * from.strides()[i];
            destinationOffset += index[i] * to.strides()[i];
        }
        std::memmove(destination + destinationOffset * static_cast<std::int64_t>(size),
                     source + sourceOffset * static_cast<std::int64_t>(size), rowBytes);
        // Row-major order: the last of the outer indices changes fastest.
        std::size_t dimension = outer;
        while (dimension > 0) {
            --dimension;
            if (++index[dimension] < shape[dimension])
                break;
            index[dimension] = 0;
            if (dimension == 0)
                return;
        }
        if (outer == 0)
            return;
    }
}

} // namespace ANEMemoryUtils

#pragma once

#include "Platform/Core/FailureCause.h"
#include "Platform/ML/MLMultiArray.h"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <vector>

// Model arrays laid out for the accelerator: 64-byte aligned memory, rows
// padded to whole tiles of 16 elements, views into existing arrays and copies
// that honour strides.
namespace ANEMemoryUtils {

inline constexpr std::size_t aneAlignment = 64;   // bytes
inline constexpr std::int64_t aneTileSize = 16;   // elements

// The failures of this layer, told apart by their code only. Memory that
// could not be had is memory's; a shape or type the layer refuses is the
// content's.
class ANEMemoryError : public std::exception, public CausedFailure
{
public:
    enum class Code { allocationFailed, invalidShape, unsupportedDataType };

    explicit ANEMemoryError(Code code) : m_code(code) {}
    Code code() const { return m_code; }
    const char *what() const noexcept override;
    FailureCause failureCause() const noexcept override
    {
        return m_code == Code::allocationFailed ? FailureCause::memory : FailureCause::content;
    }

    friend bool operator==(const ANEMemoryError &a, const ANEMemoryError &b) { return a.m_code == b.m_code; }

private:
    Code m_code;
};

// Whether a new array's memory is cleared before use.
enum class Fill { zeroed, uninitialised };

// A new array over its own aligned memory (the byte size rounded up to a
// multiple of 64, at least 64), with the aligned strides of `shape`. Throws
// ANEMemoryError allocationFailed when the memory cannot be had, and
// std::invalid_argument for a negative dimension.
MLMultiArray createAlignedArray(const std::vector<std::int64_t> &shape, MLMultiArrayDataType dataType, Fill fill);

// Strides in elements: the last is 1, the second-last is the last dimension
// rounded up to a multiple of 16, each earlier one the next stride times the
// next dimension. [3, 589] gives [592, 1].
std::vector<std::int64_t> calculateOptimalStrides(const std::vector<std::int64_t> &shape);

// Bytes per element: 2 for float16, 8 for float64, 4 otherwise.
std::size_t getElementSize(MLMultiArrayDataType dataType);

// The elements an array's memory is known to hold from its data pointer on:
// first stride x first dimension for the aligned or dense layouts of its shape
// (what this layer and the model runtime allocate), else the span its strides
// address. 0 for an array without elements.
std::int64_t memoryExtent(const MLMultiArray &array);

// A view of `shape` at `offset` elements into `source`, with `strides` or the
// aligned strides of the shape. Its extent (first stride x first dimension)
// must lie inside the source's memory, else ANEMemoryError invalidShape.
MLMultiArray createZeroCopyView(const MLMultiArray &source, std::int64_t offset, const std::vector<std::int64_t> &shape,
                                const std::optional<std::vector<std::int64_t>> &strides = std::nullopt);

// A new aligned float16 array with the values of a float32 array (rounded to
// nearest, ties to even); ANEMemoryError unsupportedDataType for other types.
MLMultiArray convertToFloat16(const MLMultiArray &array);

// Copies every element of `from` into `to`, each array read and written
// through its own strides. Arrays of different shapes or types, or with a last
// stride other than 1, are left alone.
void strideAwareCopy(const MLMultiArray &from, const MLMultiArray &to);

} // namespace ANEMemoryUtils

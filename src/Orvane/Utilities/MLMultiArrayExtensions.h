#pragma once

#include "Platform/ML/MLComputeUnits.h"
#include "Platform/ML/MLMultiArray.h"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

// A value of one of the element types (or of another kind, which fills nothing).
using MLScalar = std::variant<std::monostate, Float16, float, std::int32_t, double, std::int64_t, bool>;

// The engine's helpers for creating, filling and addressing multi-arrays.
namespace MLMultiArrayExtensions {
// A new array; every element is set to the initial value when the value is
// of the element type's own kind, else the array is left as allocated
// (zeros). A float16 array needs at least one dimension: an empty shape
// throws WhisperError::initializationError.
MLMultiArray make(const std::vector<std::int64_t> &shape, MLMultiArrayDataType dataType, MLScalar initialValue = {});

// Element offset of an index list: the sum of index[i] * stride[i] over the
// positions both lists have; the strides default to the array's own.
std::int64_t linearOffset(const MLMultiArray &array, const std::vector<std::int64_t> &index,
                          const std::optional<std::vector<std::int64_t>> &strides = std::nullopt);

// Stores the value at every listed index. The value must be of the array's
// element type (std::invalid_argument) and every index inside the array
// (std::out_of_range); on either failure nothing is written.
void fill(MLMultiArray &array, const std::vector<std::vector<std::int64_t>> &indexes, MLScalar value);

// Stores the value at [0, 0, k] for k in [begin, end) of a [1, 1, V] float16
// array (the logits). Another shape or type throws std::invalid_argument; a
// range outside 0...V throws std::out_of_range; nothing is written then.
void fillLastDimension(MLMultiArray &array, std::int64_t begin, std::int64_t end, Float16 value);

// A 32-bit integer array of `dims` dimensions, all 1 but the last, holding the values.
MLMultiArray from(const std::vector<std::int64_t> &values, int dims = 1);

std::string description(MLComputeUnits units);

// How many of an array's elements are of each kind of number; an integer
// array's are all finite.
struct ValueKinds
{
    std::int64_t finite = 0;
    std::int64_t notANumber = 0;
    std::int64_t positiveInfinity = 0;
    std::int64_t negativeInfinity = 0;

    bool allFinite() const { return notANumber == 0 && positiveInfinity == 0 && negativeInfinity == 0; }
};
ValueKinds valueKinds(const MLMultiArray &array);
}

#include "Orvane/Utilities/MLMultiArrayExtensions.h"

#include "Orvane/Utilities/WhisperError.h"

#include <cmath>
#include <stdexcept>

namespace {
bool matchesType(const MLScalar &value, MLMultiArrayDataType type)
{
    switch (type) {
    case MLMultiArrayDataType::float16: return std::holds_alternative<Float16>(value);
    case MLMultiArrayDataType::float32: return std::holds_alternative<float>(value);
    case MLMultiArrayDataType::int32: return std::holds_alternative<std::int32_t>(value);
    case MLMultiArrayDataType::float64: return std::holds_alternative<double>(value);
    }
    return false;
}

void store(MLMultiArray &array, std::int64_t offset, const MLScalar &value)
{
    switch (array.dataType()) {
    case MLMultiArrayDataType::float16: array.data<Float16>()[offset] = std::get<Float16>(value); break;
    case MLMultiArrayDataType::float32: array.data<float>()[offset] = std::get<float>(value); break;
    case MLMultiArrayDataType::int32: array.data<std::int32_t>()[offset] = std::get<std::int32_t>(value); break;
    case MLMultiArrayDataType::float64: array.data<double>()[offset] = std::get<double>(value); break;
    }
}

// Counted over the bits, without branches, so that the loop over a whole
// vocabulary of logits stays a small part of a decoding step.
template<typename Bits>
MLMultiArrayExtensions::ValueKinds countKinds(const Bits *values, std::int64_t count, Bits signBit, Bits infinity)
{
    std::int64_t finite = 0, notANumber = 0, positive = 0, negative = 0;
    for (std::int64_t i = 0; i < count; ++i) {
        const Bits bits = values[i];
        const Bits magnitude = Bits(bits & Bits(~signBit));
        finite += magnitude < infinity;
        notANumber += magnitude > infinity;
        positive += bits == infinity;
        negative += bits == Bits(infinity | signBit);
    }
    return {finite, notANumber, positive, negative};
}
}

namespace MLMultiArrayExtensions {

ValueKinds valueKinds(const MLMultiArray &array)
{
    const std::int64_t count = array.count();
    if (array.dataType() == MLMultiArrayDataType::int32)
        return {count, 0, 0, 0};
    if (array.isContiguous() && array.dataType() == MLMultiArrayDataType::float16)
        return countKinds(static_cast<const std::uint16_t *>(array.dataPointer()), count, std::uint16_t(0x8000),
                          std::uint16_t(0x7c00));
    if (array.isContiguous() && array.dataType() == MLMultiArrayDataType::float32)
        return countKinds(static_cast<const std::uint32_t *>(array.dataPointer()), count, std::uint32_t(0x80000000u),
                          std::uint32_t(0x7f800000u));
    ValueKinds kinds;
    for (std::int64_t i = 0; i < count; ++i) {
        const double value = array.value(i);
        if (std::isnan(value))
            ++kinds.notANumber;
        else if (std::isinf(value))
            ++(value > 0 ? kinds.positiveInfinity : kinds.negativeInfinity);
        else
            ++kinds.finite;
    }
    return kinds;
}

MLMultiArray make(const std::vector<std::int64_t> &shape, MLMultiArrayDataType dataType, MLScalar initialValue)
{
    if (dataType == MLMultiArrayDataType::float16 && shape.empty())
        throw WhisperError(WhisperError::Kind::initializationError, "MLMultiArray: Failed to initialize PixelBuffer");
    MLMultiArray array(shape, dataType);
    if (matchesType(initialValue, dataType))
        for (std::int64_t i = 0; i < array.count(); ++i)
            store(array, i, initialValue);
    return array;
}

std::int64_t linearOffset(const MLMultiArray &array, const std::vector<std::int64_t> &index,
                          const std::optional<std::vector<std::int64_t>> &strides)
{
    const std::vector<std::int64_t> &used = strides ? *strides : array.strides();
    std::int64_t offset = 0;
    for (std::size_t i = 0; i < std::min(index.size(), used.size()); ++i)
        offset += index[i] * used[i];
    return offset;
}

void fill(MLMultiArray &array, const std::vector<std::vector<std::int64_t>> &indexes, MLScalar value)
{
    if (!matchesType(value, array.dataType()))
        throw std::invalid_argument("fill: the value is not of the array's element type");
    const auto &shape = array.shape();
    for (const auto &index : indexes) {
        if (index.size() > shape.size())
            throw std::out_of_range("fill: index has more positions than the array has dimensions");
        for (std::size_t i = 0; i < index.size(); ++i)
            if (index[i] < 0 || index[i] >= shape[i])
                throw std::out_of_range("fill: index outside the array");
    }
    for (const auto &index : indexes)
        store(array, linearOffset(array, index), value);
}

void fillLastDimension(MLMultiArray &array, std::int64_t begin, std::int64_t end, Float16 value)
{
    const auto &shape = array.shape();
    if (shape.size() != 3 || shape[0] != 1 || shape[1] != 1 || array.dataType() != MLMultiArrayDataType::float16)
        throw std::invalid_argument("fillLastDimension: needs a [1, 1, V] float16 array");
    if (begin < 0 || end < begin || end > shape[2])
        throw std::out_of_range("fillLastDimension: range outside the array");
    const std::int64_t stride = array.strides()[2];
    Float16 *data = array.data<Float16>();
    for (std::int64_t i = begin; i < end; ++i)
        data[i * stride] = value;
}

MLMultiArray from(const std::vector<std::int64_t> &values, int dims)
{
    std::vector<std::int64_t> shape(static_cast<std::size_t>(std::max(dims, 1)), 1);
    shape.back() = static_cast<std::int64_t>(values.size());
    MLMultiArray array(shape, MLMultiArrayDataType::int32);
    for (std::size_t i = 0; i < values.size(); ++i)
        array.data<std::int32_t>()[i] = static_cast<std::int32_t>(values[i]);
    return array;
}

std::string description(MLComputeUnits units)
{
    switch (units) {
    case MLComputeUnits::cpuOnly: return "cpuOnly";
    case MLComputeUnits::cpuAndGPU: return "cpuAndGPU";
    case MLComputeUnits::all: return "all";
    case MLComputeUnits::cpuAndNeuralEngine: return "cpuAndNeuralEngine";
    }
    return "unknown";
}

}

#include "Platform/ML/MLMultiArray.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

std::size_t elementSize(MLMultiArrayDataType type)
{
    switch (type) {
    case MLMultiArrayDataType::float16: return 2;
    case MLMultiArrayDataType::float32: return 4;
    case MLMultiArrayDataType::int32: return 4;
    case MLMultiArrayDataType::float64: return 8;
    }
    return 0;
}

std::string dataTypeName(MLMultiArrayDataType type)
{
    switch (type) {
    case MLMultiArrayDataType::float16: return "float16";
    case MLMultiArrayDataType::float32: return "float32";
    case MLMultiArrayDataType::int32: return "int32";
    case MLMultiArrayDataType::float64: return "float64";
    }
    return "unknown";
}

std::optional<MLMultiArrayDataType> dataTypeNamed(const std::string &name)
{
    for (MLMultiArrayDataType type : {MLMultiArrayDataType::float16, MLMultiArrayDataType::float32,
                                      MLMultiArrayDataType::int32, MLMultiArrayDataType::float64})
        if (dataTypeName(type) == name)
            return type;
    return std::nullopt;
}

namespace {
std::int64_t elementCount(const std::vector<std::int64_t> &shape)
{
    std::int64_t count = 1;
    for (std::int64_t dimension : shape) {
        if (dimension < 0)
            throw std::invalid_argument("MLMultiArray: negative dimension");
        count *= dimension;
    }
    return count;
}
}

std::vector<std::int64_t> MLMultiArray::denseStrides(const std::vector<std::int64_t> &shape)
{
    std::vector<std::int64_t> strides(shape.size(), 1);
    for (std::size_t i = shape.size(); i-- > 1;)
        strides[i - 1] = strides[i] * std::max<std::int64_t>(shape[i], 1);
    return strides;
}

MLMultiArray::MLMultiArray(std::vector<std::int64_t> shape, MLMultiArrayDataType dataType)
    : m_shape(std::move(shape))
    , m_strides(denseStrides(m_shape))
    , m_dataType(dataType)
    , m_count(elementCount(m_shape))
{
    const std::size_t bytes = static_cast<std::size_t>(m_count) * elementSize(dataType);
    const std::size_t rounded = std::max<std::size_t>(64, (bytes + 63) / 64 * 64);
    void *memory = std::aligned_alloc(64, rounded);
    if (!memory)
        throw std::bad_alloc();
    std::memset(memory, 0, rounded);
    m_storage = std::shared_ptr<void>(memory, [](void *pointer) { std::free(pointer); });
    m_data = memory;
}

MLMultiArray::MLMultiArray(void *data, std::vector<std::int64_t> shape, MLMultiArrayDataType dataType,
                           std::vector<std::int64_t> strides, Deallocator deallocator)
    : m_data(data)
    , m_shape(std::move(shape))
    , m_strides(std::move(strides))
    , m_dataType(dataType)
    , m_count(elementCount(m_shape))
{
    if (m_strides.size() != m_shape.size())
        throw std::invalid_argument("MLMultiArray: strides and shape differ in length");
    m_storage = std::shared_ptr<void>(data, [deallocator = std::move(deallocator)](void *pointer) {
        if (deallocator)
            deallocator(pointer);
    });
}

MLMultiArray MLMultiArray::view(const MLMultiArray &source, std::int64_t offset, std::vector<std::int64_t> shape,
                                std::vector<std::int64_t> strides)
{
    void *start = static_cast<char *>(source.m_data) + offset * static_cast<std::int64_t>(elementSize(source.m_dataType));
    MLMultiArray result(start, std::move(shape), source.m_dataType, std::move(strides), Deallocator());
    result.m_storage = source.m_storage;
    return result;
}

bool MLMultiArray::isContiguous() const
{
    return m_strides == denseStrides(m_shape);
}

std::int64_t MLMultiArray::offsetOfLinearIndex(std::int64_t index) const
{
    std::int64_t offset = 0;
    for (std::size_t i = m_shape.size(); i-- > 0;) {
        const std::int64_t dimension = std::max<std::int64_t>(m_shape[i], 1);
        offset += (index % dimension) * m_strides[i];
        index /= dimension;
    }
    return offset;
}

double MLMultiArray::valueAtOffset(std::int64_t offset) const
{
    switch (m_dataType) {
    case MLMultiArrayDataType::float16: return data<Float16>()[offset].toFloat();
    case MLMultiArrayDataType::float32: return data<float>()[offset];
    case MLMultiArrayDataType::int32: return data<std::int32_t>()[offset];
    case MLMultiArrayDataType::float64: return data<double>()[offset];
    }
    return 0;
}

void MLMultiArray::setValueAtOffset(std::int64_t offset, double value)
{
    switch (m_dataType) {
    case MLMultiArrayDataType::float16: data<Float16>()[offset] = Float16(static_cast<float>(value)); break;
    case MLMultiArrayDataType::float32: data<float>()[offset] = static_cast<float>(value); break;
    case MLMultiArrayDataType::int32: data<std::int32_t>()[offset] = static_cast<std::int32_t>(value); break;
    case MLMultiArrayDataType::float64: data<double>()[offset] = value; break;
    }
}

double MLMultiArray::value(std::int64_t index) const
{
    return valueAtOffset(offsetOfLinearIndex(index));
}

void MLMultiArray::setValue(std::int64_t index, double value)
{
    setValueAtOffset(offsetOfLinearIndex(index), value);
}

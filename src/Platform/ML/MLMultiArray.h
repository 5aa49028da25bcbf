#pragma once

#include "Platform/ML/Float16.h"
#include "Platform/ML/MLMultiArrayDataType.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

// A multi-dimensional array of numbers, the unit that models take and give.
// Copies share the same elements (like a reference): a model input that holds
// an array sees later writes to it. Memory the array allocates itself is
// zero-filled and 64-byte aligned, so a model can read it in place.
class MLMultiArray
{
public:
    using Deallocator = std::function<void(void *)>;

    // Allocates a dense, row-major array; throws std::invalid_argument on a
    // negative dimension.
    MLMultiArray(std::vector<std::int64_t> shape, MLMultiArrayDataType dataType);
    // Wraps memory the caller owns, laid out with the given element strides;
    // the deallocator runs once, when the last copy goes.
    MLMultiArray(void *data, std::vector<std::int64_t> shape, MLMultiArrayDataType dataType,
                 std::vector<std::int64_t> strides, Deallocator deallocator);
    // A view of `source`'s elements from `offset` (in elements) on, with its
    // own shape and strides. It frees nothing; the source's memory stays
    // alive while the view is held. The caller keeps it inside that memory.
    static MLMultiArray view(const MLMultiArray &source, std::int64_t offset, std::vector<std::int64_t> shape,
                             std::vector<std::int64_t> strides);

    const std::vector<std::int64_t> &shape() const { return m_shape; }
    const std::vector<std::int64_t> &strides() const { return m_strides; }
    MLMultiArrayDataType dataType() const { return m_dataType; }
    std::int64_t count() const { return m_count; }
    void *dataPointer() const { return m_data; }
    bool isContiguous() const;

    template<typename T>
    T *data() const { return static_cast<T *>(m_data); }

    // Element offset (in elements, from dataPointer()) of the n-th element in row-major order.
    std::int64_t offsetOfLinearIndex(std::int64_t index) const;
    // Read and write an element by its row-major position, converting to and from double.
    double value(std::int64_t index) const;
    void setValue(std::int64_t index, double value);
    double valueAtOffset(std::int64_t offset) const;
    void setValueAtOffset(std::int64_t offset, double value);

    static std::vector<std::int64_t> denseStrides(const std::vector<std::int64_t> &shape);

private:
    std::shared_ptr<void> m_storage;
    void *m_data = nullptr;
    std::vector<std::int64_t> m_shape;
    std::vector<std::int64_t> m_strides;
    MLMultiArrayDataType m_dataType;
    std::int64_t m_count = 0;
};

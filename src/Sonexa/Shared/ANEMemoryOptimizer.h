#pragma once

#include "Platform/ML/MLMultiArray.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <vector>

// Makes the diarization models' arrays: aligned, zero-filled, rows padded to
// whole tiles; keeps a pool of reusable arrays by key; copies samples in; and
// views part of a model's output without copying it.
class ANEMemoryOptimizer
{
public:
    static constexpr std::size_t aneAlignment = 64;  // bytes
    static constexpr std::int64_t aneTileSize = 16;  // elements

    // Whether a copy clears the rest of its destination.
    enum class Pad { keep, zeros };

    // A new zero-filled aligned array; DiarizerError memoryAllocationFailed on any failure.
    MLMultiArray createAlignedArray(const std::vector<std::int64_t> &shape, MLMultiArrayDataType dataType) const;

    // The pooled array under `key` when its shape and type match, else a new
    // one stored under the key in place of the old. Throws like createAlignedArray.
    MLMultiArray getPooledBuffer(const std::string &key, const std::vector<std::int64_t> &shape,
                                 MLMultiArrayDataType dataType);
    // A new array stored under `key`, replacing any.
    MLMultiArray initializePooledBuffer(const std::string &key, const std::vector<std::int64_t> &shape,
                                        MLMultiArrayDataType dataType);
    void clearBufferPool();

    // Copies as many values as fit from `offset` on into a float32
    // destination addressed as contiguous memory, then with Pad::zeros clears
    // the rest of it. Any other destination type, or an offset outside the
    // destination, leaves it alone.
    void optimizedCopy(std::span<const float> values, const MLMultiArray &destination, std::int64_t offset,
                       Pad pad) const;

    // A view of `shape` at `offset` elements into `source`, with the aligned
    // strides of the shape. DiarizerError invalidArrayBounds unless its whole
    // strided extent lies inside the source's memory.
    MLMultiArray createZeroCopyView(const MLMultiArray &source, const std::vector<std::int64_t> &shape,
                                    std::int64_t offset) const;

private:
    std::mutex m_bufferLock; // guards m_bufferPool, held through an allocation
    std::map<std::string, MLMultiArray> m_bufferPool;
};

// Touches the first and the last element of an array before a prediction
// reads it; nothing for an empty array.
void prefetchToNeuralEngine(const MLMultiArray &array);

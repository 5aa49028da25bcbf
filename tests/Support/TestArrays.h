#pragma once

#include "Platform/ML/MLMultiArray.h"

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

// Weights for the models tests write: normally distributed around zero, or
// one value throughout.
inline MLMultiArray randomArray(std::vector<std::int64_t> shape, std::mt19937 &generator, float scale)
{
    MLMultiArray array(std::move(shape), MLMultiArrayDataType::float32);
    std::normal_distribution<float> distribution(0.0f, scale);
    float *data = array.data<float>();
    for (std::int64_t i = 0; i < array.count(); ++i)
        data[i] = distribution(generator);
    return array;
}

inline MLMultiArray filled(std::vector<std::int64_t> shape, float value)
{
    MLMultiArray array(std::move(shape), MLMultiArrayDataType::float32);
    std::fill_n(array.data<float>(), array.count(), value);
    return array;
}

#include "Sonexa/Diarizer/Offline/Utils/VDSPOperations.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace VDSPOperations {

namespace {
constexpr std::size_t lanes = 8;
}

float dotProduct(const float *a, const float *b, std::size_t count)
{
    float partial[lanes] = {};
    std::size_t i = 0;
    for (; i + lanes <= count; i += lanes)
        for (std::size_t lane = 0; lane < lanes; ++lane)
            partial[lane] += a[i + lane] * b[i + lane];
    float sum = 0;
    for (; i < count; ++i)
        sum += a[i] * b[i];
    for (float value : partial)
        sum += value;
    return sum;
}

void add(float *__restrict destination, const float *__restrict source, std::size_t count)
{
    for (std::size_t i = 0; i < count; ++i)
        destination[i] += source[i];
}

void scale(float *values, float factor, std::size_t count)
{
    for (std::size_t i = 0; i < count; ++i)
        values[i] *= factor;
}

float sumOfSquares(const float *values, std::size_t count)
{
    return dotProduct(values, values, count);
}

std::vector<float> l2Normalize(const std::vector<float> &vector)
{
    if (vector.empty())
        return vector;
    const float norm = std::sqrt(sumOfSquares(vector));
    const float scale = 1.0f / std::max(norm, 1e-12f);
    std::vector<float> normalized = vector;
    VDSPOperations::scale(normalized.data(), scale, normalized.size());
    return normalized;
}

float logSumExp(const std::vector<float> &vector)
{
    if (vector.empty())
        return -std::numeric_limits<float>::infinity();
    const float largest = *std::max_element(vector.begin(), vector.end());
    float sum = 0;
    for (float value : vector)
        sum += std::exp(value - largest);
    return largest + std::log(sum);
}

} // namespace VDSPOperations

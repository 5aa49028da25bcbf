#pragma once

#include <cstddef>
#include <vector>

// Vector arithmetic over contiguous 32-bit floats. The loops keep several partial
// sums so that the compiler turns them into vector instructions.
namespace VDSPOperations {

// Every value multiplied by 1 / max(norm, 1e-12); an empty vector comes back as it is.
std::vector<float> l2Normalize(const std::vector<float> &vector);

// m + ln(sum of exp(v - m)) with m the largest value; -inf for an empty vector.
float logSumExp(const std::vector<float> &vector);

float dotProduct(const float *a, const float *b, std::size_t count);
// destination[i] += source[i]; the two must not overlap.
void add(float *destination, const float *source, std::size_t count);
// values[i] *= factor.
void scale(float *values, float factor, std::size_t count);
float sumOfSquares(const float *values, std::size_t count);

inline float sumOfSquares(const std::vector<float> &values)
{
    return sumOfSquares(values.data(), values.size());
}

} // namespace VDSPOperations

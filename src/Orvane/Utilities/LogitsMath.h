#pragma once

#include "Platform/ML/Float16.h"

#include <cstddef>

// The arithmetic of a decoding step over a whole vocabulary of logits, in
// vector registers where the processor has them. Every function gives, bit for
// bit, what its plain loop gives (written beside each), so a step decodes the
// same tokens with the same log-probabilities on every machine.
namespace LogitsMath {
// target[i] = source[i].toFloat(); widening is exact.
void widen(const Float16 *source, float *target, std::size_t count);

// for (i) values[i] /= divisor;
void divide(float *values, std::size_t count, float divisor);

// std::max_element(values, values + count) - values: the first of the largest
// values (count > 0).
std::size_t largest(const float *values, std::size_t count);

// float m = -infinity; for (i) m = std::max(m, values[i]); (a not-a-number
// never wins).
float greatest(const float *values, std::size_t count);

// The first index from `from` on whose value is not below `floor` (a
// not-a-number on either side is not below), or `count` when there is none.
std::size_t firstNotBelow(const float *values, std::size_t from, std::size_t count, float floor);

// float sum = 0; for (i) { e = std::exp(values[i] - shift); terms[i] = e; sum += e; }
// The terms are stored only when `terms` is given; the sum runs in index order.
float sumOfExponentials(const float *values, std::size_t count, float shift, float *terms = nullptr);
} // namespace LogitsMath

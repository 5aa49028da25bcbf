#include "Orvane/Utilities/LogitsMath.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

#if defined(__x86_64__)
#include <immintrin.h>
#define LOGITS_MATH_X86 1
#endif

namespace {
#if LOGITS_MATH_X86
// The vector paths need AVX2, FMA and the half conversions. The C library's
// single-precision exp takes its FMA form on exactly such processors; the
// exponential below repeats that form step by step, so its results are the
// library's own (checked over every input in the tests).
bool vectorUnitsPresent()
{
    static const bool present =
        __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && __builtin_cpu_supports("f16c");
    return present;
}

// 2^(i/32) as doubles, with i << 47 taken off the bits so that adding k << 47
// for k = i (mod 32) gives 2^(k/32).
struct PowerTable
{
    alignas(32) std::uint64_t entries[32];
    PowerTable()
    {
        for (int i = 0; i < 32; ++i)
            entries[i] = std::bit_cast<std::uint64_t>(std::exp2(i / 32.0)) - (std::uint64_t(i) << 47);
    }
};
const PowerTable powerTable;

constexpr double invLn2Scaled = 0x1.71547652b82fep+0 * 32;
constexpr double roundingShift = 0x1.8p+52;
constexpr double poly0 = 0x1.c6af84b912394p-5 / 32 / 32 / 32;
constexpr double poly1 = 0x1.ebfce50fac4f3p-3 / 32 / 32;
constexpr double poly2 = 0x1.62e42ff0c52d6p-1 / 32;
// Below this the library answers +0 (and for -infinity); above the upper
// bound, and for not-a-number, the scalar function answers.
constexpr float underflowBound = -0x1.9fe368p6f;
constexpr float overflowBound = 0x1.62e42ep6f;

// exp(x) = 2^(k/32) * 2^(r/32) with x * 32 / ln 2 = k + r, |r| <= 1/2, in double.
__attribute__((target("avx2,fma"))) __m128 exp4(__m128 x)
{
    const __m256d xd = _mm256_cvtps_pd(x);
    const __m256d z = _mm256_mul_pd(_mm256_set1_pd(invLn2Scaled), xd);
    __m256d kd = _mm256_add_pd(z, _mm256_set1_pd(roundingShift));
    const __m256i ki = _mm256_castpd_si256(kd);
    kd = _mm256_sub_pd(kd, _mm256_set1_pd(roundingShift));
    const __m256d r = _mm256_sub_pd(z, kd);
    const __m256i index = _mm256_and_si256(ki, _mm256_set1_epi64x(31));
    __m256i bits = _mm256_i64gather_epi64(reinterpret_cast<const long long *>(powerTable.entries), index, 8);
    bits = _mm256_add_epi64(bits, _mm256_slli_epi64(ki, 47));
    const __m256d scale = _mm256_castsi256_pd(bits);
    const __m256d high = _mm256_fmadd_pd(_mm256_set1_pd(poly0), r, _mm256_set1_pd(poly1));
    const __m256d r2 = _mm256_mul_pd(r, r);
    __m256d y = _mm256_fmadd_pd(_mm256_set1_pd(poly2), r, _mm256_set1_pd(1.0));
    y = _mm256_fmadd_pd(high, r2, y);
    return _mm256_cvtpd_ps(_mm256_mul_pd(y, scale));
}

__attribute__((target("avx2,fma"))) float sumOfExponentialsVector(const float *values, std::size_t count,
                                                                   float shift, float *terms)
{
    const __m256 shiftVector = _mm256_set1_ps(shift);
    alignas(32) float block[8];
    float sum = 0;
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m256 x = _mm256_sub_ps(_mm256_loadu_ps(values + i), shiftVector);
        const __m256 inRange = _mm256_cmp_ps(x, _mm256_set1_ps(overflowBound), _CMP_LE_OQ);
        if (_mm256_movemask_ps(inRange) != 0xff) {
            _mm256_store_ps(block, x);
            for (float &term : block)
                term = std::exp(term);
        } else {
            __m256 e = _mm256_set_m128(exp4(_mm256_extractf128_ps(x, 1)), exp4(_mm256_castps256_ps128(x)));
            const __m256 underflow = _mm256_cmp_ps(x, _mm256_set1_ps(underflowBound), _CMP_LT_OQ);
            e = _mm256_andnot_ps(underflow, e);
            _mm256_store_ps(block, e);
        }
        if (terms)
            std::copy(block, block + 8, terms + i);
        for (float term : block)
            sum += term;
    }
    for (; i < count; ++i) {
        const float term = std::exp(values[i] - shift);
        if (terms)
            terms[i] = term;
        sum += term;
    }
    return sum;
}

__attribute__((target("avx2,f16c"))) void widenVector(const Float16 *source, float *target, std::size_t count)
{
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m128i half = _mm_loadu_si128(reinterpret_cast<const __m128i *>(source + i));
        _mm256_storeu_ps(target + i, _mm256_cvtph_ps(half));
    }
    for (; i < count; ++i)
        target[i] = source[i].toFloat();
}

__attribute__((target("avx2"))) void divideVector(float *values, std::size_t count, float divisor)
{
    const __m256 d = _mm256_set1_ps(divisor);
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8)
        _mm256_storeu_ps(values + i, _mm256_div_ps(_mm256_loadu_ps(values + i), d));
    for (; i < count; ++i)
        values[i] /= divisor;
}

// The index std::max_element gives: the first of the largest values. With a
// not-a-number among the values its answer depends on the order, so it decides.
__attribute__((target("avx2"))) std::size_t largestVector(const float *values, std::size_t count)
{
    __m256 best = _mm256_set1_ps(-HUGE_VALF);
    __m256 unordered = _mm256_setzero_ps();
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m256 x = _mm256_loadu_ps(values + i);
        unordered = _mm256_or_ps(unordered, _mm256_cmp_ps(x, x, _CMP_UNORD_Q));
        best = _mm256_max_ps(best, x);
    }
    if (_mm256_movemask_ps(unordered) != 0 || std::any_of(values + i, values + count, [](float v) { return std::isnan(v); }))
        return std::size_t(std::max_element(values, values + count) - values);
    alignas(32) float lanes[8];
    _mm256_store_ps(lanes, best);
    float result = -HUGE_VALF;
    for (float lane : lanes)
        result = std::max(result, lane);
    for (std::size_t k = i; k < count; ++k)
        result = std::max(result, values[k]);
    const __m256 wanted = _mm256_set1_ps(result);
    for (i = 0; i + 8 <= count; i += 8) {
        const int equal = _mm256_movemask_ps(_mm256_cmp_ps(_mm256_loadu_ps(values + i), wanted, _CMP_EQ_OQ));
        if (equal)
            return i + std::size_t(std::countr_zero(unsigned(equal)));
    }
    return std::size_t(std::find(values + i, values + count, result) - values);
}
// float m = -infinity; for (i) m = std::max(m, values[i]); not-a-numbers are passed over.
__attribute__((target("avx2"))) float greatestVector(const float *values, std::size_t count)
{
    __m256 best = _mm256_set1_ps(-HUGE_VALF);
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8)
        best = _mm256_max_ps(_mm256_loadu_ps(values + i), best); // a not-a-number loses
    alignas(32) float lanes[8];
    _mm256_store_ps(lanes, best);
    float result = -HUGE_VALF;
    for (float lane : lanes)
        result = std::max(result, lane);
    for (; i < count; ++i)
        result = std::max(result, values[i]);
    if (result != 0)
        return result;
    // Which zero the loop keeps depends on the order of the zeros.
    result = -HUGE_VALF;
    for (std::size_t k = 0; k < count; ++k)
        result = std::max(result, values[k]);
    return result;
}
__attribute__((target("avx2"))) std::size_t firstNotBelowVector(const float *values, std::size_t from,
                                                                std::size_t count, float floor)
{
    const __m256 limit = _mm256_set1_ps(floor);
    std::size_t i = from;
    for (; i + 8 <= count; i += 8) {
        const int hits = _mm256_movemask_ps(_mm256_cmp_ps(_mm256_loadu_ps(values + i), limit, _CMP_NLT_UQ));
        if (hits)
            return i + std::size_t(std::countr_zero(unsigned(hits)));
    }
    for (; i < count; ++i)
        if (!(values[i] < floor))
            return i;
    return count;
}
#endif
} // namespace

namespace LogitsMath {
void widen(const Float16 *source, float *target, std::size_t count)
{
#if LOGITS_MATH_X86
    if (vectorUnitsPresent())
        return widenVector(source, target, count);
#endif
    for (std::size_t i = 0; i < count; ++i)
        target[i] = source[i].toFloat();
}

void divide(float *values, std::size_t count, float divisor)
{
#if LOGITS_MATH_X86
    if (vectorUnitsPresent())
        return divideVector(values, count, divisor);
#endif
    for (std::size_t i = 0; i < count; ++i)
        values[i] /= divisor;
}

std::size_t largest(const float *values, std::size_t count)
{
#if LOGITS_MATH_X86
    if (vectorUnitsPresent())
        return largestVector(values, count);
#endif
    return std::size_t(std::max_element(values, values + count) - values);
}

float greatest(const float *values, std::size_t count)
{
#if LOGITS_MATH_X86
    if (vectorUnitsPresent())
        return greatestVector(values, count);
#endif
    float result = -HUGE_VALF;
    for (std::size_t i = 0; i < count; ++i)
        result = std::max(result, values[i]);
    return result;
}

std::size_t firstNotBelow(const float *values, std::size_t from, std::size_t count, float floor)
{
#if LOGITS_MATH_X86
    if (vectorUnitsPresent())
        return firstNotBelowVector(values, from, count, floor);
#endif
    for (std::size_t i = from; i < count; ++i)
        if (!(values[i] < floor))
            return i;
    return count;
}

float sumOfExponentials(const float *values, std::size_t count, float shift, float *terms)
{
#if LOGITS_MATH_X86
    if (vectorUnitsPresent())
        return sumOfExponentialsVector(values, count, shift, terms);
#endif
    float sum = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const float term = std::exp(values[i] - shift);
        if (terms)
            terms[i] = term;
        sum += term;
    }
    return sum;
}
} // namespace LogitsMath

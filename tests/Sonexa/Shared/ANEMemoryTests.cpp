#include "Platform/ML/MLDictionaryFeatureProvider.h"
#include "Platform/ML/MLModel.h"
#include "Sonexa/Diarizer/Core/DiarizerError.h"
#include "Sonexa/Shared/ANEMemoryOptimizer.h"
#include "Sonexa/Shared/ANEMemoryUtils.h"
#include "Sonexa/Shared/ZeroCopyDiarizerFeatureProvider.h"
#include "Support/MLModelWriter.h"
#include "Support/TestSupport.h"

#include <gtest/gtest.h>

#include <malloc.h>

#include <cstdint>
#include <functional>
#include <numeric>

namespace {

using ANEMemoryUtils::ANEMemoryError;

bool allBytesZero(const MLMultiArray &array, std::size_t bytes)
{
    const auto *data = static_cast<const unsigned char *>(array.dataPointer());
    return std::all_of(data, data + bytes, [](unsigned char byte) { return byte == 0; });
}

DiarizerError::Code diarizerErrorOf(const std::function<void()> &operation)
{
    try {
        operation();
    } catch (const DiarizerError &error) {
        return error.code();
    }
    ADD_FAILURE() << "no DiarizerError";
    return DiarizerError::Code::processingFailed;
}

TEST(ANEMemoryTest, AlignedArraysArePaddedToTilesZeroFilledAnd64ByteAligned)
{
    struct Case
    {
        std::vector<std::int64_t> shape;
        MLMultiArrayDataType type;
        std::vector<std::int64_t> strides;
        std::size_t allocatedBytes;
    };
    const std::vector<Case> cases{
        {{1, 1, 160000}, MLMultiArrayDataType::float32, {160000, 160000, 1}, 640000},
        {{3, 589}, MLMultiArrayDataType::float32, {592, 1}, 7104},
        {{1, 589, 3}, MLMultiArrayDataType::float32, {9424, 16, 1}, 37696},
        {{25}, MLMultiArrayDataType::float32, {1}, 128},   // 100 bytes round up to 128
        {{3, 5}, MLMultiArrayDataType::float16, {16, 1}, 128}, // 96 bytes
        {{2, 3}, MLMultiArrayDataType::float64, {16, 1}, 256},
        {{}, MLMultiArrayDataType::float32, {}, 64},
    };
    ANEMemoryOptimizer optimizer;
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.shape));
        EXPECT_EQ(ANEMemoryUtils::calculateOptimalStrides(c.shape), c.strides);
        const MLMultiArray array = optimizer.createAlignedArray(c.shape, c.type);
        EXPECT_EQ(array.shape(), c.shape);
        EXPECT_EQ(array.strides(), c.strides);
        EXPECT_EQ(array.dataType(), c.type);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(array.dataPointer()) % 64, 0u);
        EXPECT_GE(malloc_usable_size(array.dataPointer()), c.allocatedBytes);
        EXPECT_TRUE(allBytesZero(array, c.allocatedBytes)); // the row padding and the rounding included
    }
    EXPECT_EQ(ANEMemoryUtils::getElementSize(MLMultiArrayDataType::int32), 4u);
}

TEST(ANEMemoryTest, ImpossibleAllocationsFail)
{
    ANEMemoryOptimizer optimizer;
    const std::vector<std::int64_t> huge{INT64_MAX / 2, 4};
    try {
        ANEMemoryUtils::createAlignedArray(huge, MLMultiArrayDataType::float32, ANEMemoryUtils::Fill::zeroed);
        FAIL() << "allocated";
    } catch (const ANEMemoryError &error) {
        EXPECT_EQ(error, ANEMemoryError(ANEMemoryError::Code::allocationFailed));
    }
    EXPECT_EQ(diarizerErrorOf([&] { optimizer.createAlignedArray(huge, MLMultiArrayDataType::float32); }),
              DiarizerError::Code::memoryAllocationFailed);
    EXPECT_EQ(diarizerErrorOf([&] { optimizer.createAlignedArray({-1, 3}, MLMultiArrayDataType::float32); }),
              DiarizerError::Code::memoryAllocationFailed);
}

TEST(ANEMemoryTest, ZeroCopyViewsShareTheirSourceAndNeverReachPastIt)
{
    ANEMemoryOptimizer optimizer;
    const MLMultiArray source = optimizer.createAlignedArray({1, 512}, MLMultiArrayDataType::float32);
    std::iota(source.data<float>(), source.data<float>() + 512, 0.0f);

    MLMultiArray half = optimizer.createZeroCopyView(source, {256}, 256);
    EXPECT_EQ(half.data<float>(), source.data<float>() + 256);
    EXPECT_EQ(half.value(0), 256.0);
    half.setValue(255, -1.0);
    EXPECT_EQ(source.data<float>()[511], -1.0f);

    struct Case
    {
        std::vector<std::int64_t> shape;
        std::int64_t offset;
        bool fits;
    };
    // Two dimensions or more are bounded by their strided extent: [2, 500]
    // spans 2 x 512 elements, though it has only 1000.
    const MLMultiArray wide = optimizer.createAlignedArray({1, 1200}, MLMultiArrayDataType::float32);
    const std::vector<Case> cases{
        {{256}, 257, false}, {{512}, 0, true}, {{513}, 0, false}, {{1}, -1, false},
        {{2, 500}, 176, true}, {{2, 500}, 177, false}, {{2, 500}, 200, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.shape) + " at " + std::to_string(c.offset));
        const MLMultiArray &from = c.shape.size() == 1 ? source : wide;
        if (c.fits) {
            EXPECT_NO_THROW(optimizer.createZeroCopyView(from, c.shape, c.offset));
        } else {
            EXPECT_EQ(diarizerErrorOf([&] { optimizer.createZeroCopyView(from, c.shape, c.offset); }),
                      DiarizerError::Code::invalidArrayBounds);
        }
    }

    // The lower layer takes given strides and reports its own error.
    EXPECT_NO_THROW(ANEMemoryUtils::createZeroCopyView(wide, 200, {2, 500}, std::vector<std::int64_t>{500, 1}));
    try {
        ANEMemoryUtils::createZeroCopyView(wide, 201, {2, 500}, std::vector<std::int64_t>{500, 1});
        FAIL() << "made a view past the source";
    } catch (const ANEMemoryError &error) {
        EXPECT_EQ(error.code(), ANEMemoryError::Code::invalidShape);
    }
}

TEST(ANEMemoryTest, AViewKeepsItsSourcesMemoryAlive)
{
    ANEMemoryOptimizer optimizer;
    std::optional<MLMultiArray> view;
    {
        const MLMultiArray source = optimizer.createAlignedArray({4, 16}, MLMultiArrayDataType::float32);
        source.data<float>()[20] = 7.0f;
        view = optimizer.createZeroCopyView(source, {16}, 16);
    }
    EXPECT_EQ(view->value(4), 7.0);
}

TEST(ANEMemoryTest, PooledBuffersAreReusedWhileShapeAndTypeMatch)
{
    ANEMemoryOptimizer optimizer;
    const MLMultiArray first = optimizer.getPooledBuffer("mask", {3, 589}, MLMultiArrayDataType::float32);
    EXPECT_EQ(optimizer.getPooledBuffer("mask", {3, 589}, MLMultiArrayDataType::float32).dataPointer(),
              first.dataPointer());
    const MLMultiArray other = optimizer.getPooledBuffer("mask", {3, 590}, MLMultiArrayDataType::float32);
    EXPECT_NE(other.dataPointer(), first.dataPointer());
    EXPECT_EQ(optimizer.getPooledBuffer("mask", {3, 590}, MLMultiArrayDataType::float32).dataPointer(),
              other.dataPointer());
    const MLMultiArray half = optimizer.getPooledBuffer("mask", {3, 590}, MLMultiArrayDataType::float16);
    EXPECT_NE(half.dataPointer(), other.dataPointer());

    const MLMultiArray fresh = optimizer.initializePooledBuffer("mask", {3, 590}, MLMultiArrayDataType::float16);
    EXPECT_NE(fresh.dataPointer(), half.dataPointer());
    EXPECT_EQ(optimizer.getPooledBuffer("mask", {3, 590}, MLMultiArrayDataType::float16).dataPointer(),
              fresh.dataPointer());
    optimizer.clearBufferPool();
    EXPECT_NE(optimizer.getPooledBuffer("mask", {3, 590}, MLMultiArrayDataType::float16).dataPointer(),
              fresh.dataPointer());
}

TEST(ANEMemoryTest, OptimizedCopyFillsFromTheOffsetAndPadsOnlyWhenAsked)
{
    ANEMemoryOptimizer optimizer;
    std::vector<float> values(10);
    std::iota(values.begin(), values.end(), 1.0f);
    const std::vector<float> before(16, 9.0f);

    struct Case
    {
        std::int64_t offset;
        ANEMemoryOptimizer::Pad pad;
        std::vector<float> expected;
    };
    const std::vector<Case> cases{
        {4, ANEMemoryOptimizer::Pad::zeros, {9, 9, 9, 9, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0, 0}},
        {4, ANEMemoryOptimizer::Pad::keep, {9, 9, 9, 9, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 9, 9}},
        {10, ANEMemoryOptimizer::Pad::zeros, {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 1, 2, 3, 4, 5, 6}},
        {16, ANEMemoryOptimizer::Pad::zeros, before},
        {17, ANEMemoryOptimizer::Pad::zeros, before}, // past the destination: nothing happens
        {-1, ANEMemoryOptimizer::Pad::zeros, before},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.offset);
        const MLMultiArray destination = optimizer.createAlignedArray({16}, MLMultiArrayDataType::float32);
        std::copy(before.begin(), before.end(), destination.data<float>());
        optimizer.optimizedCopy(values, destination, c.offset, c.pad);
        EXPECT_EQ(std::vector<float>(destination.data<float>(), destination.data<float>() + 16), c.expected);
    }

    const MLMultiArray half = optimizer.createAlignedArray({16}, MLMultiArrayDataType::float16);
    optimizer.optimizedCopy(values, half, 0, ANEMemoryOptimizer::Pad::zeros);
    EXPECT_TRUE(allBytesZero(half, 32));
}

TEST(ANEMemoryTest, StrideAwareCopyAndHalfPrecisionHonourPaddedRows)
{
    // A padded [3, 5] array into a dense one and back into a fresh padded one.
    MLMultiArray padded =
        ANEMemoryUtils::createAlignedArray({3, 5}, MLMultiArrayDataType::float32, ANEMemoryUtils::Fill::zeroed);
    for (int i = 0; i < 15; ++i)
        padded.setValue(i, i + 0.5);
    const MLMultiArray dense({3, 5}, MLMultiArrayDataType::float32);
    ANEMemoryUtils::strideAwareCopy(padded, dense);
    for (int i = 0; i < 15; ++i)
        EXPECT_EQ(dense.data<float>()[i], i + 0.5f);
    const MLMultiArray again =
        ANEMemoryUtils::createAlignedArray({3, 5}, MLMultiArrayDataType::float32, ANEMemoryUtils::Fill::zeroed);
    ANEMemoryUtils::strideAwareCopy(padded, again);
    EXPECT_EQ(again.value(14), 14.5);

    // Mismatched arrays are left alone.
    const MLMultiArray other({5, 3}, MLMultiArrayDataType::float32);
    const MLMultiArray wideType({3, 5}, MLMultiArrayDataType::float64);
    ANEMemoryUtils::strideAwareCopy(padded, other);
    ANEMemoryUtils::strideAwareCopy(padded, wideType);
    EXPECT_TRUE(allBytesZero(other, 60));
    EXPECT_TRUE(allBytesZero(wideType, 120));

    const MLMultiArray half = ANEMemoryUtils::convertToFloat16(padded);
    EXPECT_EQ(half.dataType(), MLMultiArrayDataType::float16);
    EXPECT_EQ(half.shape(), padded.shape());
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(half.dataPointer()) % 64, 0u);
    for (int i = 0; i < 15; ++i)
        EXPECT_EQ(half.value(i), i + 0.5);
    try {
        ANEMemoryUtils::convertToFloat16(half);
        FAIL() << "converted a float16 array";
    } catch (const ANEMemoryError &error) {
        EXPECT_EQ(error.code(), ANEMemoryError::Code::unsupportedDataType);
    }
}

TEST(ANEMemoryTest, AlignedArraysReachTheModelWithoutACopy)
{
    TemporaryDirectory folder;
    MLModelWriter writer;
    writer.define("def forward(self, inputs: Dict[str, Tensor]) -> Dict[str, Tensor]:\n"
                  "    return {'same': inputs['x'], 'sums': inputs['x'].sum(1)}\n");
    writer.setDescription(MLModelDescription{{{"x", {"x", MLMultiArrayDataType::float32, {3, 5}}}},
                                             {{"same", {"same", MLMultiArrayDataType::float32, {3, 5}}},
                                              {"sums", {"sums", MLMultiArrayDataType::float32, {3}}}}});
    writer.saveCompiledModel(folder.path() / "identity.mlmodelc");
    const auto model = MLModel::load(folder.path() / "identity.mlmodelc");

    ANEMemoryOptimizer optimizer;
    MLMultiArray input = optimizer.createAlignedArray({3, 5}, MLMultiArrayDataType::float32);
    for (int i = 0; i < 15; ++i)
        input.setValue(i, 1.0 + i / 5);
    prefetchToNeuralEngine(input);
    const auto answer = model->prediction(ZeroCopyDiarizerFeatureProvider({{"x", MLFeatureValue(input)}}));
    const MLMultiArray same = *answer->featureValue("same")->multiArrayValue();
    EXPECT_EQ(same.dataPointer(), input.dataPointer());
    EXPECT_EQ(same.strides(), (std::vector<std::int64_t>{16, 1}));
    const MLMultiArray sums = *answer->featureValue("sums")->multiArrayValue();
    EXPECT_EQ(std::vector<double>({sums.value(0), sums.value(1), sums.value(2)}), std::vector<double>({5, 10, 15}));
}

TEST(ANEMemoryTest, FeatureProvidersChainAndPairTheirArrays)
{
    const MLMultiArray a({2}, MLMultiArrayDataType::float32);
    const MLMultiArray b({2}, MLMultiArrayDataType::float32);
    const MLMultiArray c({2}, MLMultiArrayDataType::float32);
    const ZeroCopyDiarizerFeatureProvider answer({{"out", MLFeatureValue(a)}});
    EXPECT_FALSE(ZeroCopyDiarizerFeatureProvider::chain(answer, "missing", "in"));
    const auto chained =
        ZeroCopyDiarizerFeatureProvider::chain(answer, "out", "in", {{"in", MLFeatureValue(b)}, {"k", MLFeatureValue(c)}});
    ASSERT_TRUE(chained);
    EXPECT_EQ(chained->featureNames(), (std::set<std::string>{"in", "k"}));
    EXPECT_EQ(chained->featureValue("in")->multiArrayValue()->dataPointer(), a.dataPointer());
    EXPECT_FALSE(chained->featureValue("out"));

    const auto batch = ZeroCopyDiarizerFeatureProvider::batchProvider({a, b, c}, {c, b});
    ASSERT_EQ(batch.size(), 2u);
    EXPECT_EQ(batch[1].featureValue("waveform")->multiArrayValue()->dataPointer(), b.dataPointer());
    EXPECT_EQ(batch[0].featureValue("mask")->multiArrayValue()->dataPointer(), c.dataPointer());
}

} // namespace

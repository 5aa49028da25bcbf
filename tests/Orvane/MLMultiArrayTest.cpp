#include "Orvane/Utilities/MLMultiArrayExtensions.h"
#include "Orvane/Utilities/WhisperError.h"

#include <gtest/gtest.h>

#include <cstdint>

TEST(MLMultiArrayTest, OwnMemoryIsZeroedAlignedAndShared)
{
    for (auto type : {MLMultiArrayDataType::float16, MLMultiArrayDataType::float32, MLMultiArrayDataType::int32,
                      MLMultiArrayDataType::float64}) {
        MLMultiArray array({2, 3, 5}, type);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(array.dataPointer()) % 64, 0u);
        EXPECT_EQ(array.count(), 30);
        EXPECT_EQ(array.strides(), (std::vector<std::int64_t>{15, 5, 1}));
        for (std::int64_t i = 0; i < array.count(); ++i)
            ASSERT_EQ(array.value(i), 0.0);
        MLMultiArray copy = array;
        copy.setValue(7, 3.0);
        EXPECT_EQ(array.value(7), 3.0) << dataTypeName(type);
    }
    EXPECT_THROW(MLMultiArray({2, -1}, MLMultiArrayDataType::float32), std::invalid_argument);
}

TEST(MLMultiArrayTest, CallerMemoryIsReadThroughItsStridesAndReleasedOnce)
{
    // A 2 x 3 view over the even columns of a 2 x 6 buffer.
    std::vector<float> memory{0, 10, 1, 11, 2, 12, 3, 13, 4, 14, 5, 15};
    int released = 0;
    {
        MLMultiArray view(memory.data(), {2, 3}, MLMultiArrayDataType::float32, {6, 2}, [&](void *pointer) {
            EXPECT_EQ(pointer, memory.data());
            ++released;
        });
        MLMultiArray copy = view;
        EXPECT_FALSE(view.isContiguous());
        for (std::int64_t i = 0; i < 6; ++i)
            EXPECT_EQ(copy.value(i), static_cast<double>(i));
    }
    EXPECT_EQ(released, 1);
    EXPECT_THROW(MLMultiArray(memory.data(), {2, 3}, MLMultiArrayDataType::float32, {1}, nullptr), std::invalid_argument);
}

TEST(MLMultiArrayExtensionsTest, InitialValueFillsOnlyWhenOfTheElementKind)
{
    struct Case { MLMultiArrayDataType type; MLScalar value; double expected; };
    const Case cases[] = {
        {MLMultiArrayDataType::float32, 1.5f, 1.5},
        {MLMultiArrayDataType::float32, 1.5, 0.0},                   // a double into float32: left unfilled
        {MLMultiArrayDataType::float16, Float16(-10000.0f), -10000.0},
        {MLMultiArrayDataType::float16, 1.0f, 0.0},
        {MLMultiArrayDataType::int32, std::int32_t(7), 7.0},
        {MLMultiArrayDataType::int32, std::int64_t(7), 0.0},
        {MLMultiArrayDataType::float64, 2.25, 2.25},
        {MLMultiArrayDataType::float64, MLScalar(), 0.0},
    };
    for (const Case &c : cases) {
        const MLMultiArray array = MLMultiArrayExtensions::make({1, 2, 3}, c.type, c.value);
        for (std::int64_t i = 0; i < array.count(); ++i)
            ASSERT_EQ(array.value(i), c.expected) << dataTypeName(c.type) << " index " << i;
    }
    try {
        MLMultiArrayExtensions::make({}, MLMultiArrayDataType::float16, Float16(0.0f));
        FAIL() << "an empty float16 shape must throw";
    } catch (const WhisperError &error) {
        EXPECT_EQ(error, WhisperError(WhisperError::Kind::initializationError, "MLMultiArray: Failed to initialize PixelBuffer"));
    }
}

TEST(MLMultiArrayExtensionsTest, OffsetsCountOnlyThePositionsBothListsHave)
{
    const MLMultiArray array({4, 5, 6}, MLMultiArrayDataType::float32);
    EXPECT_EQ(MLMultiArrayExtensions::linearOffset(array, {1, 2}, std::vector<std::int64_t>{10, 1, 7}), 12);
    EXPECT_EQ(MLMultiArrayExtensions::linearOffset(array, {1, 2, 3}), 30 + 12 + 3);
    EXPECT_EQ(MLMultiArrayExtensions::linearOffset(array, {3, 4, 5, 9}), 119);
}

TEST(MLMultiArrayExtensionsTest, FillLastDimensionWritesExactlyTheRange)
{
    MLMultiArray logits = MLMultiArrayExtensions::make({1, 1, 12}, MLMultiArrayDataType::float16, Float16(1.0f));
    MLMultiArrayExtensions::fillLastDimension(logits, 5, 8, Float16(-std::numeric_limits<float>::infinity()));
    for (std::int64_t i = 0; i < 12; ++i)
        EXPECT_EQ(logits.value(i), i >= 5 && i < 8 ? -std::numeric_limits<double>::infinity() : 1.0) << i;

    struct Refused { std::int64_t begin, end; };
    for (const Refused r : {Refused{-1, 2}, Refused{10, 13}, Refused{6, 5}}) {
        EXPECT_THROW(MLMultiArrayExtensions::fillLastDimension(logits, r.begin, r.end, Float16(0.0f)), std::out_of_range);
        EXPECT_EQ(logits.value(0), 1.0);
        EXPECT_EQ(logits.value(11), 1.0);
    }
    MLMultiArray wrongShape({1, 2, 12}, MLMultiArrayDataType::float16);
    EXPECT_THROW(MLMultiArrayExtensions::fillLastDimension(wrongShape, 0, 1, Float16(0.0f)), std::invalid_argument);
}

TEST(MLMultiArrayExtensionsTest, FillRefusesAnyOutsideIndexAndWritesNothing)
{
    MLMultiArray array({1, 1, 4}, MLMultiArrayDataType::float16);
    MLMultiArrayExtensions::fill(array, {{0, 0, 1}, {0, 0, 3}}, Float16(2.0f));
    EXPECT_EQ(array.value(1), 2.0);
    EXPECT_EQ(array.value(3), 2.0);
    EXPECT_EQ(array.value(2), 0.0);

    const std::vector<std::vector<std::int64_t>> refused[] = {{{0, 0, 2}, {0, 0, 4}}, {{0, 1, 0}}, {{0, 0, -1}}, {{0, 0, 0, 0}}};
    for (const auto &indexes : refused) {
        EXPECT_THROW(MLMultiArrayExtensions::fill(array, indexes, Float16(9.0f)), std::out_of_range);
        EXPECT_EQ(array.value(0), 0.0);
        EXPECT_EQ(array.value(2), 0.0);
    }
    EXPECT_THROW(MLMultiArrayExtensions::fill(array, {{0, 0, 0}}, 9.0f), std::invalid_argument);
}

TEST(MLMultiArrayExtensionsTest, IntegerArraysFromTokenLists)
{
    const MLMultiArray flat = MLMultiArrayExtensions::from({50258, 50259, 7});
    EXPECT_EQ(flat.shape(), (std::vector<std::int64_t>{3}));
    const MLMultiArray row = MLMultiArrayExtensions::from({50258, 50259, 7}, 2);
    EXPECT_EQ(row.shape(), (std::vector<std::int64_t>{1, 3}));
    EXPECT_EQ(row.dataType(), MLMultiArrayDataType::int32);
    EXPECT_EQ(row.value(1), 50259.0);
}

TEST(MLMultiArrayExtensionsTest, ComputeUnitNames)
{
    EXPECT_EQ(MLMultiArrayExtensions::description(MLComputeUnits::cpuOnly), "cpuOnly");
    EXPECT_EQ(MLMultiArrayExtensions::description(MLComputeUnits::cpuAndGPU), "cpuAndGPU");
    EXPECT_EQ(MLMultiArrayExtensions::description(MLComputeUnits::all), "all");
    EXPECT_EQ(MLMultiArrayExtensions::description(MLComputeUnits::cpuAndNeuralEngine), "cpuAndNeuralEngine");
    EXPECT_EQ(MLMultiArrayExtensions::description(static_cast<MLComputeUnits>(42)), "unknown");
}

#include "Orvane/Core/DecodingFallback.h"
#include "Orvane/Core/DecodingInputs.h"
#include "Orvane/Core/DecodingResult.h"
#include "Orvane/Utilities/EarlyStopActor.h"
#include "Orvane/Utilities/MLMultiArrayExtensions.h"
#include "Orvane/Utilities/Progress.h"
#include "Orvane/Utilities/TaskCancellation.h"
#include "Orvane/Utilities/TranscriptionPropertyLock.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

namespace {
// Decoder inputs over masks of S positions, in their state right after preparation.
DecodingInputs prepared(std::int64_t s)
{
    auto half = [](std::vector<std::int64_t> shape) { return MLMultiArrayExtensions::make(shape, MLMultiArrayDataType::float16, Float16(0.0f)); };
    MLMultiArray updateMask = MLMultiArrayExtensions::make({1, s}, MLMultiArrayDataType::int32, std::int32_t(0));
    updateMask.setValue(0, 1);
    MLMultiArray paddingMask = MLMultiArrayExtensions::make({1, s}, MLMultiArrayDataType::float16, Float16(-10000.0f));
    paddingMask.setValue(0, 0);
    return DecodingInputs({50257}, MLMultiArrayExtensions::from({0}), MLMultiArrayExtensions::from({0}), half({1, 4, 1, s}),
                          half({1, 4, 1, s}), half({s, 3}), updateMask, paddingMask, half({1, 4, 1, s}), half({1, 4, 1, s}));
}

std::vector<double> values(const MLMultiArray &array)
{
    std::vector<double> result;
    for (std::int64_t i = 0; i < array.count(); ++i)
        result.push_back(array.value(i));
    return result;
}
}

TEST(DecodingInputsTest, ResetRestoresTheMasksOverTheContext)
{
    constexpr double M = -10000;
    struct Case { std::int64_t p, n; std::vector<double> padding; std::vector<double> update; };
    // S = 10; the last two positions start as 7 so untouched positions show.
    const Case cases[] = {
        {0, 8, {0, M, M, M, M, M, M, M, 7, 7}, {1, 0, 0, 0, 0, 0, 0, 0, 7, 7}},
        {3, 8, {0, 0, 0, 0, M, M, M, M, 7, 7}, {0, 0, 0, 1, 0, 0, 0, 0, 7, 7}},
        {8, 8, {0, 0, 0, 0, 0, 0, 0, 0, 7, 7}, {0, 0, 0, 0, 0, 0, 0, 1, 7, 7}},
        {12, 8, {0, 0, 0, 0, 0, 0, 0, 0, 7, 7}, {0, 0, 0, 0, 0, 0, 0, 1, 7, 7}},
        {3, 0, {5, 5, 5, 5, 5, 5, 5, 5, 7, 7}, {5, 5, 5, 5, 5, 5, 5, 5, 7, 7}},
        {3, 224, {0, 0, 0, 0, M, M, M, M, M, M}, {0, 0, 0, 1, 0, 0, 0, 0, 0, 0}}, // N clamped to S
        {-1, 4, {M, M, M, M, 5, 5, 5, 5, 7, 7}, {0, 0, 0, 0, 5, 5, 5, 5, 7, 7}},
        {2, -5, {5, 5, 5, 5, 5, 5, 5, 5, 7, 7}, {5, 5, 5, 5, 5, 5, 5, 5, 7, 7}},   // N clamped to 0
    };
    for (const Case &c : cases) {
        DecodingInputs inputs = prepared(10);
        for (std::int64_t i = 0; i < 10; ++i) {
            inputs.decoderKeyPaddingMask().setValue(i, i < 8 ? 5 : 7);
            inputs.kvCacheUpdateMask().setValue(i, i < 8 ? 5 : 7);
        }
        inputs.keyCache().setValue(0, 1.5);
        inputs.reset(c.p, c.n);
        EXPECT_EQ(inputs.cacheLength().value(0), c.p) << "P " << c.p << " N " << c.n;
        EXPECT_EQ(values(inputs.decoderKeyPaddingMask()), c.padding) << "P " << c.p << " N " << c.n;
        EXPECT_EQ(values(inputs.kvCacheUpdateMask()), c.update) << "P " << c.p << " N " << c.n;
        EXPECT_EQ(inputs.keyCache().value(0), 1.5);
    }
}

TEST(DecodingInputsTest, ResetWithNoPrefillEqualsPreparation)
{
    DecodingInputs inputs = prepared(6);
    const auto padding = values(inputs.decoderKeyPaddingMask());
    const auto update = values(inputs.kvCacheUpdateMask());
    inputs.decoderKeyPaddingMask().setValue(3, 0);
    inputs.kvCacheUpdateMask().setValue(3, 1);
    inputs.reset(0, 6);
    EXPECT_EQ(values(inputs.decoderKeyPaddingMask()), padding);
    EXPECT_EQ(values(inputs.kvCacheUpdateMask()), update);
}

TEST(DecodingFallbackTest, FirstRuleThatAppliesDecides)
{
    DecodingOptions none;
    none.compressionRatioThreshold = none.logProbThreshold = none.noSpeechThreshold = std::nullopt;
    const DecodingOptions defaults;
    const float nan = std::nanf("");
    struct Case { const DecodingOptions *options; bool firstTooLow; float noSpeech, ratio, logProb; std::optional<DecodingFallback> expected; };
    const Case cases[] = {
        {&defaults, true, 0.9f, 9.0f, -5.0f, DecodingFallback{true, "firstTokenLogProbThreshold"}},
        {&defaults, false, 0.9f, 9.0f, -5.0f, DecodingFallback{false, "silence"}},
        {&defaults, false, 0.0f, 2.5f, -5.0f, DecodingFallback{true, "compressionRatioThreshold"}},
        {&defaults, false, 0.0f, 2.0f, -1.5f, DecodingFallback{true, "logProbThreshold"}},
        {&defaults, false, 0.6f, 2.4f, -1.0f, std::nullopt}, // equal to the thresholds
        {&defaults, false, nan, nan, nan, std::nullopt},
        {&none, false, 0.9f, 9.0f, -5.0f, std::nullopt},
    };
    for (const Case &c : cases)
        EXPECT_EQ(DecodingFallback::decide(*c.options, c.firstTooLow, c.noSpeech, c.ratio, c.logProb), c.expected);
    const DecodingResult empty = DecodingResult::emptyResults();
    EXPECT_TRUE(empty.text.empty() && empty.tokens.empty() && !empty.cache && !empty.fallback);
}

TEST(ConcurrencyTest, EarlyStopTable)
{
    EarlyStopActor actor;
    const QUuid window = QUuid::createUuid();
    EXPECT_FALSE(actor.get(window));
    EXPECT_FALSE(actor.remove(window));
    actor.set(true, window);
    actor.set(false, window);
    EXPECT_FALSE(actor.get(window));
    actor.set(true, window);
    EXPECT_EQ(actor.remove(window), true);
    EXPECT_FALSE(actor.get(window));
}

TEST(ConcurrencyTest, LocksReleaseOnThrowAndWrappersShareTheirLock)
{
    UnfairLock lock;
    EXPECT_THROW(lock.withLock([]() -> int { throw std::runtime_error("body"); }), std::runtime_error);
    EXPECT_EQ(lock.withLock([] { return 3; }), 3);

    TranscriptionPropertyLock<std::vector<int>> wrapper({1});
    const auto copy = wrapper;
    EXPECT_TRUE(copy.sharesLockWith(wrapper));
    EXPECT_FALSE(TranscriptionPropertyLock<std::vector<int>>(copy.get()).sharesLockWith(wrapper));

    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t)
        writers.emplace_back([&] {
            for (int i = 0; i < 1000; ++i)
                wrapper.set(std::vector<int>(16, i));
        });
    for (int i = 0; i < 1000; ++i) {
        const auto value = wrapper.get();
        ASSERT_TRUE(value.size() == 1 || std::all_of(value.begin(), value.end(), [&](int x) { return x == value[0]; }));
    }
    for (auto &writer : writers)
        writer.join();
}

TEST(ConcurrencyTest, ProgressCountsFinishedChildrenWholly)
{
    Progress parent(10);
    auto child = std::make_shared<Progress>(4);
    parent.addChild(child, 6);
    parent.setCompletedUnitCount(2);
    child->setCompletedUnitCount(2);
    EXPECT_DOUBLE_EQ(parent.fractionCompleted(), (2 + 6 * 0.5) / 10);
    EXPECT_FALSE(parent.isFinished());
    child->setCompletedUnitCount(4);
    EXPECT_EQ(parent.completedUnitCount(), 8);
    parent.setCompletedUnitCount(4);
    EXPECT_TRUE(parent.isFinished());
    EXPECT_FALSE(Progress(0).isFinished());
}

TEST(ConcurrencyTest, CancellationFollowsTheInstalledToken)
{
    EXPECT_NO_THROW(TaskCancellation::checkCancellation());
    std::stop_source stop;
    {
        TaskCancellation::Scope scope(stop.get_token());
        EXPECT_NO_THROW(TaskCancellation::checkCancellation());
        stop.request_stop();
        EXPECT_THROW(TaskCancellation::checkCancellation(), CancellationError);
        std::thread other([] { EXPECT_FALSE(TaskCancellation::isCancelled()); });
        other.join();
    }
    EXPECT_FALSE(TaskCancellation::isCancelled());
}

#include "Platform/ML/Float16.h"
#include "Platform/ML/NumberText.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

TEST(Float16Test, RoundsToNearestEvenAndWidensExactly)
{
    struct Case { float input; std::uint16_t bits; float widened; };
    const Case cases[] = {
        {0.0f, 0x0000, 0.0f},
        {-0.0f, 0x8000, -0.0f},
        {1.0f, 0x3c00, 1.0f},
        {0.2f, 0x3266, 0.199951171875f},
        {0.6f, 0x38cd, 0.60009765625f},
        {-10000.0f, 0xf0e2, -10000.0f},
        {65504.0f, 0x7bff, 65504.0f},
        {65520.0f, 0x7c00, std::numeric_limits<float>::infinity()}, // halfway to the next step rounds up to infinity
        {2049.0f, 0x6800, 2048.0f},                                  // tie, to the even neighbour
        {2051.0f, 0x6802, 2052.0f},                                  // tie, to the even neighbour
        {5.9604645e-08f, 0x0001, 5.9604645e-08f},                    // the smallest subnormal
        {2.0e-08f, 0x0000, 0.0f},                                    // below half of it
    };
    for (const Case &c : cases) {
        const Float16 half(c.input);
        EXPECT_EQ(half.bits(), c.bits) << c.input;
        EXPECT_EQ(half.toFloat(), c.widened) << c.input;
    }
    EXPECT_TRUE(std::isnan(Float16(std::nanf("")).toFloat()));
}

TEST(Float16Test, DescriptionIsTheShortestTextThatReadsBack)
{
    struct Case { float input; const char *text; };
    const Case cases[] = {
        {0.599609375f, "0.5996"}, {0.199951171875f, "0.2"}, {0.0f, "0.0"}, {1.0f, "1.0"},
        {-10000.0f, "-10000.0"}, {0.39990234375f, "0.4"}, {0.7998046875f, "0.8"}, {65504.0f, "65500.0"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(Float16(c.input).description(), c.text) << c.input;
}

TEST(NumberTextTest, DoublesAndFloatsPrintInTheEngineForm)
{
    struct Case { double value; const char *text; };
    const Case doubles[] = {
        {0.0, "0.0"}, {44100.0, "44100.0"}, {2.5, "2.5"}, {-1.5, "-1.5"}, {0.001, "0.001"},
        {1e-05, "1e-05"}, {1e16, "1e+16"}, {0.1, "0.1"}, {123456.789, "123456.789"},
    };
    for (const Case &c : doubles)
        EXPECT_EQ(NumberText::describe(c.value), c.text) << c.value;
    EXPECT_EQ(NumberText::describe(0.2f), "0.2");
    EXPECT_EQ(NumberText::describe(std::numeric_limits<double>::infinity()), "inf");
}

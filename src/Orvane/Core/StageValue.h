#pragma once

#include "Platform/ML/MLMultiArray.h"

#include <any>

// A value handed from one engine stage to the next. The host may replace any
// stage, so the stage that receives a value checks its form at run time; the
// engine's own stages hand multi-arrays.
class StageValue
{
public:
    StageValue(MLMultiArray array) : m_value(std::move(array)) {}
    // A value of some other form, which the engine's own stages refuse.
    explicit StageValue(std::any value) : m_value(std::move(value)) {}

    // The multi-array this value is, or nothing.
    const MLMultiArray *multiArray() const { return std::any_cast<MLMultiArray>(&m_value); }

private:
    std::any m_value;
};

// The stages' outputs: the padded window of samples, the log-mel features,
// the encoder's embeddings.
using AudioProcessorOutputType = StageValue;
using FeatureExtractorOutputType = StageValue;
using AudioEncoderOutputType = StageValue;

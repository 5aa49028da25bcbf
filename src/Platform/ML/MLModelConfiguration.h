#pragma once

#include "Platform/ML/MLComputeUnits.h"

struct MLModelConfiguration
{
    MLComputeUnits computeUnits = MLComputeUnits::all;
    bool allowLowPrecisionAccumulationOnGPU = false;
};

// Options of one prediction. The threads of its matrix products are a
// setting of the whole process: see MLRuntime::CallingThreadProducts.
struct MLPredictionOptions
{
};

#pragma once

#include "Platform/ML/MLComputeUnits.h"

struct MLModelConfiguration
{
    MLComputeUnits computeUnits = MLComputeUnits::all;
    bool allowLowPrecisionAccumulationOnGPU = false;
};

// Options of one prediction; the CPU runtime has none to honour.
struct MLPredictionOptions
{
};

#pragma once

#include "Platform/ML/MLComputeUnits.h"

struct MLModelConfiguration
{
    MLComputeUnits computeUnits = MLComputeUnits::all;
    bool allowLowPrecisionAccumulationOnGPU = false;
};

// Threads that one prediction's matrix products may use.
enum class MLProductThreads {
    // The BLAS library's pool, which splits each product by its size.
    pool,
    // The calling thread alone: for a call whose products are all small (a
    // decoder step on one token), where waking the pool for each of them
    // costs more than it brings, and much more on a busy machine, where the
    // call waits for pool threads that the machine does not schedule.
    callingThread,
};

// Options of one prediction.
struct MLPredictionOptions
{
    MLProductThreads productThreads = MLProductThreads::pool;
};

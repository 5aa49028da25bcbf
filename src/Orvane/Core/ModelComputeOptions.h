#pragma once

#include "Platform/ML/MLComputeUnits.h"

#include <optional>

// The compute units of the engine's four models. They are recorded with
// each model; every model runs on the CPU here.
struct ModelComputeOptions
{
    // An absent encoder setting takes the newer systems' choice, CPU and Neural Engine.
    explicit ModelComputeOptions(MLComputeUnits melCompute = MLComputeUnits::cpuAndGPU,
                                 std::optional<MLComputeUnits> audioEncoderCompute = std::nullopt,
                                 MLComputeUnits textDecoderCompute = MLComputeUnits::cpuAndNeuralEngine,
                                 MLComputeUnits prefillCompute = MLComputeUnits::cpuOnly)
        : melCompute(melCompute), audioEncoderCompute(audioEncoderCompute.value_or(MLComputeUnits::cpuAndNeuralEngine)),
          textDecoderCompute(textDecoderCompute), prefillCompute(prefillCompute)
    {
    }

    MLComputeUnits melCompute;
    MLComputeUnits audioEncoderCompute;
    MLComputeUnits textDecoderCompute;
    MLComputeUnits prefillCompute;

    friend bool operator==(const ModelComputeOptions &, const ModelComputeOptions &) = default;
};

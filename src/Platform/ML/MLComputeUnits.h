#pragma once

// Where a model may run. Recorded with the model; every model runs on the CPU here.
enum class MLComputeUnits : int { cpuOnly = 0, cpuAndGPU = 1, all = 2, cpuAndNeuralEngine = 3 };

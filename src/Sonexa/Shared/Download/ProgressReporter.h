#pragma once

#include "Sonexa/Shared/Download/DownloadProgress.h"

#include <cstdint>
#include <functional>

// Turns the byte counts of a running download into whole-operation progress.
struct ProgressReporter
{
    using Handler = std::function<void(const DownloadProgress &progress)>;
    // Bytes written so far (a resumed part included) and the file's expected total (-1 when unknown).
    using ByteCallback = std::function<void(std::int64_t bytesWritten, std::int64_t expectedTotal)>;

    Handler handler;
    // The share of the whole operation that downloading stands for.
    double downloadPhaseWeight = 1.0;

    // A byte callback for file `fileIndex` of `totalFiles` whose earlier files
    // hold `baseBytes` of all `totalBytes`: it reports (baseBytes + written) /
    // totalBytes, at most 1, times the weight, in the phase `downloading`.
    // Nothing when totalBytes is below 1; none at all without a handler. The
    // callback may be called from any thread.
    ByteCallback liveBytesCallback(std::int64_t baseBytes, std::int64_t totalBytes, int fileIndex,
                                   int totalFiles) const;
};

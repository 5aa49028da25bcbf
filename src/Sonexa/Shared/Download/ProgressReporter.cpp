#include "Sonexa/Shared/Download/ProgressReporter.h"

#include <algorithm>

ProgressReporter::ByteCallback ProgressReporter::liveBytesCallback(std::int64_t baseBytes, std::int64_t totalBytes,
                                                                   int fileIndex, int totalFiles) const
{
    if (!handler)
        return {};
    return [handler = handler, weight = downloadPhaseWeight, baseBytes, totalBytes, fileIndex,
            totalFiles](std::int64_t bytesWritten, std::int64_t) {
        const std::int64_t running = baseBytes + bytesWritten;
        if (totalBytes < 1)
            return;
        const double fraction =
            totalFiles < 1 ? 1.0 : std::min(1.0, static_cast<double>(running) / static_cast<double>(totalBytes));
        handler(DownloadProgress{fraction * weight, DownloadPhase::downloading(fileIndex, totalFiles)});
    };
}

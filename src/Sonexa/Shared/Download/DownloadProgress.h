#pragma once

#include "Sonexa/Shared/Download/DownloadPhase.h"

// How far a whole model download has come (0 to 1) and what it is doing.
struct DownloadProgress
{
    double fractionCompleted = 0.0;
    DownloadPhase phase;

    friend bool operator==(const DownloadProgress &, const DownloadProgress &) = default;
};

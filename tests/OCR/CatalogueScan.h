#pragma once

#include "OCR/ModelManager.h"
#include "Support/TestSupport.h"

#include <chrono>
#include <memory>

// Runs the application's events until the catalogue has applied a scan asked
// for now: from then on it answers with what the models folder held at the
// call. Whether it did within the limit (stretched for a busy machine).
inline bool waitForScan(ModelManager &models, std::chrono::milliseconds limit = std::chrono::seconds(10))
{
    const auto scanned = std::make_shared<bool>(false);
    models.rescan([scanned] { *scanned = true; });
    return waitUntil([scanned] { return *scanned; }, timeForLiveProgram(limit));
}

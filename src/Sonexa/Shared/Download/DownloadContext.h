#pragma once

#include "Platform/Core/Clock.h"
#include "Platform/Core/StopSignal.h"
#include "Platform/Services/ModelHubRules.h"

#include <memory>
#include <optional>

class ProgressWatch;

// What a blocking hub operation runs with on its worker thread: the token that
// cancels it (a requested stop ends a transfer within 100 ms and a retry wait
// at once), the clock its retry waits sleep on, and the least progress it must
// make before it gives up as too slow.
struct DownloadContext
{
    const StopSignal *cancel = nullptr;
    Clock *clock = &Clock::system();
    // None: no floor.
    std::optional<ModelHubRules::ProgressFloor> progressFloor = ModelHubRules::ProgressFloor{};
    // The count of one download's bytes over all of its requests; a download
    // makes it from progressFloor when none is given.
    std::shared_ptr<ProgressWatch> progress;

    bool isCancelled() const { return cancel && cancel->isRequested(); }
};

#pragma once

#include "Platform/Clock.h"
#include "Platform/StopSignal.h"

// What a blocking hub operation runs with on its worker thread: the token that
// cancels it (a requested stop ends a transfer within 100 ms and a retry wait
// at once) and the clock its retry waits sleep on.
struct DownloadContext
{
    const StopSignal *cancel = nullptr;
    Clock *clock = &Clock::system();

    bool isCancelled() const { return cancel && cancel->isRequested(); }
};

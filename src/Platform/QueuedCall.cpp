#include "Platform/QueuedCall.h"

#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void *address);
extern "C" void __tsan_release(void *address);

namespace {
// One address for every hand-off: the work never reads the queued call's own
// memory before it has acquired.
char handOff;
} // namespace

void QueuedCall::Detail::releaseToQueue()
{
    __tsan_release(&handOff);
}

void QueuedCall::Detail::acquireFromQueue()
{
    __tsan_acquire(&handOff);
}
#else
void QueuedCall::Detail::releaseToQueue() {}
void QueuedCall::Detail::acquireFromQueue() {}
#endif

#include "Platform/Core/SchedulingPriority.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace SchedulingPriority {
namespace {

id_t currentThreadId()
{
    return id_t(::syscall(SYS_gettid));
}

} // namespace

int currentThreadNice()
{
    errno = 0;
    const int nice = ::getpriority(PRIO_PROCESS, currentThreadId());
    return errno == 0 ? nice : 0;
}

bool lowerCurrentThreadToUtility()
{
    if (currentThreadNice() >= utilityNice)
        return true;
    return ::setpriority(PRIO_PROCESS, currentThreadId(), utilityNice) == 0;
}

} // namespace SchedulingPriority

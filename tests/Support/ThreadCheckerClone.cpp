// Linked into the test programs of a ThreadSanitizer build only (tests/CMakeLists.txt).
//
// Qt starts a child process with clone(CLONE_VM | CLONE_VFORK): the child runs on
// the parent's memory, with the parent's thread-local state, until it executes the
// new program. The thread checker's own clone handling expects a copied address
// space: run in such a child, it rewrites the parent thread's checker state, after
// which the checker stops seeing that thread's locks (every later lock and unlock
// passes unseen) and reports races between accesses that those locks order. A test
// that starts a program with QProcess then fails on reports that are not there.
//
// A program's own definition comes before the checker's in symbol lookup, so this
// one takes Qt's calls: a child that shares the parent's memory goes straight to
// the C library's clone, and every other clone keeps the checker's handling.
#include <dlfcn.h>
#include <sched.h>
#include <sys/types.h>

#include <cstdarg>
#include <cstdlib>

namespace {

using CloneFunction = int (*)(int (*)(void *), void *, int, void *, ...);

CloneFunction checkerClone()
{
    static const auto function = reinterpret_cast<CloneFunction>(dlsym(RTLD_NEXT, "clone"));
    return function;
}

CloneFunction systemClone()
{
    static const auto function = [] {
        void *library = dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
        if (!library)
            std::abort();
        auto found = reinterpret_cast<CloneFunction>(dlsym(library, "clone"));
        dlclose(library); // the C library stays loaded: the program runs on it
        return found;
    }();
    return function;
}

} // namespace

extern "C" int clone(int (*function)(void *), void *stack, int flags, void *argument, ...)
{
    va_list rest;
    va_start(rest, argument);
    pid_t *parentTid = va_arg(rest, pid_t *);
    void *tls = va_arg(rest, void *);
    pid_t *childTid = va_arg(rest, pid_t *);
    va_end(rest);
    const CloneFunction target = (flags & CLONE_VM) ? systemClone() : checkerClone();
    if (!target)
        std::abort();
    return target(function, stack, flags, argument, parentTid, tls, childTid);
}

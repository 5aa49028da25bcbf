#pragma once

#include <cxxabi.h>
#include <exception>
#include <string_view>
#include <utility>

// The log line of runCaught() for `error`. Never throws: when even the words
// cannot be had (memory has run out), a fixed line is said instead.
void sayTaskFailed(std::string_view category, const std::exception_ptr &error) noexcept;

// Runs one piece of work of a loop that outlives it (a queued task, a pass, a
// timer's task, one frame of a stream): whatever the work throws ends that
// work alone, so that the loop goes on to the next. The reason is said on
// standard error as "<category>: a task failed: <reason>"; false then.
//
// A thread's cancellation is no failure of its work: it goes on unwinding the
// thread, as it must.
template<typename Work>
bool runCaught(std::string_view category, Work &&work)
{
    try {
        std::forward<Work>(work)();
        return true;
    } catch (abi::__forced_unwind &) {
        throw;
    } catch (...) {
        sayTaskFailed(category, std::current_exception());
        return false;
    }
}

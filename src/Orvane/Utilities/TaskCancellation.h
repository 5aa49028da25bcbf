#pragma once

#include "Platform/Core/FailureCause.h"

#include <exception>
#include <stop_token>

// Thrown where a cancelled operation stops.
class CancellationError : public std::exception, public CausedFailure
{
public:
    FailureCause failureCause() const noexcept override { return FailureCause::cancelled; }
    const char *what() const noexcept override { return "The operation was cancelled."; }
};

// Cancellation of the engine's blocking calls. The caller that runs an
// operation off the main thread installs its stop token for that thread; the
// operation checks it at its safe points.
namespace TaskCancellation {
// Installs the token for the current thread while the scope lives.
class Scope
{
public:
    explicit Scope(std::stop_token token);
    ~Scope();
    Scope(const Scope &) = delete;
    Scope &operator=(const Scope &) = delete;

private:
    std::stop_token m_previous;
};

// The current thread's token, for handing it on to work this thread waits for.
std::stop_token currentToken();
bool isCancelled();
// Throws CancellationError when the current thread's token asks to stop.
void checkCancellation();
}

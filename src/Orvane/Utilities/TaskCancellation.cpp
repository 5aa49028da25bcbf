#include "Orvane/Utilities/TaskCancellation.h"

namespace {
thread_local std::stop_token threadToken;
}

namespace TaskCancellation {

Scope::Scope(std::stop_token token) : m_previous(threadToken)
{
    threadToken = std::move(token);
}

Scope::~Scope()
{
    threadToken = m_previous;
}

std::stop_token currentToken()
{
    return threadToken;
}

bool isCancelled()
{
    return threadToken.stop_requested();
}

void checkCancellation()
{
    if (isCancelled())
        throw CancellationError();
}

}

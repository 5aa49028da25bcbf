#include "Orvane/Utilities/TaskCancellation.h"

namespace {
thread_local std::stop_token currentToken;
}

namespace TaskCancellation {

Scope::Scope(std::stop_token token) : m_previous(currentToken)
{
    currentToken = std::move(token);
}

Scope::~Scope()
{
    currentToken = m_previous;
}

bool isCancelled()
{
    return currentToken.stop_requested();
}

void checkCancellation()
{
    if (isCancelled())
        throw CancellationError();
}

}

#include "Platform/Core/CaughtTask.h"

#include "Platform/Core/Console.h"
#include "Platform/Core/ExceptionDescription.h"

void sayTaskFailed(std::string_view category, const std::exception_ptr &error) noexcept
{
    try {
        Console::log(category, "a task failed: " + describeException(error));
        return;
    } catch (...) {
    }
    // Building the line takes memory; the fixed one takes none on the way to
    // standard error.
    try {
        Console::log(category, "a task failed, and saying why took more memory than the process could have");
    } catch (...) {
    }
}

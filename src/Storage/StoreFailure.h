#pragma once

#include "Platform/Core/FailureCause.h"

#include <optional>
#include <string>

// Why the store did not do what it was asked: SQLite's message, and the cause
// its result code says.
struct StoreFailure
{
    std::string message;
    // None when the result code names no cause (a statement refused for a
    // reason SQLite gives only as text, a misuse of the library).
    std::optional<FailureCause> cause;
};

// The cause of SQLite's result code (a primary or an extended one). The file
// locked or busy, a read or write error, a full disk, a side file that cannot
// be opened now and a store that is not open are the system's, of the
// moment; memory refused is memory's; a constraint, a damaged file, a file
// that is no store, a value too large or of the wrong kind are the
// content's; an interruption is a stop. Any other (SQLITE_ERROR, a misuse, an
// internal fault) names none.
std::optional<FailureCause> causeOfStoreResult(int resultCode) noexcept;

#include "Storage/StoreFailure.h"

#include <sqlite3.h>

std::optional<FailureCause> causeOfStoreResult(int resultCode) noexcept
{
    switch (resultCode & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_IOERR:
    case SQLITE_FULL:
    case SQLITE_CANTOPEN:
    case SQLITE_PROTOCOL:
    case SQLITE_READONLY:
        return FailureCause::system;
    case SQLITE_NOMEM:
        return FailureCause::memory;
    case SQLITE_CONSTRAINT:
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
    case SQLITE_TOOBIG:
    case SQLITE_MISMATCH:
    case SQLITE_FORMAT:
        return FailureCause::content;
    case SQLITE_INTERRUPT:
        return FailureCause::cancelled;
    default:
        return std::nullopt;
    }
}

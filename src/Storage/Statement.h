#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <mutex>

#include "Storage/StoreFailure.h"

struct sqlite3;
struct sqlite3_stmt;
class Database;

// One prepared statement on the store's connection, finalized when it goes out of
// scope. Texts are bound as copies. Preparing, binding, stepping, resetting and
// finalizing hold the connection lock: each of them sets the connection's
// error state, which other threads' statements share. A writing statement that
// has answered a row (RETURNING) is still running and would make another
// thread's COMMIT fail, so it keeps the lock from that row until it finishes,
// is reset or is finalized.
class Statement
{
public:
    Statement(Database &database, const char *sql);
    Statement(Database &database, const std::string &sql) : Statement(database, sql.c_str()) {}
    // A statement on another connection whose steps take `lock` (tools, benchmarks).
    Statement(sqlite3 *connection, std::recursive_mutex &lock, const std::string &sql);
    ~Statement();
    Statement(const Statement &) = delete;
    Statement &operator=(const Statement &) = delete;

    // False when the statement could not be prepared.
    explicit operator bool() const { return m_statement != nullptr; }
    sqlite3_stmt *handle() const { return m_statement; }
    // SQLite's message for this statement's last failure (its preparation or a
    // step), taken under the connection lock when it failed, so that no other
    // statement's outcome can stand in for it; empty when nothing failed.
    const std::string &errorMessage() const { return m_errorMessage; }
    // That failure with the cause its result code says (causeOfStoreResult);
    // a store that is not open is the system's.
    StoreFailure failure() const { return {m_errorMessage, causeOfStoreResult(m_errorCode)}; }

    // Parameters count from 1, in the order of the question marks.
    Statement &bind(int index, std::string_view text);
    Statement &bind(int index, const char *text) { return bind(index, std::string_view(text)); }
    Statement &bind(int index, const std::string &text) { return bind(index, std::string_view(text)); }
    Statement &bind(int index, int value);
    Statement &bind(int index, std::int64_t value);
    Statement &bind(int index, double value);
    Statement &bindNull(int index);
    Statement &bind(int index, const std::optional<std::string> &text);
    Statement &bind(int index, const std::optional<std::int64_t> &value);
    Statement &bind(int index, const std::optional<int> &value);
    Statement &bind(int index, const std::optional<double> &value);

    int step();              // SQLite's answer (SQLITE_ROW, SQLITE_DONE, an error)
    bool next();             // true while a row is there
    [[nodiscard]] bool run(); // true when the statement finished (SQLITE_DONE)
    int runCountingChanges(); // the rows it changed once finished, else -1
    std::int64_t insert();   // Database::stepAndReturnRowid
    void reset();

    bool isNull(int column) const;
    int columnInt(int column) const;
    std::int64_t columnInt64(int column) const;
    double columnDouble(int column) const;
    std::string columnText(int column) const; // "" for NULL
    std::optional<std::string> optionalText(int column) const;
    std::optional<std::int64_t> optionalInt64(int column) const;
    std::optional<int> optionalInt(int column) const;
    std::optional<double> optionalDouble(int column) const;

private:
    void prepare(sqlite3 *connection, const char *sql);
    // Steps once under the lock and notes the message of a failure.
    int stepHolding(const std::function<int()> &step);

    Database *m_database = nullptr;
    sqlite3 *m_connection = nullptr;
    std::recursive_mutex &m_lock;
    // Owned while a writing statement stands between rows.
    std::unique_lock<std::recursive_mutex> m_runningWrite{m_lock, std::defer_lock};
    sqlite3_stmt *m_statement = nullptr;
    std::string m_errorMessage;
    int m_errorCode = 0; // SQLite's result code of that failure
};

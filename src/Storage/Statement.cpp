#include "Storage/Statement.h"

#include "Storage/Database.h"

#include <sqlite3.h>

Statement::Statement(Database &database, const char *sql) : m_database(&database), m_lock(database.connectionLock())
{
    // The store may be closing on another thread: its connection is read under
    // the lock that the closing takes, so it is either still open here, and
    // then stays open while this statement lives, or gone.
    std::lock_guard hold(m_lock);
    m_connection = database.m_db;
    prepare(m_connection, sql);
}

Statement::Statement(sqlite3 *connection, std::recursive_mutex &lock, const std::string &sql)
    : m_connection(connection), m_lock(lock)
{
    prepare(connection, sql.c_str());
}

void Statement::prepare(sqlite3 *connection, const char *sql)
{
    if (!connection) {
        m_errorMessage = "the store is not open";
        m_errorCode = SQLITE_CANTOPEN;
        return;
    }
    std::lock_guard hold(m_lock);
    if (const int result = sqlite3_prepare_v2(connection, sql, -1, &m_statement, nullptr); result != SQLITE_OK) {
        m_errorMessage = sqlite3_errmsg(connection);
        m_errorCode = result;
        sqlite3_finalize(m_statement);
        m_statement = nullptr;
    }
}

Statement::~Statement()
{
    if (!m_statement)
        return;
    std::lock_guard hold(m_lock);
    sqlite3_finalize(m_statement);
    if (m_runningWrite.owns_lock())
        m_runningWrite.unlock();
}

int Statement::stepHolding(const std::function<int()> &step)
{
    std::lock_guard hold(m_lock);
    const int result = step();
    if (result != SQLITE_ROW && result != SQLITE_DONE && result != SQLITE_OK) {
        m_errorMessage = sqlite3_errmsg(m_connection);
        m_errorCode = result;
    }
    if (result == SQLITE_ROW && !sqlite3_stmt_readonly(m_statement)) {
        if (!m_runningWrite.owns_lock())
            m_runningWrite.lock();
    } else if (m_runningWrite.owns_lock()) {
        m_runningWrite.unlock();
    }
    return result;
}

Statement &Statement::bind(int index, std::string_view text)
{
    std::lock_guard hold(m_lock);
    sqlite3_bind_text(m_statement, index, text.data(), int(text.size()), SQLITE_TRANSIENT);
    return *this;
}

Statement &Statement::bind(int index, int value)
{
    std::lock_guard hold(m_lock);
    sqlite3_bind_int(m_statement, index, value);
    return *this;
}

Statement &Statement::bind(int index, std::int64_t value)
{
    std::lock_guard hold(m_lock);
    sqlite3_bind_int64(m_statement, index, value);
    return *this;
}

Statement &Statement::bind(int index, double value)
{
    std::lock_guard hold(m_lock);
    sqlite3_bind_double(m_statement, index, value);
    return *this;
}

Statement &Statement::bindNull(int index)
{
    std::lock_guard hold(m_lock);
    sqlite3_bind_null(m_statement, index);
    return *this;
}

Statement &Statement::bind(int index, const std::optional<std::string> &text)
{
    return text ? bind(index, *text) : bindNull(index);
}

Statement &Statement::bind(int index, const std::optional<std::int64_t> &value)
{
    return value ? bind(index, *value) : bindNull(index);
}

Statement &Statement::bind(int index, const std::optional<int> &value)
{
    return value ? bind(index, *value) : bindNull(index);
}

Statement &Statement::bind(int index, const std::optional<double> &value)
{
    return value ? bind(index, *value) : bindNull(index);
}

int Statement::step()
{
    if (!m_statement)
        return SQLITE_MISUSE;
    return stepHolding([this] { return sqlite3_step(m_statement); });
}

bool Statement::next()
{
    return step() == SQLITE_ROW;
}

bool Statement::run()
{
    return step() == SQLITE_DONE;
}

int Statement::runCountingChanges()
{
    if (!m_statement)
        return -1;
    // The count is read under the same hold as the step, so that no other
    // statement's changes are counted.
    std::lock_guard hold(m_lock);
    return step() == SQLITE_DONE ? sqlite3_changes(m_connection) : -1;
}

std::int64_t Statement::insert()
{
    if (!m_statement)
        return -1;
    std::int64_t rowid = -1;
    stepHolding([&] {
        if (m_database) {
            rowid = m_database->stepAndReturnRowid(m_statement);
            return rowid < 0 ? sqlite3_errcode(m_connection) : SQLITE_DONE;
        }
        const int result = sqlite3_step(m_statement);
        if (result == SQLITE_DONE)
            rowid = sqlite3_last_insert_rowid(m_connection);
        return result;
    });
    return rowid;
}

void Statement::reset()
{
    if (!m_statement)
        return;
    std::lock_guard hold(m_lock);
    sqlite3_reset(m_statement);
    if (m_runningWrite.owns_lock())
        m_runningWrite.unlock();
}

bool Statement::isNull(int column) const
{
    return sqlite3_column_type(m_statement, column) == SQLITE_NULL;
}

int Statement::columnInt(int column) const
{
    return sqlite3_column_int(m_statement, column);
}

std::int64_t Statement::columnInt64(int column) const
{
    return sqlite3_column_int64(m_statement, column);
}

double Statement::columnDouble(int column) const
{
    return sqlite3_column_double(m_statement, column);
}

std::string Statement::columnText(int column) const
{
    const unsigned char *text = sqlite3_column_text(m_statement, column);
    if (!text)
        return {};
    return std::string(reinterpret_cast<const char *>(text), size_t(sqlite3_column_bytes(m_statement, column)));
}

std::optional<std::string> Statement::optionalText(int column) const
{
    if (isNull(column))
        return std::nullopt;
    return columnText(column);
}

std::optional<std::int64_t> Statement::optionalInt64(int column) const
{
    if (isNull(column))
        return std::nullopt;
    return columnInt64(column);
}

std::optional<int> Statement::optionalInt(int column) const
{
    if (isNull(column))
        return std::nullopt;
    return columnInt(column);
}

std::optional<double> Statement::optionalDouble(int column) const
{
    if (isNull(column))
        return std::nullopt;
    return columnDouble(column);
}

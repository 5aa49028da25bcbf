#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>

struct sqlite3;
struct sqlite3_stmt;
class EncryptionKeyManager;

// The one store object: a single SQLCipher connection to "db.sqlite" in the data
// root, keyed with the installation key, with the whole schema. Every subsystem
// works on this connection; the query operations are grouped by topic in the
// Database*.cpp files. The store never throws: failures yield -1, nothing, false,
// 0 or an empty list.
class Database
{
public:
    static Database &shared();

    // A store on another file with another key (tests, tools).
    Database(std::filesystem::path dbPath, EncryptionKeyManager &keys);
    ~Database();
    Database(const Database &) = delete;
    Database &operator=(const Database &) = delete;

    // The raw connection in serialized mode; absent when it could not be opened
    // or could not be encrypted. Prefer Statement, which takes connectionLock().
    sqlite3 *db = nullptr;

    const std::filesystem::path &dbPath() const { return m_dbPath; }

    // Runs one or more statements; prints "SQL Error: " and SQLite's message on
    // failure unless ignoreError.
    bool execute(const std::string &sql, bool ignoreError = false);

    // Steps an already bound insert and reads its row id as one operation;
    // -1 when the step did not finish. Neither resets nor finalizes.
    std::int64_t stepAndReturnRowid(sqlite3_stmt *statement);

    // Empties all recorded content; contacts stay.
    void deleteAllContent();

    // Held by every statement step and for the whole of a transaction, so that
    // another thread's statements never run inside someone else's BEGIN…COMMIT.
    std::recursive_mutex &connectionLock() { return m_connectionLock; }

    // "BEGIN IMMEDIATE TRANSACTION" … "COMMIT" on the shared connection, holding
    // connectionLock() throughout. Rolls back when left without commit().
    class Transaction
    {
    public:
        explicit Transaction(Database &database);
        ~Transaction();
        Transaction(const Transaction &) = delete;
        Transaction &operator=(const Transaction &) = delete;

        bool began() const { return m_began; }
        bool commit();
        void rollback();

    private:
        Database &m_database;
        std::unique_lock<std::recursive_mutex> m_hold;
        bool m_began = false;
        bool m_open = false;
    };

private:
    void openDatabase(EncryptionKeyManager &keys);
    void createTables();
    void closeConnection();

    std::filesystem::path m_dbPath;
    std::mutex m_insertLock;
    std::recursive_mutex m_connectionLock;
};

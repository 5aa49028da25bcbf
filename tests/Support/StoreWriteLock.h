#pragma once

#include "Platform/Core/Crypto.h"
#include "Platform/Core/FileIO.h"

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <string>

// Another program's connection to a store that holds its write lock
// ("BEGIN IMMEDIATE") from its making until release() or its end, as a tool
// that writes the file for a while does. Readers go on; writers get "database
// is locked". Keyed with the data root's key file beside the store.
class StoreWriteLock
{
public:
    explicit StoreWriteLock(const std::filesystem::path &dbPath)
    {
        const Bytes key = FileIO::readFile(dbPath.parent_path() / ".encryption_key", UINT64_MAX);
        sqlite3_open_v2(dbPath.c_str(), &m_db, SQLITE_OPEN_READWRITE, nullptr);
        const std::string pragma = "PRAGMA key = \"x'" + Crypto::toHex(key) + "'\";";
        m_held = sqlite3_exec(m_db, pragma.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK &&
                 sqlite3_exec(m_db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
    }
    ~StoreWriteLock()
    {
        release();
        sqlite3_close(m_db);
    }
    StoreWriteLock(const StoreWriteLock &) = delete;
    StoreWriteLock &operator=(const StoreWriteLock &) = delete;

    bool isHeld() const { return m_held; }
    void release()
    {
        if (m_held)
            sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
        m_held = false;
    }

private:
    sqlite3 *m_db = nullptr;
    bool m_held = false;
};

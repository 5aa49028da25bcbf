#include "Security/DatabaseKey.h"

#include <sqlite3.h>

std::string DatabaseKey::rawKey(const Crypto::Key &key)
{
    return "x'" + Crypto::toHex(key.data(), key.size()) + "'";
}

bool DatabaseKey::apply(sqlite3 *connection, const Crypto::Key &key)
{
    const std::string statement = "PRAGMA key = \"" + rawKey(key) + "\";";
    return sqlite3_exec(connection, statement.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
}

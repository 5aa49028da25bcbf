#pragma once

#include "Platform/Core/Crypto.h"

#include <string>

struct sqlite3;

// How the store's file is keyed: the installation key handed to SQLCipher as a
// raw key, so the cipher uses it as is rather than deriving one from a passphrase.
namespace DatabaseKey {

// The key as SQLCipher reads a raw key: x'<64 hex digits>'.
std::string rawKey(const Crypto::Key &key);

// Keys an open connection before its first read or write; false when SQLite
// refuses the key statement.
bool apply(sqlite3 *connection, const Crypto::Key &key);

} // namespace DatabaseKey

#pragma once

#include "Storage/Database.h"

#include <sqlite3.h>

// The store's raw connection, for tests that watch which statements it runs.
struct DatabaseTestAccess
{
    static sqlite3 *connection(Database &database) { return database.m_db; }
};

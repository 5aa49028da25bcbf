#include "Platform/Console.h"
#include "Security/DataMigration.h"
#include "Storage/Database.h"

int main(int, char **)
{
    // The plain installation's database is converted before the store opens it.
    DataMigration::shared().migrateDatabaseFirst();
    Database::shared();
    DataMigration::shared().migrateIfNeeded();
    return 0;
}

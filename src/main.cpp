#include "OCR/OCRHelperServer.h"
#include "Platform/Console.h"
#include "Security/DataMigration.h"
#include "Storage/Database.h"

#include <string_view>

int main(int argc, char **argv)
{
    // A text-recognition worker is this executable started with "--ocr-helper".
    for (int i = 1; i < argc; ++i)
        if (std::string_view(argv[i]) == "--ocr-helper")
            OCRHelperServer::run();

    // The plain installation's database is converted before the store opens it.
    DataMigration::shared().migrateDatabaseFirst();
    Database::shared();
    DataMigration::shared().migrateIfNeeded();
    return 0;
}

// What the sweep of crash leftovers asks of the store.
#include "Storage/Database.h"

#include "Storage/Statement.h"
#include "Storage/TimeFormatting.h"

#include <sqlite3.h>

#include <algorithm>

std::optional<std::map<std::string, bool>> Database::getFrameImageStates(const std::vector<std::string> &imagePaths,
                                                                          Date from, Date to)
{
    if (!isOpen())
        return std::nullopt;
    std::map<std::string, bool> states;
    // The capture time bounds the search through its index; the paths are bound
    // in batches well below SQLite's limit of parameters.
    constexpr std::size_t batch = 200;
    for (std::size_t first = 0; first < imagePaths.size(); first += batch) {
        const std::size_t count = std::min(batch, imagePaths.size() - first);
        std::string sql = "SELECT imagePath, chunkId IS NOT NULL FROM frame WHERE createdAt >= ? AND createdAt < ? "
                          "AND imagePath IN (?";
        for (std::size_t i = 1; i < count; ++i)
            sql += ",?";
        sql += ")";
        Statement query(*this, sql);
        if (!query)
            return std::nullopt;
        query.bind(1, TimeFormatting::iso8601(from)).bind(2, TimeFormatting::iso8601(to));
        for (std::size_t i = 0; i < count; ++i)
            query.bind(int(i) + 3, imagePaths[first + i]);
        int result = SQLITE_ROW;
        while ((result = query.step()) == SQLITE_ROW) {
            // A path that two rows share counts as packed only when both are.
            const bool packed = query.columnInt(1) != 0;
            const auto [entry, added] = states.emplace(query.columnText(0), packed);
            if (!added)
                entry->second = entry->second && packed;
        }
        if (result != SQLITE_DONE)
            return std::nullopt;
    }
    return states;
}

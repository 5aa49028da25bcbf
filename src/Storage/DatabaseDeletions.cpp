// The record of deletions under way, which the next start finishes.
#include "Storage/Database.h"

#include "Platform/Core/Console.h"
#include "Storage/Statement.h"

#include <charconv>

#include <sqlite3.h>

namespace {

const char *kindName(Database::NotedDeletion::Kind kind)
{
    switch (kind) {
    case Database::NotedDeletion::Kind::audio:
        return "audio";
    case Database::NotedDeletion::Kind::frame:
        return "frame";
    case Database::NotedDeletion::Kind::chunk:
        return "chunk";
    case Database::NotedDeletion::Kind::everything:
        break;
    }
    return "everything";
}

std::optional<Database::NotedDeletion::Kind> kindNamed(const std::string &name)
{
    using Kind = Database::NotedDeletion::Kind;
    for (const Kind kind : {Kind::audio, Kind::frame, Kind::chunk, Kind::everything})
        if (name == kindName(kind))
            return kind;
    return std::nullopt;
}

} // namespace

bool Database::noteDeletions(NotedDeletion::Kind kind, const std::vector<std::string> &paths)
{
    Statement insert(*this, "INSERT INTO pendingDeletion (kind, path) VALUES (?, ?)");
    if (!insert)
        return false;
    for (const std::string &path : paths) {
        insert.reset();
        insert.bind(1, kindName(kind)).bind(2, path);
        if (!insert.run())
            return false;
    }
    return true;
}

std::optional<std::vector<Database::NotedDeletion>> Database::notedDeletions()
{
    Statement query(*this, "SELECT id, kind, path FROM pendingDeletion ORDER BY id");
    if (!query)
        return std::nullopt;
    std::vector<NotedDeletion> notes;
    int answer = SQLITE_ROW;
    while ((answer = query.step()) == SQLITE_ROW) {
        const std::optional<NotedDeletion::Kind> kind = kindNamed(query.columnText(1));
        if (kind)
            notes.push_back({query.columnInt64(0), *kind, query.columnText(2)});
    }
    if (answer != SQLITE_DONE)
        return std::nullopt;
    return notes;
}

bool Database::forgetDeletions(NotedDeletion::Kind kind, const std::vector<std::string> &paths)
{
    if (paths.empty())
        return true;
    // Each try waits out a busy store for the connection's timeout.
    constexpr int tries = 3;
    std::string reason;
    for (int attempt = 0; attempt < tries; ++attempt) {
        Transaction transaction(*this);
        if (!transaction.began()) {
            reason = transaction.errorMessage();
            continue;
        }
        Statement remove(*this, "DELETE FROM pendingDeletion WHERE kind = ? AND path = ?");
        bool removed = bool(remove);
        for (std::size_t at = 0; removed && at < paths.size(); ++at) {
            remove.reset();
            remove.bind(1, kindName(kind)).bind(2, paths[at]);
            removed = remove.run();
        }
        if (!removed) {
            reason = remove.errorMessage();
            continue;
        }
        if (transaction.commit())
            return true;
        reason = transaction.errorMessage();
    }
    Console::print("Database: Could not forget " + std::to_string(paths.size()) + " finished " + kindName(kind) +
                   " deletions (" + reason + "); the next start finishes them again");
    return false;
}

std::string Database::deletionMomentText(std::chrono::system_clock::time_point moment)
{
    return std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(moment.time_since_epoch()).count());
}

std::optional<std::chrono::system_clock::time_point> Database::deletionMoment(const std::string &path)
{
    std::int64_t nanoseconds = 0;
    const char *end = path.data() + path.size();
    const auto [stop, error] = std::from_chars(path.data(), end, nanoseconds);
    if (path.empty() || error != std::errc() || stop != end)
        return std::nullopt;
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(nanoseconds)));
}

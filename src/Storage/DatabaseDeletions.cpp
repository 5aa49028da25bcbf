// The record of deletions under way, which the next start finishes.
#include "Storage/Database.h"

#include "Storage/Statement.h"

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

void Database::forgetDeletions(NotedDeletion::Kind kind, const std::vector<std::string> &paths)
{
    Transaction transaction(*this);
    if (!transaction.began())
        return;
    Statement remove(*this, "DELETE FROM pendingDeletion WHERE kind = ? AND path = ?");
    if (!remove)
        return;
    for (const std::string &path : paths) {
        remove.reset();
        remove.bind(1, kindName(kind)).bind(2, path);
        if (!remove.run())
            return;
    }
    transaction.commit();
}

std::vector<std::filesystem::path> Database::recordingFiles(const std::string &audioPath)
{
    std::vector<std::filesystem::path> files{audioPath, audioPath + ".enc"};
    constexpr std::string_view micSuffix = "-mic.m4a";
    if (audioPath.ends_with(micSuffix)) {
        const std::string systemTrack = audioPath.substr(0, audioPath.size() - micSuffix.size()) + "-system.m4a";
        files.emplace_back(systemTrack);
        files.emplace_back(systemTrack + ".enc");
    }
    return files;
}

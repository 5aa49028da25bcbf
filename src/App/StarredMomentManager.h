#pragma once

#include <cstdint>
#include <optional>
#include <string>

class Clock;
class Database;

// Starring the current moment: one starred-moment row that points at the latest
// stored frame, with its application and window title.
class StarredMomentManager
{
public:
    // The name posted on the notification centre after every star.
    static constexpr const char *starredListChanged = "com.lumora.starredListChanged";

    // Main thread. The new row's id, or -1 when no row was written; the starred
    // list is told to reload in either case.
    static std::int64_t starCurrentMoment(const std::optional<std::string> &note = std::nullopt);
    static std::int64_t starCurrentMoment(const std::optional<std::string> &note, Database &database, Clock &clock);

    StarredMomentManager() = delete;
};

#pragma once

#include "Security/MediaFileNames.h"

#include <QString>

#include <optional>
#include <string>

// What a deletion's window says once it is done, in the same words for Delete
// All, Delete Range and a single recording. The first sentence says what
// went and, when anything of Lumora's stayed or may have, what stayed:
// Lumora's own files that could not be removed or looked at, folders that
// could not be looked into, each named with why, and a removal that stopped
// early. The next sentences say that the next start tries again, and how many
// files that are not Lumora's were left in place.
struct DeletionResult
{
    // When all went: "Deleted all recorded data".
    QString allDeleted;
    // When something of Lumora's stayed, what still went: "Not all recorded
    // data was deleted: its records went".
    QString notAllDeleted;
};
QString deletionResultText(const DeletionResult &result, const MediaFileNames::Tally &files,
                           const std::optional<std::string> &interruption = std::nullopt);

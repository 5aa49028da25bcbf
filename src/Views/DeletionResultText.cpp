#include "Views/DeletionResultText.h"

#include <QStringList>

QString filesLeftText(const MediaFileNames::Tally &files)
{
    QString text;
    // A file the system refuses to let go.
    if (files.ownLeft == 1)
        text += QStringLiteral(" 1 of Lumora's files could not be removed; the next start tries again.");
    else if (files.ownLeft > 1)
        text += QStringLiteral(" %1 of Lumora's files could not be removed; the next start tries again.")
                    .arg(files.ownLeft);
    // What such a folder holds is unknown, Lumora's files perhaps among it:
    // each is named with why, so that the user can give it back its access.
    const auto unread = qsizetype(files.unreadFolders.size());
    QStringList named;
    for (const std::string &folder : files.unreadFolders)
        named << QString::fromStdString(folder);
    if (unread == 1)
        text += QStringLiteral(" 1 folder in the media folders could not be read (%1); the next start removes what "
                               "it holds of Lumora's files.")
                    .arg(named.front());
    else if (unread > 1)
        text += QStringLiteral(" %1 folders in the media folders could not be read (%2); the next start removes what "
                               "they hold of Lumora's files.")
                    .arg(unread)
                    .arg(named.join(QStringLiteral("; ")));
    // Files that Lumora did not write stay where the user put them; say so,
    // so that a folder that is not empty afterwards is no surprise.
    if (files.othersLeft == 1)
        text += QStringLiteral(" 1 other file in the media folders was left in place.");
    else if (files.othersLeft > 1)
        text += QStringLiteral(" %1 other files in the media folders were left in place.").arg(files.othersLeft);
    return text;
}

#include "Views/DeletionResultText.h"

#include <QStringList>

#include <vector>

namespace {

// The most files or folders named in one sentence; the rest are counted.
constexpr std::size_t mostNamed = 3;

QString named(const std::vector<std::string> &items)
{
    QStringList names;
    for (std::size_t i = 0; i < items.size() && i < mostNamed; ++i)
        names << QString::fromStdString(items[i]);
    QString text = names.join(QStringLiteral("; "));
    if (items.size() > mostNamed)
        text += QStringLiteral("; and %1 more").arg(qsizetype(items.size() - mostNamed));
    return text;
}

} // namespace

QString deletionResultText(const DeletionResult &result, const MediaFileNames::Tally &files,
                           const std::optional<std::string> &interruption)
{
    QStringList stayed;
    if (interruption)
        stayed << QStringLiteral("removing the files stopped early (%1)").arg(QString::fromStdString(*interruption));
    // A file the system refuses to let go.
    if (files.ownLeft == 1)
        stayed << QStringLiteral("1 of Lumora's files could not be removed (%1)").arg(named(files.leftFiles));
    else if (files.ownLeft > 1)
        stayed << QStringLiteral("%1 of Lumora's files could not be removed (%2)")
                      .arg(QString::number(files.ownLeft), named(files.leftFiles));
    // A file whose look failed may still be there.
    const auto unknown = qsizetype(files.unknownFiles.size());
    if (unknown == 1)
        stayed << QStringLiteral("1 of Lumora's files could not be looked at (%1)").arg(named(files.unknownFiles));
    else if (unknown > 1)
        stayed << QStringLiteral("%1 of Lumora's files could not be looked at (%2)")
                      .arg(QString::number(unknown), named(files.unknownFiles));
    // What such a folder holds is unknown, Lumora's files perhaps among it:
    // each is named with why, so that the user can give it back its access.
    const auto unread = qsizetype(files.unreadFolders.size());
    if (unread == 1)
        stayed << QStringLiteral("1 folder in the media folders could not be read, and what it holds stays (%1)")
                      .arg(named(files.unreadFolders));
    else if (unread > 1)
        stayed << QStringLiteral("%1 folders in the media folders could not be read, and what they hold stays (%2)")
                      .arg(QString::number(unread), named(files.unreadFolders));

    QString text;
    if (stayed.isEmpty())
        text = result.allDeleted + QLatin1Char('.');
    else
        text = result.notAllDeleted + QStringLiteral(", but ") + stayed.join(QStringLiteral(", and ")) +
               QStringLiteral(". The next start removes what stayed of Lumora's files.");
    // Files that Lumora did not write stay where the user put them; say so,
    // so that a folder that is not empty afterwards is no surprise.
    if (files.othersLeft == 1)
        text += QStringLiteral(" 1 other file in the media folders was left in place.");
    else if (files.othersLeft > 1)
        text += QStringLiteral(" %1 other files in the media folders were left in place.").arg(files.othersLeft);
    return text;
}

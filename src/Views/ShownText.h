#pragma once

#include <QString>

class QLabel;

// Texts that come from outside the program (the configuration service's messages
// and versions), fitted to the popover's small space so that they can never push
// its buttons off the screen. A shortened text ends in "…" and its label carries
// the whole text in its tooltip.
namespace ShownText {

// A message: at most 6 lines and 300 characters.
constexpr int messageLines = 6;
constexpr int messageCharacters = 300;
// A version: one line of at most 16 characters (real ones are like "1.2.3").
constexpr int versionCharacters = 16;

// The first `maxCharacters` characters of the first `maxLines` lines, with "…"
// when anything was left out.
QString capped(const QString &text, int maxCharacters, int maxLines);

// Shows `prefix` and the capped `text` in the label (as plain text), with the
// whole text in the tooltip when it was shortened.
void setCapped(QLabel *label, const QString &text, int maxCharacters, int maxLines = 1,
               const QString &prefix = QString(), const QString &suffix = QString());

} // namespace ShownText

#include "Views/ShownText.h"

#include <QLabel>

namespace ShownText {

QString capped(const QString &text, int maxCharacters, int maxLines)
{
    QString result = text;
    bool shortened = false;
    qsizetype lineEnd = -1;
    for (int line = 0; line < maxLines; ++line) {
        lineEnd = result.indexOf(QLatin1Char('\n'), lineEnd + 1);
        if (lineEnd < 0)
            break;
    }
    if (lineEnd >= 0) {
        result.truncate(lineEnd);
        shortened = true;
    }
    if (result.size() > maxCharacters) {
        qsizetype cut = maxCharacters;
        // Never split a surrogate pair.
        if (cut > 0 && result.at(cut - 1).isHighSurrogate())
            --cut;
        result.truncate(cut);
        shortened = true;
    }
    if (shortened)
        result += QChar(0x2026);
    return result;
}

void setCapped(QLabel *label, const QString &text, int maxCharacters, int maxLines, const QString &prefix,
               const QString &suffix)
{
    const QString shown = capped(text, maxCharacters, maxLines);
    label->setTextFormat(Qt::PlainText);
    label->setText(prefix + shown + suffix);
    // A tooltip would read markup: the text is escaped and keeps its line breaks.
    label->setToolTip(shown == text ? QString()
                                    : QStringLiteral("<p style=\"white-space:pre-wrap\">") + text.toHtmlEscaped() +
                                          QStringLiteral("</p>"));
}

} // namespace ShownText

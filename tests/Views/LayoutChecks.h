#pragma once

#include "Views/SymbolImage.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QIcon>
#include <QImage>
#include <QLabel>
#include <QPixmap>
#include <QScrollArea>
#include <QStyle>
#include <QStyleOptionComboBox>

#include <string>
#include <vector>

// Checks of a window as the user sees it: no text cut off, every symbol drawn.
namespace LayoutChecks {

// Whether `widget` is shown inside `window`.
inline bool shownIn(const QWidget *widget, const QWidget *window)
{
    return widget->isVisibleTo(window) && widget->width() > 0 && widget->height() > 0;
}

// The part of `widget`, in its own coordinates, that the widgets above it
// leave visible. Scroll areas clip their content to the viewport.
inline QRect visiblePart(const QWidget *widget, const QWidget *window)
{
    QRect visible = widget->rect();
    for (const QWidget *parent = widget->parentWidget(); parent; parent = parent->parentWidget()) {
        visible = visible.intersected(parent->rect().translated(-widget->mapTo(parent, QPoint(0, 0))));
        if (parent == window)
            break;
    }
    return visible;
}

// Texts and controls of `window` that do not show whole: a single-line label
// narrower than its text, a button or menu narrower than its label, and any of
// them cut by the edge of a pane or window. Widgets scrolled out of view in a
// scroll area are not counted.
inline std::vector<std::string> cutOff(const QWidget *window)
{
    std::vector<std::string> found;
    const auto name = [](const QWidget *widget, const QString &text) {
        return (widget->objectName().isEmpty() ? QString::fromLatin1(widget->metaObject()->className())
                                               : widget->objectName())
                   .toStdString() +
               " \"" + text.toStdString() + "\"";
    };
    const auto insideScrolledContent = [window](const QWidget *widget) {
        for (const QWidget *parent = widget->parentWidget(); parent && parent != window; parent = parent->parentWidget())
            if (qobject_cast<const QScrollArea *>(parent))
                return true;
        return false;
    };
    for (const QWidget *widget : window->findChildren<QWidget *>()) {
        if (!shownIn(widget, window))
            continue;
        QString text;
        int needed = 0;
        if (const auto *label = qobject_cast<const QLabel *>(widget)) {
            if (label->text().isEmpty() || label->wordWrap())
                continue;
            text = label->text();
            const QRect contents = label->contentsRect();
            const QStringList lines = text.split(QLatin1Char('\n'));
            for (const QString &line : lines)
                needed = std::max(needed, label->fontMetrics().horizontalAdvance(line) + 2 * label->margin());
            const int height = label->fontMetrics().height() + (int(lines.size()) - 1) * label->fontMetrics().lineSpacing();
            if (needed > contents.width() || height > contents.height())
                found.push_back(name(widget, text) + " elided: needs " + std::to_string(needed) + ", has " +
                                std::to_string(contents.width()));
        } else if (const auto *button = qobject_cast<const QAbstractButton *>(widget)) {
            text = button->text();
            if (button->sizeHint().width() > button->width())
                found.push_back(name(widget, text) + " narrower than its label: needs " +
                                std::to_string(button->sizeHint().width()) + ", has " + std::to_string(button->width()));
        } else if (const auto *combo = qobject_cast<const QComboBox *>(widget)) {
            text = combo->currentText();
            for (int i = 0; i < combo->count(); ++i)
                needed = std::max(needed, combo->fontMetrics().horizontalAdvance(combo->itemText(i)));
            QStyleOptionComboBox option;
            option.initFrom(combo);
            option.editable = combo->isEditable();
            const QRect field = combo->style()->subControlRect(QStyle::CC_ComboBox, &option,
                                                                QStyle::SC_ComboBoxEditField, combo);
            if (needed > field.width())
                found.push_back(name(widget, text) + " menu text cut: needs " + std::to_string(needed) + ", has " +
                                std::to_string(field.width()));
        } else {
            continue;
        }
        if (insideScrolledContent(widget))
            continue;
        if (visiblePart(widget, window) != widget->rect())
            found.push_back(name(widget, text) + " cut by the edge of its pane or window");
    }
    return found;
}

// Whether a pixmap shows something: a few of its pixels are clearly not
// transparent (a secondary colour is itself half transparent).
inline bool drawsSomething(const QPixmap &pixmap)
{
    if (pixmap.isNull())
        return false;
    const QImage image = pixmap.toImage().convertToFormat(QImage::Format_ARGB32);
    int seen = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (qAlpha(image.pixel(x, y)) > 40)
                ++seen;
    return seen >= 4;
}

// The symbol labels (named after their symbol) and icon buttons of `window`
// that show nothing.
inline std::vector<std::string> blankSymbols(const QWidget *window, const std::vector<std::string> &iconButtons)
{
    std::vector<std::string> blank;
    for (const std::string_view symbol : SymbolImage::symbolNames()) {
        for (const QLabel *label : window->findChildren<QLabel *>(QString::fromLatin1(symbol.data(), int(symbol.size())))) {
            if (!drawsSomething(label->pixmap()))
                blank.push_back("label " + std::string(symbol));
        }
    }
    for (const std::string &name : iconButtons) {
        const auto *button = window->findChild<QAbstractButton *>(QString::fromStdString(name));
        if (!button)
            blank.push_back("no button " + name);
        else if (button->icon().isNull() || !drawsSomething(button->icon().pixmap(button->iconSize())))
            blank.push_back("button " + name);
    }
    return blank;
}

// The way the checks run: as on a bare window manager, with no desktop icon
// theme of its own.
inline void useNoDesktopIconTheme()
{
    QIcon::setThemeName(QString());
}

} // namespace LayoutChecks

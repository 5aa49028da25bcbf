#pragma once

#include "Views/SymbolImage.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QIcon>
#include <QImage>
#include <QLabel>
#include <QPixmap>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionComboBox>
#include <QStyleOptionViewItem>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextFrame>
#include <QTextLayout>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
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

// The labels of `window` that show text (not a symbol or picture alone).
inline std::vector<const QLabel *> textLabels(const QWidget *window)
{
    std::vector<const QLabel *> labels;
    for (const QLabel *label : window->findChildren<QLabel *>())
        if (shownIn(label, window) && !label->text().isEmpty() && !visiblePart(label, window).isEmpty())
            labels.push_back(label);
    return labels;
}

inline std::string describe(const QLabel *label)
{
    return (label->objectName().isEmpty() ? std::string("QLabel") : label->objectName().toStdString()) + " \"" +
           label->text().left(40).toStdString() + "\"";
}

// Word-wrapped labels given less height than their text needs at their width:
// their first and last lines are cut in half, or lines go missing.
inline std::vector<std::string> wrappedTextCut(const QWidget *window)
{
    std::vector<std::string> found;
    for (const QLabel *label : textLabels(window)) {
        if (!label->wordWrap())
            continue;
        const int needed = label->heightForWidth(label->width());
        if (needed > label->height())
            found.push_back(describe(label) + " cut: needs " + std::to_string(needed) + " px high at " +
                            std::to_string(label->width()) + " px wide, has " + std::to_string(label->height()));
    }
    return found;
}

// Rows of the item views of `window` drawn in less room than their delegate
// asks for at the view's width: their last lines are cut off or drawn under the
// next row, or their text runs past the view's edge. Rows scrolled out of view
// are not counted.
inline std::vector<std::string> rowsCut(const QWidget *window)
{
    std::vector<std::string> found;
    for (const QAbstractItemView *view : window->findChildren<QAbstractItemView *>()) {
        if (!shownIn(view, window) || !view->model())
            continue;
        const QAbstractItemModel &model = *view->model();
        const QRect viewport = view->viewport()->rect();
        const std::string name = view->objectName().isEmpty() ? std::string(view->metaObject()->className())
                                                              : view->objectName().toStdString();
        std::vector<std::pair<int, QRect>> shown;
        for (int row = 0; row < model.rowCount(); ++row) {
            const QModelIndex index = model.index(row, 0);
            const QRect drawn = view->visualRect(index);
            if (!drawn.intersects(viewport))
                continue;
            QStyleOptionViewItem option;
            option.initFrom(view->viewport());
            option.widget = view;
            option.font = view->font();
            option.rect = drawn;
            const QSize needed = view->itemDelegateForIndex(index)->sizeHint(option, index);
            if (needed.height() > drawn.height() || drawn.left() + needed.width() > viewport.right() + 1)
                found.push_back(name + " row " + std::to_string(row) + " cut: needs " + std::to_string(needed.width()) +
                                "x" + std::to_string(needed.height()) + ", has " + std::to_string(drawn.width()) + "x" +
                                std::to_string(drawn.height()) + " in a viewport " + std::to_string(viewport.width()) +
                                " wide");
            for (const auto &[other, rect] : shown)
                if (rect.intersects(drawn))
                    found.push_back(name + " rows " + std::to_string(other) + " and " + std::to_string(row) +
                                    " drawn over each other");
            shown.emplace_back(row, drawn);
        }
    }
    return found;
}

// Pairs of visible labels whose shown parts cover each other.
inline std::vector<std::string> overlappingTexts(const QWidget *window)
{
    std::vector<std::string> found;
    const std::vector<const QLabel *> labels = textLabels(window);
    std::vector<QRect> shown;
    for (const QLabel *label : labels)
        shown.push_back(visiblePart(label, window).translated(label->mapTo(window, QPoint(0, 0))));
    for (std::size_t a = 0; a < labels.size(); ++a)
        for (std::size_t b = a + 1; b < labels.size(); ++b)
            if (shown[a].intersects(shown[b]) && !labels[a]->isAncestorOf(labels[b]) &&
                !labels[b]->isAncestorOf(labels[a]))
                found.push_back(describe(labels[a]) + " and " + describe(labels[b]) + " overlap");
    return found;
}

// The colour a label asks for its text when it asks for one other than the
// application's text colour.
inline std::optional<QColor> askedColour(const QLabel *label)
{
    const QColor asked = label->palette().color(QPalette::WindowText);
    if (asked == QApplication::palette().color(QPalette::WindowText) || !label->isEnabled() ||
        Qt::mightBeRichText(label->text()))
        return std::nullopt;
    return asked;
}

// The ink of the text drawn in `area` of `image` and the background it is
// drawn on: the area's most common colour is the background, the pixel
// furthest from it the ink. Anti-aliased edges blend toward the background;
// the core of a stroke is the text's own colour.
struct Ink
{
    QColor ink;
    QColor background;
};

inline std::optional<Ink> inkIn(const QImage &image, const QRect &area)
{
    const QRect inside = area.intersected(image.rect());
    std::map<QRgb, int> counts;
    for (int y = inside.top(); y <= inside.bottom(); ++y)
        for (int x = inside.left(); x <= inside.right(); ++x)
            ++counts[image.pixel(x, y) | 0xff000000u];
    if (counts.empty())
        return std::nullopt;
    const QRgb background =
        std::max_element(counts.begin(), counts.end(), [](auto a, auto b) { return a.second < b.second; })->first;
    const auto distance = [](QRgb a, QRgb b) {
        return std::abs(qRed(a) - qRed(b)) + std::abs(qGreen(a) - qGreen(b)) + std::abs(qBlue(a) - qBlue(b));
    };
    QRgb ink = background;
    for (const auto &[colour, count] : counts)
        if (distance(colour, background) > distance(ink, background))
            ink = colour;
    if (ink == background)
        return std::nullopt;
    return Ink{QColor(ink), QColor(background)};
}

// Labels of the rendered window whose text is painted in another colour than
// the one they ask for (beyond what anti-aliasing explains), or not at all. A
// half-transparent colour is expected blended with the background.
inline std::vector<std::string> miscolouredTexts(const QWidget *window, const QImage &rendered)
{
    constexpr int tolerance = 40; // per channel
    std::vector<std::string> found;
    for (const QLabel *label : textLabels(window)) {
        const std::optional<QColor> asked = askedColour(label);
        if (!asked)
            continue;
        // A label scrolled almost out of view shows too little of its text to judge.
        const QRect visible = visiblePart(label, window);
        if (visible.height() < label->fontMetrics().height())
            continue;
        const QRect area = visible.translated(label->mapTo(window, QPoint(0, 0)));
        const std::optional<Ink> ink = inkIn(rendered, area);
        if (!ink) {
            found.push_back(describe(label) + " shows no text");
            continue;
        }
        const double alpha = asked->alphaF();
        const auto expected = [&](int askedChannel, int backgroundChannel) {
            return int(askedChannel * alpha + backgroundChannel * (1 - alpha) + 0.5);
        };
        const QColor wanted(expected(asked->red(), ink->background.red()),
                            expected(asked->green(), ink->background.green()),
                            expected(asked->blue(), ink->background.blue()));
        const QColor &painted = ink->ink;
        if (std::abs(painted.red() - wanted.red()) > tolerance ||
            std::abs(painted.green() - wanted.green()) > tolerance ||
            std::abs(painted.blue() - wanted.blue()) > tolerance)
            found.push_back(describe(label) + " painted in (" + std::to_string(painted.red()) + "," +
                            std::to_string(painted.green()) + "," + std::to_string(painted.blue()) + "), asks for (" +
                            std::to_string(wanted.red()) + "," + std::to_string(wanted.green()) + "," +
                            std::to_string(wanted.blue()) + ")");
    }
    return found;
}

// Scroll areas of `window` that show a horizontal scroll bar.
inline std::vector<std::string> horizontalScrollBars(const QWidget *window)
{
    std::vector<std::string> found;
    for (const QScrollArea *area : window->findChildren<QScrollArea *>())
        if (shownIn(area, window) && area->horizontalScrollBar()->isVisibleTo(window))
            found.push_back((area->objectName().isEmpty() ? std::string("QScrollArea") : area->objectName().toStdString()) +
                            " scrolls sideways");
    return found;
}

// The rich text of `label` laid out as the label lays it out at its present
// width: its font, no document margin, its alignment and wrapping.
inline std::unique_ptr<QTextDocument> laidOutText(const QLabel *label)
{
    auto document = std::make_unique<QTextDocument>();
    document->setDefaultFont(label->font());
    document->setHtml(label->text());
    QTextOption option = document->defaultTextOption();
    option.setAlignment(label->alignment());
    option.setWrapMode(label->wordWrap() ? QTextOption::WordWrap : QTextOption::ManualWrap);
    document->setDefaultTextOption(option);
    QTextFrameFormat frame = document->rootFrame()->frameFormat();
    frame.setMargin(0);
    document->rootFrame()->setFrameFormat(frame);
    document->setTextWidth(label->contentsRect().width() - 2 * label->margin());
    return document;
}

// Where the link `text` of a rich-text label is drawn, in the label's own
// coordinates (its first line where it wraps); none when the label has no such link.
inline std::optional<QRect> linkRect(const QLabel *label, const QString &text)
{
    if (label->textFormat() != Qt::RichText)
        return std::nullopt;
    const std::unique_ptr<QTextDocument> document = laidOutText(label);
    QRect contents = label->contentsRect().adjusted(label->margin(), label->margin(), -label->margin(), -label->margin());
    const int height = int(document->size().height());
    if (label->alignment() & Qt::AlignVCenter)
        contents.translate(0, std::max((contents.height() - height) / 2, 0));
    for (QTextBlock block = document->begin(); block.isValid(); block = block.next()) {
        for (auto fragment = block.begin(); !fragment.atEnd(); ++fragment) {
            // Spaces inside a link may be non-breaking ones.
            if (!fragment.fragment().charFormat().isAnchor() ||
                fragment.fragment().text().replace(QChar::Nbsp, QLatin1Char(' ')) != text)
                continue;
            const int start = fragment.fragment().position() - block.position();
            const QTextLayout *layout = block.layout();
            const QTextLine line = layout->lineForTextPosition(start);
            const int end = std::min(start + int(text.size()), line.textStart() + line.textLength());
            const qreal left = line.cursorToX(start);
            const qreal right = line.cursorToX(end);
            const QPointF origin = layout->position() + contents.topLeft();
            return QRectF(origin.x() + left, origin.y() + line.y(), right - left, line.height()).toRect();
        }
    }
    return std::nullopt;
}

// Paragraphs that do not flow as one around their links. In a label that
// holds a link: a line that holds nothing but the link, or nothing but
// punctuation (the full stop after the link on a line of its own). And a text
// or link set beside a paragraph that wraps onto several lines, where it
// should have flowed on at the end of the paragraph's last line.
inline std::vector<std::string> paragraphsBrokenAroundLinks(const QWidget *window)
{
    std::vector<std::string> found;
    for (const QLabel *label : textLabels(window)) {
        if (!label->wordWrap())
            continue;
        if (label->textFormat() == Qt::RichText) {
            const std::unique_ptr<QTextDocument> document = laidOutText(label);
            for (QTextBlock block = document->begin(); block.isValid(); block = block.next()) {
                std::vector<std::pair<int, int>> links;
                for (auto fragment = block.begin(); !fragment.atEnd(); ++fragment)
                    if (fragment.fragment().charFormat().isAnchor())
                        links.emplace_back(fragment.fragment().position() - block.position(),
                                           fragment.fragment().position() - block.position() +
                                               fragment.fragment().length());
                const QString text = block.text();
                const QTextLayout *layout = block.layout();
                for (int i = 0; i < layout->lineCount() && layout->lineCount() > 1; ++i) {
                    const QTextLine line = layout->lineAt(i);
                    bool onlyLink = true, onlyPunctuation = true, anything = false;
                    for (int at = line.textStart(); at < line.textStart() + line.textLength(); ++at) {
                        if (text.at(at).isSpace())
                            continue;
                        anything = true;
                        const bool inLink = std::any_of(links.begin(), links.end(),
                                                        [at](auto link) { return at >= link.first && at < link.second; });
                        onlyLink = onlyLink && inLink;
                        onlyPunctuation = onlyPunctuation && text.at(at).isPunct();
                    }
                    const QString shown = text.mid(line.textStart(), line.textLength()).trimmed();
                    if (anything && !links.empty() && onlyLink)
                        found.push_back(describe(label) + ": the link \"" + shown.toStdString() +
                                        "\" stands on a line of its own");
                    else if (anything && onlyPunctuation)
                        found.push_back(describe(label) + ": \"" + shown.toStdString() + "\" stands on a line of its own");
                }
            }
        }
        // A paragraph of two lines or more with texts or links beside it.
        if (label->height() < 2 * label->fontMetrics().lineSpacing())
            continue;
        const QRect paragraph = label->geometry();
        for (const QWidget *sibling : label->parentWidget()->findChildren<QWidget *>(Qt::FindDirectChildrenOnly)) {
            if (sibling == label || !shownIn(sibling, window))
                continue;
            const auto *text = qobject_cast<const QLabel *>(sibling);
            const auto *button = qobject_cast<const QAbstractButton *>(sibling);
            if (!(text && !text->text().isEmpty()) && !button)
                continue;
            const QRect beside = sibling->geometry();
            if (beside.left() >= paragraph.right() && beside.top() <= paragraph.bottom() &&
                beside.bottom() >= paragraph.top())
                found.push_back((button ? "[" + button->text().toStdString() + "]" : describe(text)) +
                                " stands beside the wrapped paragraph " + describe(label));
        }
    }
    return found;
}

// Lays `window` out at `size`, shows it and paints it as the screen would.
// With LUMORA_LAYOUT_SHOTS naming a folder, the picture is kept there as
// `<name>-<width>x<height>.png`.
inline QImage render(QWidget *window, QSize size, const QString &name)
{
    window->resize(size);
    window->show();
    for (int round = 0; round < 3; ++round) {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        QCoreApplication::processEvents();
    }
    const QImage image = window->grab().toImage().convertToFormat(QImage::Format_RGB32);
    const QString folder = qEnvironmentVariable("LUMORA_LAYOUT_SHOTS");
    if (!folder.isEmpty())
        image.save(QDir(folder).filePath(QStringLiteral("%1-%2x%3.png").arg(name).arg(size.width()).arg(size.height())));
    return image;
}

// Everything wrong with the texts of `window` as it is rendered now: texts
// cut or elided, list rows cut, texts on top of each other, texts not in their
// colour.
inline std::vector<std::string> textProblems(QWidget *window, const QString &name)
{
    const QImage rendered = render(window, window->size(), name);
    std::vector<std::string> found = cutOff(window);
    for (auto more : {wrappedTextCut(window), rowsCut(window), overlappingTexts(window),
                      miscolouredTexts(window, rendered)})
        found.insert(found.end(), more.begin(), more.end());
    const std::string at = name.toStdString() + " at " + std::to_string(window->width()) + "x" +
                           std::to_string(window->height()) + ": ";
    for (std::string &problem : found)
        problem.insert(0, at);
    return found;
}

// The same at each of `sizes` (its default and its minimum size).
inline std::vector<std::string> textProblemsAtSizes(QWidget *window, const std::vector<QSize> &sizes,
                                                    const QString &name)
{
    std::vector<std::string> found;
    for (const QSize &size : sizes) {
        render(window, size, name);
        for (std::string &problem : textProblems(window, name))
            found.push_back(std::move(problem));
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

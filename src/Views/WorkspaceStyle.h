#pragma once

#include <QColor>
#include <QString>

class QHBoxLayout;
class QLabel;
class QPainter;
class QPalette;
class QRect;
class QPushButton;
class QScrollArea;
class QStackedLayout;
class QToolButton;
class QVBoxLayout;
class QWidget;

// Pieces shared by the workspace window's panels.
namespace WorkspaceStyle {

// A centred symbol above a line of small secondary text, for a list with nothing to show.
QWidget *emptyState(const char *symbol, const QString &text, QWidget *parent, int symbolSize = 32,
                    const QColor &symbolColor = QColor());

// A flat button with a symbol before its (optional) text, in small type.
QToolButton *symbolButton(const char *symbol, const QString &text, const QColor &color, QWidget *parent);

// Fills the widget's background with a palette role of the window's theme.
void setBackground(QWidget *widget, int paletteRole);

// A panel's column on the theme's button background, its children edge to edge.
QVBoxLayout *panelColumn(QWidget *panel);

// A panel's header row, added to its column: the title in headline type, then
// the stretch before any button the caller adds. The caller puts the divider
// under it once the row is complete.
QHBoxLayout *panelHeader(const QString &title, QVBoxLayout *column, QWidget *panel);

// A panel's body: the list's scroll area as the first page, with no
// horizontal bar; the caller adds the page shown when the list is empty, on
// `host`, and puts `host` into the column.
struct ListPages {
    QWidget *host;
    QStackedLayout *pages;
    QScrollArea *scroll;
};
ListPages listPages(QWidget *panel);

// A small rounded badge named `objectName`: `text` on `color` at `opacity`.
QLabel *badge(const QString &objectName, const QString &text, const QColor &textColor, const QColor &color,
              double opacity, int radius, QWidget *parent);

// The tinted, rounded background of a selected list row.
void paintSelectedRow(QPainter *painter, const QRect &row, const QPalette &palette, int radius);

} // namespace WorkspaceStyle

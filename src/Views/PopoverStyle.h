#pragma once

#include <QColor>
#include <QFont>
#include <QString>

class QFrame;
class QLabel;
class QVBoxLayout;
class QWidget;

// The popover's look: named colours, text styles, symbol images and dividers.
namespace PopoverStyle {

QColor red();
QColor green();
QColor gray();
QColor orange();
QColor blue();
QColor purple();
QColor yellow();
QColor secondary();

enum class TextStyle { body, headline, caption, caption2 };
QFont font(TextStyle style, bool bold = false);

// A plain-text label (shown texts may come from outside the program).
QLabel *label(const QString &text, TextStyle style, QWidget *parent, const QColor &color = QColor());
// A wrapping caption in the secondary colour, as under a setting.
QLabel *caption(const QString &text, QWidget *parent);
// Paints the widget's text in `color` on whatever background it is placed.
void setTextColor(QWidget *widget, const QColor &color);

// A symbol image ("star.fill", "gearshape", ...) from the icon theme in one colour
// (SymbolImage); an empty label of the same size for a name the table lacks.
QLabel *symbol(const char *name, const QColor &color, QWidget *parent, int pixelSize = 14);

// A filled circle of 8 x 8.
QLabel *dot(const QColor &color, QWidget *parent);
void setDotColor(QLabel *dot, const QColor &color);

QFrame *divider(QWidget *parent);
// A top-aligned column without margins, as a settings page stacks its parts.
QVBoxLayout *column(QWidget *widget, int spacing);

// A rounded, tinted box behind a note or banner.
void setTintedBackground(QWidget *box, const QColor &color, double opacity, int radius);

} // namespace PopoverStyle

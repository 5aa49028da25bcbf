#pragma once

#include <QColor>
#include <QFont>
#include <QString>
#include <QWidget>

class QLabel;

// The search window's look: the named text styles, the semantic colours and the
// rounded boxes that rows, badges and tiles are drawn on.
namespace SearchStyle {

enum class TextStyle { largeTitle, title2, title3, headline, subheadline, body, caption, caption2 };
QFont font(TextStyle style, QFont::Weight weight = QFont::Normal);

QColor primary();
QColor secondary();
QColor accent();
QColor controlBackground();
QColor windowBackground();
// `color` at `opacity` (0 to 1).
QColor tinted(const QColor &color, double opacity);

// A plain-text label: shown texts may come from outside the program.
QLabel *label(const QString &text, TextStyle style, QWidget *parent, const QColor &color = QColor(),
              QFont::Weight weight = QFont::Normal);

} // namespace SearchStyle

// A widget drawn on a rounded rectangle of one colour (none while the colour is
// invalid or transparent).
class RoundedBox : public QWidget
{
public:
    explicit RoundedBox(QWidget *parent = nullptr, int radius = 8);

    void setFill(const QColor &fill);
    QColor fill() const { return m_fill; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QColor m_fill;
    int m_radius;
};

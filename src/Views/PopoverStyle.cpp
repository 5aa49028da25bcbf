#include "Views/PopoverStyle.h"

#include "Views/SymbolImage.h"

#include <QApplication>
#include <QFrame>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

namespace PopoverStyle {

QColor red() { return QColor(255, 59, 48); }
QColor green() { return QColor(52, 199, 89); }
QColor gray() { return QColor(142, 142, 147); }
QColor orange() { return QColor(255, 149, 0); }
QColor blue() { return QColor(0, 122, 255); }
QColor purple() { return QColor(175, 82, 222); }
QColor yellow() { return QColor(255, 204, 0); }
QColor secondary() { return QColor(110, 110, 115); }

QFont font(TextStyle style, bool bold)
{
    QFont result = QApplication::font();
    const double base = result.pointSizeF() > 0 ? result.pointSizeF() : 10;
    switch (style) {
    case TextStyle::body:
        break;
    case TextStyle::headline:
        result.setBold(true);
        break;
    case TextStyle::caption:
        result.setPointSizeF(base * 0.85);
        break;
    case TextStyle::caption2:
        result.setPointSizeF(base * 0.77);
        break;
    }
    if (bold)
        result.setBold(true);
    return result;
}

QLabel *label(const QString &text, TextStyle style, QWidget *parent, const QColor &color)
{
    auto *result = new QLabel(text, parent);
    result->setTextFormat(Qt::PlainText);
    result->setFont(font(style));
    if (color.isValid())
        setTextColor(result, color);
    return result;
}

void setTextColor(QWidget *widget, const QColor &color)
{
    // A widget paints its text in the foreground role that goes with the
    // background it sits on (a panel on the button or base colour paints with
    // ButtonText or Text), so every one of them takes the colour.
    QPalette palette = widget->palette();
    for (const QPalette::ColorRole role : {QPalette::WindowText, QPalette::ButtonText, QPalette::Text})
        palette.setColor(role, color);
    widget->setPalette(palette);
}

namespace {

QPixmap dotPixmap(const QColor &color)
{
    QPixmap pixmap(8, 8);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(color);
    painter.drawEllipse(QRectF(0, 0, 8, 8));
    return pixmap;
}

} // namespace

QLabel *symbol(const char *name, const QColor &color, QWidget *parent, int pixelSize)
{
    auto *result = new QLabel(parent);
    result->setPixmap(SymbolImage::pixmap(name, color, pixelSize, parent ? parent->devicePixelRatioF() : qApp->devicePixelRatio()));
    result->setFixedSize(pixelSize, pixelSize);
    result->setObjectName(QString::fromLatin1(name));
    return result;
}

QLabel *dot(const QColor &color, QWidget *parent)
{
    auto *result = new QLabel(parent);
    result->setFixedSize(8, 8);
    setDotColor(result, color);
    return result;
}

void setDotColor(QLabel *dot, const QColor &color)
{
    dot->setPixmap(dotPixmap(color));
    dot->setProperty("dotColor", color);
}

QLabel *caption(const QString &text, QWidget *parent)
{
    QLabel *caption = label(text, TextStyle::caption, parent, secondary());
    caption->setWordWrap(true);
    return caption;
}

QVBoxLayout *column(QWidget *widget, int spacing)
{
    auto *layout = new QVBoxLayout(widget);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    layout->setAlignment(Qt::AlignTop);
    return layout;
}

QFrame *divider(QWidget *parent)
{
    auto *line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Plain);
    QPalette palette = line->palette();
    palette.setColor(QPalette::WindowText, QColor(0, 0, 0, 40));
    line->setPalette(palette);
    return line;
}

void setTintedBackground(QWidget *box, const QColor &color, double opacity, int radius)
{
    QColor tint = color;
    tint.setAlphaF(static_cast<float>(opacity));
    box->setAttribute(Qt::WA_StyledBackground, true);
    box->setStyleSheet(QStringLiteral("#%1 { background-color: rgba(%2, %3, %4, %5); border-radius: %6px; }")
                           .arg(box->objectName())
                           .arg(tint.red())
                           .arg(tint.green())
                           .arg(tint.blue())
                           .arg(tint.alpha())
                           .arg(radius));
}

} // namespace PopoverStyle

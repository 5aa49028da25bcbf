#include "Views/WorkspaceStyle.h"

#include "Views/PopoverStyle.h"
#include "Views/SymbolImage.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPalette>
#include <QScrollArea>
#include <QStackedLayout>
#include <QToolButton>
#include <QVBoxLayout>

namespace WorkspaceStyle {

QWidget *emptyState(const char *symbol, const QString &text, QWidget *parent, int symbolSize, const QColor &symbolColor)
{
    auto *box = new QWidget(parent);
    box->setObjectName(QStringLiteral("emptyState"));
    auto *layout = new QVBoxLayout(box);
    layout->setSpacing(8);
    layout->addStretch(1);
    QLabel *icon = PopoverStyle::symbol(symbol, symbolColor.isValid() ? symbolColor : PopoverStyle::secondary(), box,
                                        symbolSize);
    layout->addWidget(icon, 0, Qt::AlignHCenter);
    QLabel *caption = PopoverStyle::label(text, PopoverStyle::TextStyle::caption, box, PopoverStyle::secondary());
    caption->setAlignment(Qt::AlignCenter);
    caption->setWordWrap(true);
    caption->setObjectName(QStringLiteral("emptyStateText"));
    layout->addWidget(caption);
    layout->addStretch(1);
    return box;
}

QToolButton *symbolButton(const char *symbol, const QString &text, const QColor &color, QWidget *parent)
{
    auto *button = new QToolButton(parent);
    button->setAutoRaise(true);
    button->setIcon(SymbolImage::tintedIcon(symbol, color.isValid() ? color : PopoverStyle::secondary()));
    button->setIconSize(QSize(12, 12));
    button->setFont(PopoverStyle::font(PopoverStyle::TextStyle::caption));
    button->setObjectName(QString::fromLatin1(symbol));
    if (!text.isEmpty()) {
        button->setText(text);
        button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    }
    return button;
}

void setBackground(QWidget *widget, int paletteRole)
{
    widget->setAutoFillBackground(true);
    widget->setBackgroundRole(QPalette::ColorRole(paletteRole));
}

QVBoxLayout *panelColumn(QWidget *panel)
{
    setBackground(panel, QPalette::Button);
    auto *column = new QVBoxLayout(panel);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    return column;
}

ListPages listPages(QWidget *panel)
{
    auto *host = new QWidget(panel);
    auto *pages = new QStackedLayout(host);
    auto *scroll = new QScrollArea(host);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    pages->addWidget(scroll);
    return {host, pages, scroll};
}

QHBoxLayout *panelHeader(const QString &title, QVBoxLayout *column, QWidget *panel)
{
    auto *header = new QHBoxLayout;
    header->setContentsMargins(12, 12, 12, 12);
    header->addWidget(PopoverStyle::label(title, PopoverStyle::TextStyle::headline, panel));
    header->addStretch(1);
    column->addLayout(header);
    return header;
}

QLabel *badge(const QString &objectName, const QString &text, const QColor &textColor, const QColor &color,
              double opacity, int radius, QWidget *parent)
{
    QLabel *label = PopoverStyle::label(text, PopoverStyle::TextStyle::caption2, parent, textColor);
    label->setObjectName(objectName);
    label->setContentsMargins(4, 1, 4, 1);
    PopoverStyle::setTintedBackground(label, color, opacity, radius);
    return label;
}

void paintSelectedRow(QPainter *painter, const QRect &row, const QPalette &palette, int radius)
{
    QColor accent = palette.color(QPalette::Highlight);
    accent.setAlphaF(0.2);
    painter->setPen(Qt::NoPen);
    painter->setBrush(accent);
    painter->drawRoundedRect(row, radius, radius);
}

} // namespace WorkspaceStyle

#include "Views/SettingsTabButton.h"

#include "Views/PopoverStyle.h"
#include "Views/SymbolImage.h"

SettingsTabButton::SettingsTabButton(SettingsTab tab, QWidget *parent) : QToolButton(parent), m_tab(tab)
{
    setText(settingsTabTitle(tab));
    setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    setIconSize(QSize(24, 24));
    setFixedSize(80, 60);
    setFont(PopoverStyle::font(PopoverStyle::TextStyle::caption));
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
    setSelected(false);
}

void SettingsTabButton::setSelected(bool selected)
{
    m_selected = selected;
    const QColor accent = palette().color(QPalette::Highlight);
    const QColor color = selected ? accent : PopoverStyle::secondary();
    setIcon(SymbolImage::tintedIcon(settingsTabSymbol(m_tab), color));
    QString background = QStringLiteral("transparent");
    if (selected)
        background = QStringLiteral("rgba(%1, %2, %3, 51)").arg(accent.red()).arg(accent.green()).arg(accent.blue());
    setStyleSheet(QStringLiteral("QToolButton { border: none; border-radius: 6px; background-color: %1; color: %2; }")
                      .arg(background, color.name()));
}

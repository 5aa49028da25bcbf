#pragma once

#include <QColor>
#include <QIcon>
#include <QPixmap>
#include <QString>

#include <string_view>
#include <vector>

// The symbol images the windows name ("magnifyingglass", "star.fill", ...) as
// icons of the freedesktop icon theme. One table maps every symbol name to an
// icon name; the icons are loaded with QIcon::fromTheme, with Adwaita (installed
// with the program's dependencies) as the fallback theme, so a desktop whose own
// theme lacks an icon, or a bare window manager with no theme at all, still
// shows every symbol.
namespace SymbolImage {

// The theme that answers for icons the desktop's own theme does not have.
inline constexpr const char *fallbackTheme = "Adwaita";

// The icon name that stands for `symbol`; empty for a name outside the table.
QString themeName(std::string_view symbol);

// Every symbol name of the table, in table order.
std::vector<std::string_view> symbolNames();

// The symbol as the icon theme draws it; a null icon for a name outside the
// table or one that no installed theme has.
QIcon icon(std::string_view symbol);

// The symbol in one colour (its shape, filled with `color` at full strength,
// even where the theme draws it faded), `size` logical pixels square for a
// screen of `devicePixelRatio`. A null pixmap when `icon` is null.
QPixmap pixmap(std::string_view symbol, const QColor &color, int size, qreal devicePixelRatio = 1.0);

// The same as an icon for buttons and actions, rendered at the sizes they ask for.
QIcon tintedIcon(std::string_view symbol, const QColor &color);

} // namespace SymbolImage

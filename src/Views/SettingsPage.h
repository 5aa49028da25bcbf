#pragma once

class QVBoxLayout;
class QWidget;

namespace SettingsPage {

// Fills `owner` with a frameless area that scrolls vertically only and returns
// the top-aligned column of the page inside it, with `margin` on every side.
// The page's widgets take the column's parent widget as their parent.
QVBoxLayout *scrollingColumn(QWidget *owner, int margin);

} // namespace SettingsPage

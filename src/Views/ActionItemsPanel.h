#pragma once

#include <QWidget>

class QScrollArea;
class QStackedLayout;
class SuperUserViewModel;

// The selected meeting's action items: the owner's (titled with the owner
// contact's name, or "You", in blue) above the others' ("Others", in orange),
// or an empty state until an analysis has items.
class ActionItemsPanel : public QWidget
{
public:
    explicit ActionItemsPanel(SuperUserViewModel &model, QWidget *parent = nullptr);

private:
    void rebuild();

    SuperUserViewModel &m_model;
    QStackedLayout *m_pages = nullptr;
    QScrollArea *m_scroll = nullptr;
};

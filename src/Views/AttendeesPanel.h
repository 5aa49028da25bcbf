#pragma once

#include <QWidget>

class QLabel;
class QMenu;
class QPlainTextEdit;
class QPushButton;
class QScrollArea;
class QStackedLayout;
class SuperUserViewModel;

// The contacts linked to the selected meeting, each with a button that unlinks
// it; the "Link Attendee..." menu of the contacts not yet linked (shown while
// any contact exists); and the box that links a pasted list of names.
class AttendeesPanel : public QWidget
{
public:
    explicit AttendeesPanel(SuperUserViewModel &model, QWidget *parent = nullptr);

    // The link menu's contacts as they are now (its entries are made when it opens).
    void fillLinkMenu();

private:
    void rebuildList();
    void showLinkControls();
    void showPasteState();

    SuperUserViewModel &m_model;
    QStackedLayout *m_pages = nullptr;
    QScrollArea *m_scroll = nullptr;
    QWidget *m_linkDivider = nullptr;
    QWidget *m_linkRow = nullptr;
    QPushButton *m_linkButton = nullptr;
    QMenu *m_linkMenu = nullptr;
    QPlainTextEdit *m_pasteBox = nullptr;
    QPushButton *m_addButton = nullptr;
    QLabel *m_pasteResult = nullptr;
};

#pragma once

#include <QWidget>

class LabeledField;
class QPushButton;
class QScrollArea;
class QToolButton;
class SuperUserViewModel;

// The selected contact's editable details: name, title and organization on one
// line each, interests and notes over several; "Save" stores them, and for a
// contact other than the owner "Set as Owner (You)" and the trash button.
class ContactDetailsPanel : public QWidget
{
public:
    explicit ContactDetailsPanel(SuperUserViewModel &model, QWidget *parent = nullptr);

private:
    void showSelection();
    void showEdits();

    SuperUserViewModel &m_model;
    QToolButton *m_trash = nullptr;
    QScrollArea *m_scroll = nullptr;
    LabeledField *m_name = nullptr;
    LabeledField *m_title = nullptr;
    LabeledField *m_organization = nullptr;
    LabeledField *m_interests = nullptr;
    LabeledField *m_notes = nullptr;
    QPushButton *m_setOwner = nullptr;
};

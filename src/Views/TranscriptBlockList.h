#pragma once

#include <QListView>

#include <memory>

class QMenu;
class SuperUserViewModel;

// The selected meeting's transcript as blocks, one per transcript row in start
// order: the speaker (the attributed contact, else the owner's name for "You",
// else the stored label) in its colour, the start time, a menu button that
// attributes the row to a contact, and the text under them. Only the blocks on
// screen are painted; the list follows the workspace model's transcript rows,
// attributions and contacts. Selected blocks copy their text with the copy key.
class TranscriptBlockList : public QListView
{
    Q_OBJECT

public:
    // What each block offers beyond its text (Qt::DisplayRole).
    enum Role {
        speakerRole = Qt::UserRole + 1, // the name shown above the text
        speakerColorRole,               // QColor of that name
        timeRole,                       // "4:07", "1:02:09"
        isAttributedRole,               // bool
        idRole,                         // the transcript row's id
    };

    explicit TranscriptBlockList(SuperUserViewModel &model, QWidget *parent = nullptr);

    // The attribution menu of the block in `row`: "Remove Attribution" and a
    // divider when the row is attributed, then every contact (the owner with
    // " (You)"); choosing an entry changes the model.
    std::unique_ptr<QMenu> attributionMenu(int row);

    // Where the block in `row` draws its menu button, in viewport coordinates.
    QRect menuButtonRect(int row) const;

protected:
    void mouseReleaseEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;

private:
    SuperUserViewModel &m_model;
};

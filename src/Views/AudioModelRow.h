#pragma once

#include "OCR/WhisperModel.h"

#include <QString>
#include <QWidget>

#include <functional>

class QLabel;
class QProgressBar;
class QToolButton;

// One speech model of the Audio page: its selection mark, name with its badges,
// download size, what stands in the way of using it (a failed download, a
// folder of another format) and, at the end, the download button, the progress of its
// download or the button that deletes it. A click anywhere on the row selects
// the model, only once it is downloaded.
class AudioModelRow : public QWidget
{
public:
    struct State
    {
        bool isSelected = false;
        bool isDownloaded = false;
        bool isDownloading = false;
        double downloadProgress = 0; // 0 to 1, while downloading
        // A folder is there but holds no model this build loads.
        bool isOtherFormat = false;
        // Why the latest download failed; empty otherwise.
        QString downloadError;
    };

    explicit AudioModelRow(WhisperModel model, QWidget *parent = nullptr);

    const WhisperModel &model() const { return m_model; }
    const State &state() const { return m_state; }
    void setState(const State &state);

    std::function<void()> onSelect;
    std::function<void()> onDownload;
    std::function<void()> onDelete;

    QLabel *selectionMark() const { return m_mark; }
    QLabel *nameLabel() const { return m_name; }
    QLabel *recommendedBadge() const { return m_recommended; }
    QLabel *noteLabel() const { return m_note; }
    QLabel *sizeLabel() const { return m_size; }
    QLabel *problemLabel() const { return m_problem; }
    QProgressBar *progressBar() const { return m_progress; }
    QToolButton *deleteButton() const { return m_delete; }
    QToolButton *downloadButton() const { return m_download; }

protected:
    void mouseReleaseEvent(QMouseEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    WhisperModel m_model;
    State m_state;
    QLabel *m_mark = nullptr;
    QLabel *m_name = nullptr;
    QLabel *m_recommended = nullptr;
    QLabel *m_note = nullptr;
    QLabel *m_size = nullptr;
    QLabel *m_problem = nullptr;
    QProgressBar *m_progress = nullptr;
    QToolButton *m_delete = nullptr;
    QToolButton *m_download = nullptr;
};

#pragma once

#include "OCR/WhisperModel.h"

#include <QString>
#include <QWidget>

#include <cstdint>
#include <functional>

class QLabel;
class QProgressBar;
class QPushButton;
class QToolButton;

// One speech model of the Audio page: its selection mark, name with its badges,
// download size, what stands in the way of using it (a failed download, a
// folder that does not load, and why) and, at the end, the download button, the progress of its
// download or the button that deletes it. Where the hub serves no form of the
// model that loads here, or a folder there does not load, the row shows the
// way that works: the converter's set-up and the command that writes the
// model into its folder, with the script's full path (selectable, with a Copy
// button), the published files it takes and the folder it writes into. Only an installed model can look chosen. A running download shows its bytes and a Cancel
// button. A click anywhere on the row selects the model, only once it is
// downloaded.
class AudioModelRow : public QWidget
{
public:
    struct State
    {
        bool isSelected = false;
        bool isDownloaded = false;
        bool isDownloading = false;
        double downloadProgress = 0; // 0 to 1, while downloading
        // Bytes of the running download; the total is 0 until the hub has told it.
        std::int64_t downloadedBytes = 0;
        std::int64_t totalBytes = 0;
        // The hub serves the model in the form that loads here.
        bool canDownload = false;
        // A folder is there but holds no model this build loads.
        bool isOtherFormat = false;
        // Why the latest download failed, or why the folder there does not load; empty otherwise.
        QString downloadError;
        // The converter's command that writes the model into its folder
        // (ModelManager::converterCommand); the script with the checkpoint and
        // the vocabulary alone when empty.
        QString converterCommand;
    };

    explicit AudioModelRow(WhisperModel model, QWidget *parent = nullptr);

    const WhisperModel &model() const { return m_model; }
    const State &state() const { return m_state; }
    void setState(const State &state);
    // The folder the converter writes the model into, as shown.
    void setModelsFolder(const QString &folder);

    // The converter script of the checkout this program was built from, as a
    // shell word: what a text names the converter by.
    static QString converterScript();
    // The converter's set-up, then `command` (the script with the checkpoint
    // and the vocabulary when empty), one a line: what the row shows and copies.
    static QString converterCommands(const WhisperModel &model, const QString &command = {});
    // The published files the command takes, and where they come from.
    static QString converterInputs(const WhisperModel &model);

    std::function<void()> onSelect;
    std::function<void()> onDownload;
    std::function<void()> onCancel;
    std::function<void()> onDelete;

    QLabel *selectionMark() const { return m_mark; }
    QLabel *nameLabel() const { return m_name; }
    QLabel *recommendedBadge() const { return m_recommended; }
    QLabel *noteLabel() const { return m_note; }
    QLabel *sizeLabel() const { return m_size; }
    QLabel *problemLabel() const { return m_problem; }
    // The converter's lines: the command, its Copy button and the folder.
    QWidget *converterLines() const { return m_converter; }
    QLabel *commandLabel() const { return m_command; }
    QLabel *inputsLabel() const { return m_inputs; }
    QPushButton *copyButton() const { return m_copy; }
    QLabel *folderLabel() const { return m_folder; }
    QProgressBar *progressBar() const { return m_progress; }
    // "12.3 MB of 145 MB" while downloading; "Starting..." before the size is known.
    QLabel *progressText() const { return m_progressText; }
    QPushButton *cancelButton() const { return m_cancel; }
    QToolButton *deleteButton() const { return m_delete; }
    QToolButton *downloadButton() const { return m_download; }

protected:
    void mouseReleaseEvent(QMouseEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    QWidget *makeConverterLines();
    // Selected and installed: the mark and the tint.
    bool looksChosen() const;

    WhisperModel m_model;
    State m_state;
    QLabel *m_mark = nullptr;
    QLabel *m_name = nullptr;
    QLabel *m_recommended = nullptr;
    QLabel *m_note = nullptr;
    QLabel *m_size = nullptr;
    QLabel *m_problem = nullptr;
    QWidget *m_converter = nullptr;
    QLabel *m_command = nullptr;
    QLabel *m_inputs = nullptr;
    QPushButton *m_copy = nullptr;
    QLabel *m_folder = nullptr;
    QProgressBar *m_progress = nullptr;
    QLabel *m_progressText = nullptr;
    QPushButton *m_cancel = nullptr;
    QToolButton *m_delete = nullptr;
    QToolButton *m_download = nullptr;
    QString m_modelsFolder;
};

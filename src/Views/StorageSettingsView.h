#pragma once

#include "Storage/RecordingPurger.h"
#include "Storage/StorageMaintenance.h"
#include "Views/SettingsServices.h"

#include <QMessageBox>
#include <QPointer>
#include <QWidget>

#include <optional>
#include <vector>

class QComboBox;
class QDateTimeEdit;
class QLabel;
class QPushButton;

// The Storage page: how much disk space the recorded data takes, the retention
// choice (only stored), and the deletion of the screen recordings of a time
// range or of all recorded data, each behind a confirmation. The measurement
// and the deletions run off the main thread (StorageMaintenance) and show their
// results when they end; the page is made anew, with a fresh range and no
// result line, each time its tab is chosen.
class StorageSettingsView : public QWidget
{
public:
    struct Option
    {
        const char *title;
        const char *value;
    };
    static const std::vector<Option> &retentionOptions();

    explicit StorageSettingsView(const SettingsServices &services, QWidget *parent = nullptr);

    QLabel *diskUsageLabel() const { return m_diskUsage; }
    QComboBox *retentionPicker() const { return m_retention; }
    QDateTimeEdit *rangeStartField() const { return m_rangeStart; }
    QDateTimeEdit *rangeEndField() const { return m_rangeEnd; }
    QPushButton *deleteRangeButton() const { return m_deleteRange; }
    // The progress or result line of the range deletion; hidden while there is none.
    QLabel *rangeResultLabel() const { return m_rangeResult; }
    QPushButton *deleteAllButton() const { return m_deleteAll; }
    // The result line of Delete All; hidden until it ends.
    QLabel *deleteAllResultLabel() const { return m_deleteAllResult; }
    // The confirmation alerts while they are up.
    QMessageBox *rangeDeleteAlert() const { return shown(m_rangeAlert); }
    QMessageBox *deleteAllAlert() const { return shown(m_deleteAllAlert); }
    // Up when a full deletion could not delete anything, with the store's reason.
    QMessageBox *deleteAllFailureAlert() const { return shown(m_deleteAllFailureAlert); }

    // Each returns at once; the work ends later on the main thread.
    void calculateDiskUsage();
    void deleteScreenRecordingsInRange();
    void deleteAllData();

protected:
    void showEvent(QShowEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    static QMessageBox *shown(const QPointer<QMessageBox> &alert) { return alert && alert->isVisible() ? alert : nullptr; }
    QWidget *makeRetentionBlock(QWidget *parent);
    QWidget *makeRangeBlock(QWidget *parent);
    QDateTimeEdit *makeDateField(const QDateTime &value, QWidget *parent);
    QPushButton *makeDeleteAllButton(QWidget *parent);
    QMessageBox *confirm(const QString &title, const QString &message, void (StorageSettingsView::*action)());
    QMessageBox *tell(const QString &title, const QString &message);
    void refreshLatestMoment();
    void updateDeleteRangeButton();
    void setRangeResult(const QString &text);
    void showDeleteAllResult(const StorageMaintenance::AllDataDeletion &deleted);

    const SettingsServices &m_services;
    QLabel *m_diskUsage = nullptr;
    QComboBox *m_retention = nullptr;
    QDateTimeEdit *m_rangeStart = nullptr;
    QDateTimeEdit *m_rangeEnd = nullptr;
    QPushButton *m_deleteRange = nullptr;
    QLabel *m_rangeResult = nullptr;
    QPushButton *m_deleteAll = nullptr;
    QLabel *m_deleteAllResult = nullptr;
    QPointer<QMessageBox> m_rangeAlert;
    QPointer<QMessageBox> m_deleteAllAlert;
    QPointer<QMessageBox> m_deleteAllFailureAlert;
};

#include "Views/StorageSettingsView.h"

#include "App/AppState.h"
#include "App/NotificationCenter.h"
#include "Capture/MeetingAudioCaptureManager.h"
#include "OCR/TranscriptionQueue.h"
#include "Platform/Core/ByteCountFormatter.h"
#include "Platform/Core/UserDefaults.h"
#include "Storage/StorageMaintenance.h"
#include "Views/DeletionResultText.h"
#include "Views/PopoverStyle.h"
#include "Views/SettingsPage.h"
#include "Views/SymbolImage.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QDateTimeEdit>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QShowEvent>
#include <QVBoxLayout>

#include <chrono>

namespace {

using PopoverStyle::TextStyle;
using PopoverStyle::column;

constexpr const char *retentionKey = "retentionPeriod";

QLabel *secondaryText(const QString &text, TextStyle style, QWidget *parent)
{
    QLabel *label = PopoverStyle::label(text, style, parent, PopoverStyle::secondary());
    label->setWordWrap(true);
    return label;
}

void addDivider(QVBoxLayout *layout, QWidget *parent)
{
    layout->addSpacing(4);
    layout->addWidget(PopoverStyle::divider(parent));
    layout->addSpacing(4);
}

RecordingPurger::Date dateOf(const QDateTime &moment)
{
    return RecordingPurger::Date(std::chrono::milliseconds(moment.toMSecsSinceEpoch()));
}

} // namespace

const std::vector<StorageSettingsView::Option> &StorageSettingsView::retentionOptions()
{
    static const std::vector<Option> options{
        {"Forever", "forever"}, {"1 Year", "1year"}, {"6 Months", "6months"}, {"3 Months", "3months"},
        {"1 Month", "1month"},
    };
    return options;
}

StorageSettingsView::StorageSettingsView(const SettingsServices &services, QWidget *parent)
    : QWidget(parent), m_services(services)
{
    // Laid out to fit the window with this desktop's text sizes (a little
    // tighter than the other pages); it scrolls only where larger text would
    // not fit, so the deletion at the bottom always stays reachable.
    QVBoxLayout *layout = SettingsPage::scrollingColumn(this, 32);
    layout->setContentsMargins(32, 16, 32, 16);
    layout->setAlignment(Qt::Alignment());
    layout->setSpacing(20);
    QWidget *page = layout->parentWidget();

    auto *usage = new QWidget(page);
    auto *usageRow = new QHBoxLayout(usage);
    usageRow->setContentsMargins(0, 0, 0, 0);
    usageRow->addWidget(PopoverStyle::label(QStringLiteral("Current Disk Space Used:"), TextStyle::headline, usage));
    m_diskUsage = PopoverStyle::label(QStringLiteral("Calculating..."), TextStyle::headline, usage,
                                      PopoverStyle::secondary());
    usageRow->addWidget(m_diskUsage);
    usageRow->addStretch(1);
    layout->addWidget(usage);
    layout->addWidget(secondaryText(QStringLiteral("There are many factors that impact disk space usage including "
                                                   "resolution, frame rate, and hours recorded."),
                                    TextStyle::body, page));
    addDivider(layout, page);
    layout->addWidget(makeRetentionBlock(page));
    layout->addWidget(secondaryText(QStringLiteral("Reducing the retention period will save disk space but limit how "
                                                   "far back you can search."),
                                    TextStyle::caption, page));
    addDivider(layout, page);
    layout->addWidget(makeRangeBlock(page));
    layout->addStretch(1);
    layout->addWidget(PopoverStyle::divider(page));
    layout->addWidget(makeDeleteAllButton(page), 0, Qt::AlignLeft);
    m_deleteAllResult = secondaryText(QString(), TextStyle::caption, page);
    m_deleteAllResult->hide();
    layout->addWidget(m_deleteAllResult);
}

QWidget *StorageSettingsView::makeRetentionBlock(QWidget *parent)
{
    auto *block = new QWidget(parent);
    QVBoxLayout *layout = column(block, 8);
    layout->addWidget(PopoverStyle::label(QStringLiteral("Retention Period:"), TextStyle::headline, block));
    layout->addWidget(secondaryText(QStringLiteral("How long do you want to keep recordings around?"), TextStyle::body,
                                    block));
    m_retention = new QComboBox(block);
    const std::string stored = m_services.defaults->string(retentionKey).value_or("forever");
    m_retention->setCurrentIndex(-1);
    for (const Option &option : retentionOptions()) {
        m_retention->addItem(QString::fromUtf8(option.title), QString::fromUtf8(option.value));
        if (stored == option.value)
            m_retention->setCurrentIndex(m_retention->count() - 1);
    }
    // A stored value that no choice names shows none chosen.
    if (m_retention->itemData(m_retention->currentIndex()).toString().toStdString() != stored)
        m_retention->setCurrentIndex(-1);
    connect(m_retention, &QComboBox::activated, this, [this](int index) {
        m_services.defaults->set(retentionKey, m_retention->itemData(index).toString().toStdString());
    });
    layout->addWidget(m_retention);
    return block;
}

QWidget *StorageSettingsView::makeRangeBlock(QWidget *parent)
{
    auto *block = new QWidget(parent);
    QVBoxLayout *layout = column(block, 8);
    layout->addWidget(
        PopoverStyle::label(QStringLiteral("Delete Screen Recordings in Time Range"), TextStyle::headline, block));
    layout->addWidget(secondaryText(
        QStringLiteral("Removes all screenshots and video in the selected window. Video is stored in ~10-minute "
                       "chunks, so deletion may extend slightly beyond the exact times."),
        TextStyle::caption, block));

    const QDateTime now = QDateTime::currentDateTime();
    auto *fields = new QWidget(block);
    auto *row = new QHBoxLayout(fields);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    row->addWidget(PopoverStyle::label(QStringLiteral("From"), TextStyle::body, fields));
    m_rangeStart = makeDateField(now.addSecs(-3600), fields);
    row->addWidget(m_rangeStart);
    row->addWidget(PopoverStyle::label(QStringLiteral("to"), TextStyle::body, fields));
    m_rangeEnd = makeDateField(now, fields);
    row->addWidget(m_rangeEnd);
    m_deleteRange = new QPushButton(QStringLiteral("Delete Range..."), fields);
    connect(m_deleteRange, &QPushButton::clicked, this, [this] {
        m_rangeAlert = confirm(QStringLiteral("Delete Screen Recordings?"),
                               QStringLiteral("This permanently deletes all screenshots and screen video between the "
                                              "selected times (rounded to whole video chunks). Audio recordings are "
                                              "not affected. This cannot be undone."),
                               &StorageSettingsView::deleteScreenRecordingsInRange);
    });
    row->addWidget(m_deleteRange);
    row->addStretch(1);
    layout->addWidget(fields);

    m_rangeResult = secondaryText(QString(), TextStyle::caption, block);
    m_rangeResult->hide();
    layout->addWidget(m_rangeResult);
    updateDeleteRangeButton();
    return block;
}

QDateTimeEdit *StorageSettingsView::makeDateField(const QDateTime &value, QWidget *parent)
{
    auto *field = new QDateTimeEdit(parent);
    field->setDisplayFormat(QStringLiteral("yyyy-MM-dd HH:mm"));
    field->setCalendarPopup(true);
    field->setMaximumDateTime(value);
    field->setDateTime(value);
    // The latest moment a field accepts is the present, renewed before each use.
    field->installEventFilter(this);
    connect(field, &QDateTimeEdit::dateTimeChanged, this, [this] { updateDeleteRangeButton(); });
    return field;
}

QPushButton *StorageSettingsView::makeDeleteAllButton(QWidget *parent)
{
    m_deleteAll = new QPushButton(QStringLiteral("Delete All Data..."), parent);
    m_deleteAll->setFlat(true);
    m_deleteAll->setIcon(SymbolImage::tintedIcon("trash", PopoverStyle::red()));
    QPalette palette = m_deleteAll->palette();
    palette.setColor(QPalette::ButtonText, PopoverStyle::red());
    m_deleteAll->setPalette(palette);
    m_deleteAll->setCursor(Qt::PointingHandCursor);
    connect(m_deleteAll, &QPushButton::clicked, this, [this] {
        m_deleteAllAlert = confirm(QStringLiteral("Delete All Data?"),
                                   QStringLiteral("This will permanently delete all screenshots, audio recordings, and "
                                                  "transcriptions. This cannot be undone."),
                                   &StorageSettingsView::deleteAllData);
    });
    return m_deleteAll;
}

QMessageBox *StorageSettingsView::confirm(const QString &title, const QString &message,
                                          void (StorageSettingsView::*action)())
{
    auto *alert = new QMessageBox(QMessageBox::Warning, title, title, QMessageBox::NoButton, this);
    alert->setTextFormat(Qt::PlainText);
    alert->setInformativeText(message);
    QPushButton *cancel = alert->addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
    QPushButton *remove = alert->addButton(QStringLiteral("Delete"), QMessageBox::DestructiveRole);
    alert->setDefaultButton(cancel);
    alert->setEscapeButton(cancel);
    alert->setAttribute(Qt::WA_DeleteOnClose);
    // Either button closes the alert; "Delete" starts the deletion as it does.
    connect(alert, &QMessageBox::buttonClicked, this, [this, remove, action](QAbstractButton *button) {
        if (button == remove)
            (this->*action)();
    });
    alert->open();
    return alert;
}

void StorageSettingsView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    if (event->spontaneous())
        return;
    refreshLatestMoment();
    calculateDiskUsage();
}

bool StorageSettingsView::eventFilter(QObject *watched, QEvent *event)
{
    switch (event->type()) {
    case QEvent::FocusIn:
    case QEvent::MouseButtonPress:
    case QEvent::KeyPress:
    case QEvent::Wheel:
        refreshLatestMoment();
        break;
    default:
        break;
    }
    return QWidget::eventFilter(watched, event);
}

void StorageSettingsView::refreshLatestMoment()
{
    const QDateTime now = QDateTime::currentDateTime();
    for (QDateTimeEdit *field : {m_rangeStart, m_rangeEnd}) {
        // Only ever later: the value in the field never needs clamping.
        if (field->maximumDateTime() < now) {
            const QSignalBlocker quiet(field);
            field->setMaximumDateTime(now);
        }
    }
}

void StorageSettingsView::updateDeleteRangeButton()
{
    m_deleteRange->setEnabled(m_rangeStart->dateTime() < m_rangeEnd->dateTime());
}

void StorageSettingsView::setRangeResult(const QString &text)
{
    m_rangeResult->setText(text);
    m_rangeResult->show();
}

void StorageSettingsView::calculateDiskUsage()
{
    if (!m_services.storage)
        return;
    m_services.storage->calculateDiskUsage(this, [this](const FileTree::Total &usage) {
        const QString figure = QString::fromStdString(ByteCountFormatter::fileString(
            usage.bytes, ByteCountFormatter::allUnits, ByteCountFormatter::ZeroStyle::words));
        // What the folders that could not be read hold is not in the figure.
        m_diskUsage->setText(usage.isPartial()
                                 ? QStringLiteral("at least %1; some folders could not be read").arg(figure)
                                 : figure);
    });
}

void StorageSettingsView::deleteScreenRecordingsInRange()
{
    // The range as it is now; later edits of the fields do not change this run.
    const RecordingPurger::Date from = dateOf(m_rangeStart->dateTime());
    const RecordingPurger::Date to = dateOf(m_rangeEnd->dateTime());
    setRangeResult(QStringLiteral("Deleting..."));
    if (!m_services.storage)
        return;
    // The open windows follow the deletion also when this page is gone by its end.
    QPointer<StorageSettingsView> page(this);
    m_services.storage->deleteScreenRecordings(
        from, to, QCoreApplication::instance(), [page](RecordingPurger::Removed removed) {
            if (!removed.failure)
                NotificationCenter::shared().post(recordedDataDeleted);
            if (!page)
                return;
            if (removed.failure) {
                page->setRangeResult(
                    QStringLiteral("Nothing was deleted: %1.").arg(QString::fromStdString(*removed.failure)));
            } else {
                const QString what =
                    QStringLiteral("%1 frames and %2 video chunks").arg(removed.frames).arg(removed.chunks);
                page->setRangeResult(deletionResultText(
                    {QStringLiteral("Deleted ") + what,
                     QStringLiteral("Not all of %1 was deleted: their records went").arg(what)},
                    removed.files));
            }
            page->calculateDiskUsage();
        });
}

void StorageSettingsView::deleteAllData()
{
    // Nothing may record into what is about to go: screen capture stops (and
    // stays off at the next launch), and so does a running audio recording. A
    // stopped recording is sealed in the background; the deletion waits for that
    // on its own thread, so the sealed file cannot land in the emptied folder.
    std::function<void()> waitForSealing;
    if (AppState *state = m_services.appState) {
        if (state->isCapturing())
            state->setIsCapturing(false);
        if (state->isAudioRecording())
            state->setIsAudioRecording(false);
        if (MeetingAudioCaptureManager *recorder = state->recorder())
            waitForSealing = [recorder] { recorder->waitForSealing(); };
    }
    if (!m_services.storage)
        return;
    // No job starts, and the one under way holds still, until the deletion has
    // ended (also while it waits for the recorder): then a job whose recording
    // went is cancelled, and one whose deletion failed goes on as it was. The
    // hold ends, and the open windows follow, also when this page is gone by then.
    TranscriptionQueue::JobHold hold =
        m_services.transcriptionQueue ? m_services.transcriptionQueue->holdJobs() : nullptr;
    QPointer<StorageSettingsView> page(this);
    m_services.storage->deleteAllData(
        QCoreApplication::instance(),
        [page, hold](const StorageMaintenance::AllDataDeletion &deletion) mutable {
            hold.reset();
            if (!deletion.failure)
                NotificationCenter::shared().post(recordedDataDeleted);
            if (!page)
                return;
            if (deletion.failure) {
                page->m_deleteAllResult->hide();
                page->m_deleteAllFailureAlert = page->tell(QStringLiteral("Could Not Delete All Data"),
                                                           QStringLiteral("Nothing was deleted: %1.")
                                                               .arg(QString::fromStdString(*deletion.failure)));
            } else {
                page->showDeleteAllResult(deletion);
            }
            page->calculateDiskUsage();
        },
        std::move(waitForSealing));
}

QMessageBox *StorageSettingsView::tell(const QString &title, const QString &message)
{
    auto *alert = new QMessageBox(QMessageBox::Warning, title, title, QMessageBox::Ok, this);
    alert->setTextFormat(Qt::PlainText);
    alert->setInformativeText(message);
    alert->setAttribute(Qt::WA_DeleteOnClose);
    alert->open();
    return alert;
}

void StorageSettingsView::showDeleteAllResult(const StorageMaintenance::AllDataDeletion &deleted)
{
    const QString text = deletionResultText({QStringLiteral("Deleted all recorded data"),
                                             QStringLiteral("Not all recorded data was deleted: its records went")},
                                            deleted.files, deleted.interruption);
    m_deleteAllResult->setText(text);
    m_deleteAllResult->show();
}

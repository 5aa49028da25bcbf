#include "Views/MeetingDetailView.h"

#include "App/Formatting.h"
#include "App/NotificationCenter.h"
#include "Audio/SpeedLabel.h"
#include "OCR/ModelManager.h"
#include "OCR/TranscriptionQueue.h"
#include "Platform/Core/ConfinedFileSource.h"
#include "Platform/Core/ConfinedFolder.h"
#include "Platform/Core/Console.h"
#include "Platform/Core/FileIO.h"
#include "Platform/Core/FailureCause.h"
#include "Platform/Core/QueuedCall.h"
#include "Platform/Core/RetryPause.h"
#include "Platform/Core/StopSignal.h"
#include "Platform/Core/UserDefaults.h"
#include "Platform/Core/WorkStopped.h"
#include "Security/AppPaths.h"
#include "Security/FileEncryptor.h"
#include "Security/SealedFileReader.h"
#include "Storage/MeetingReviewStore.h"
#include "Storage/TimeFormatting.h"
#include "Views/AudioModelRow.h"
#include "Views/BusyIndicator.h"
#include "Views/DeletionResultText.h"
#include "Views/FrameImageLoader.h"
#include "Views/MeetingMarkdown.h"
#include "Views/ModelWaitText.h"
#include "Views/PopoverStyle.h"
#include "Views/RegeneratePopover.h"
#include "Views/SeekSlider.h"
#include "Views/SymbolImage.h"
#include "Views/TranscriptListModel.h"
#include "Views/TranscriptRowDelegate.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QResizeEvent>
#include <QShowEvent>
#include <QSplitter>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>

namespace {

constexpr const char *meetingDetailWindowClosing = "com.lumora.meetingDetailWindowClosing";
constexpr int frameLimit = 1000;
// How close to the end playback counts as having reached it.
constexpr double endTolerance = 0.05;
constexpr std::array<float, 8> speeds{0.75f, 1.0f, 1.25f, 1.5f, 1.75f, 2.0f, 3.0f, 4.0f};

// The screenshot fitted into the area with its aspect ratio kept.
class ScreenshotCanvas : public QWidget
{
public:
    explicit ScreenshotCanvas(const QImage &image, QWidget *parent) : QWidget(parent), m_image(image)
    {
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        if (m_image.isNull())
            return;
        QPainter painter(this);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        QSizeF size = QSizeF(m_image.size()).scaled(QSizeF(this->size()), Qt::KeepAspectRatio);
        QRectF target(QPointF(0, 0), size);
        target.moveCenter(QRectF(rect()).center());
        painter.drawImage(target, m_image);
    }

private:
    const QImage &m_image;
};

// The transcript's list. Its rows wrap their text to the list's width, which
// QListView does not lay out again when only the width changes (the vertical
// scroll bar coming or going, the window or splitter resized): rows measured at
// the old width would stand over each other or leave gaps.
class TranscriptList : public QListView
{
public:
    using QListView::QListView;

protected:
    void resizeEvent(QResizeEvent *event) override
    {
        QListView::resizeEvent(event);
        if (event->size().width() != event->oldSize().width())
            scheduleDelayedItemsLayout();
    }
};

QToolButton *iconButton(const char *symbol, const QColor &color, const QString &tooltip, QWidget *parent,
                        int size = 14)
{
    auto *button = new QToolButton(parent);
    button->setAutoRaise(true);
    button->setIcon(SymbolImage::tintedIcon(symbol, color));
    button->setIconSize(QSize(size, size));
    button->setToolTip(tooltip);
    button->setObjectName(QString::fromLatin1(symbol));
    button->setAccessibleName(tooltip.isEmpty() ? QString::fromLatin1(symbol) : tooltip);
    return button;
}

QWidget *tinted(QWidget *widget)
{
    widget->setAutoFillBackground(true);
    QPalette palette = widget->palette();
    palette.setColor(QPalette::Window, palette.color(QPalette::Button));
    widget->setPalette(palette);
    return widget;
}

// Seconds from the start of the recording to a capture time.
double secondsBetween(std::chrono::system_clock::time_point from, std::chrono::system_clock::time_point to)
{
    return std::chrono::duration<double>(to - from).count();
}

} // namespace

MeetingDetailServices MeetingDetailServices::standard()
{
    MeetingDetailServices services;
    services.store = &MeetingReviewStore::shared();
    services.queue = &TranscriptionQueue::shared();
    services.models = &ModelManager::shared();
    services.defaults = &UserDefaults::standard();
    services.encryptor = &FileEncryptor::shared();
    services.dataRoot = AppPaths::dataRoot();
    services.frames = &FrameImageLoader::shared();
    services.listSpeechModelHub = ModelManager::hubListing;
    return services;
}

MeetingDetailView::MeetingDetailView(AudioSegmentRecord recording, std::optional<double> initialSeekTime,
                                     MeetingDetailServices services, QWidget *parent)
    : QWidget(parent), m_recording(std::move(recording)), m_initialSeekTime(initialSeekTime),
      m_services(services),
      m_player(services.output ? std::make_unique<AudioRatePlayer>(*services.output) : std::make_unique<AudioRatePlayer>()),
      m_hubListingStop(std::make_shared<StopSignal>())
{
    m_playbackTimer.setInterval(100);
    m_countdown.setInterval(1000);
    connect(&m_countdown, &QTimer::timeout, this, &MeetingDetailView::refreshHeader);
    connect(&m_playbackTimer, &QTimer::timeout, this, &MeetingDetailView::tick);
    m_listModel = new TranscriptListModel(m_search, this);
    buildLayout();

    connect(m_services.queue, &TranscriptionQueue::isProcessingChanged, this, [this](bool processing) {
        refreshHeader();
        if (!processing && m_isRegenerating)
            reloadWhenOurJobsEnded("MeetingDetailView: Queue finished processing, reloading transcripts...");
    });
    connect(m_services.queue, &TranscriptionQueue::currentJobChanged, this, &MeetingDetailView::currentJobChanged);
    connect(m_services.queue, &TranscriptionQueue::transcriptionProgressChanged, this, &MeetingDetailView::refreshHeader);
    connect(m_services.queue, &TranscriptionQueue::waitingForModelChanged, this, &MeetingDetailView::refreshHeader);
    connect(&NotificationCenter::shared(), &NotificationCenter::posted, this, [this](const QString &name) {
        if (name == QLatin1String(meetingDetailWindowClosing))
            teardownPlayback();
        else if (name == QLatin1String(recordedDataDeleted))
            followDeletion();
    });
    if (const auto &job = m_services.queue->currentJob())
        m_lastJobId = job->id;
    refreshHeader();
    refreshTransport();
}

MeetingDetailView::~MeetingDetailView()
{
    m_hubListingStop->request();
    m_hubListing.reset();
    m_audioStop.request_stop();
    m_audioQueue.reset();
    teardownPlayback();
}

// Layout ---------------------------------------------------------------------

void MeetingDetailView::buildLayout()
{
    auto *root = new QHBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    auto *splitter = new QSplitter(Qt::Horizontal, this);
    splitter->setChildrenCollapsible(false);
    splitter->addWidget(buildLeftPane());
    splitter->addWidget(buildRightPane());
    splitter->setStretchFactor(0, 3);
    splitter->setStretchFactor(1, 2);
    root->addWidget(splitter);
}

QWidget *MeetingDetailView::buildLeftPane()
{
    using PopoverStyle::TextStyle;
    auto *pane = new QWidget(this);
    pane->setMinimumWidth(400);
    auto *column = new QVBoxLayout(pane);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    m_screenshotStack = new QStackedWidget(pane);
    auto *placeholder = new QWidget(m_screenshotStack);
    auto *placeholderColumn = new QVBoxLayout(placeholder);
    placeholderColumn->addStretch(1);
    QLabel *photo = PopoverStyle::symbol("photo", PopoverStyle::secondary(), placeholder, 48);
    placeholderColumn->addWidget(photo, 0, Qt::AlignHCenter);
    placeholderColumn->addWidget(PopoverStyle::label(QStringLiteral("No screenshots during this recording"),
                                                     TextStyle::body, placeholder, PopoverStyle::secondary()),
                                 0, Qt::AlignHCenter);
    placeholderColumn->addStretch(1);
    m_screenshot = new ScreenshotCanvas(m_currentFrame, m_screenshotStack);
    m_screenshotStack->addWidget(placeholder);
    m_screenshotStack->addWidget(m_screenshot);
    column->addWidget(m_screenshotStack, 1);
    column->addWidget(PopoverStyle::divider(pane));

    auto *controls = tinted(new QWidget(pane));
    m_transportControls = controls;
    auto *controlColumn = new QVBoxLayout(controls);
    controlColumn->setSpacing(8);

    auto *positionRow = new QHBoxLayout;
    QFont digits = PopoverStyle::font(TextStyle::caption);
    digits.setFamily(QStringLiteral("monospace"));
    digits.setStyleHint(QFont::Monospace);
    m_elapsed = new QLabel(controls);
    m_elapsed->setFont(digits);
    m_elapsed->setFixedWidth(50);
    m_elapsed->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    m_total = new QLabel(controls);
    m_total->setFont(digits);
    m_total->setFixedWidth(50);
    m_total->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    m_slider = new SeekSlider(controls);
    m_slider->setObjectName(QStringLiteral("positionSlider"));
    positionRow->addWidget(m_elapsed);
    positionRow->addWidget(m_slider, 1);
    positionRow->addWidget(m_total);
    controlColumn->addLayout(positionRow);

    // Dragging moves only the shown position; the release seeks. A press on the
    // track seeks there at once.
    connect(m_slider, &QSlider::valueChanged, this, [this](int value) {
        if (m_settingSlider)
            return;
        m_currentTime = value / 1000.0;
        if (m_slider->isSliderDown()) {
            m_elapsed->setText(elapsedText());
            return;
        }
        seek(m_currentTime);
    });
    connect(m_slider, &QSlider::sliderReleased, this, [this] { seek(m_slider->value() / 1000.0); });

    auto *transport = new QHBoxLayout;
    transport->setSpacing(20);
    transport->addStretch(1);
    const QColor control = palette().color(QPalette::WindowText);
    QToolButton *back = iconButton("gobackward.10", control, QString(), controls, 24);
    m_playButton = iconButton("play.circle.fill", control, QString(), controls, 44);
    m_playButton->setObjectName(QStringLiteral("playPause"));
    QToolButton *forward = iconButton("goforward.10", control, QString(), controls, 24);
    connect(back, &QToolButton::clicked, this, [this] { skip(-10); });
    connect(forward, &QToolButton::clicked, this, [this] { skip(10); });
    connect(m_playButton, &QToolButton::clicked, this, [this] {
        if (m_isPlaying)
            stopPlayback();
        else
            startPlayback();
    });

    m_speedButton = new QToolButton(controls);
    m_speedButton->setObjectName(QStringLiteral("speedMenu"));
    m_speedButton->setAutoRaise(true);
    m_speedButton->setPopupMode(QToolButton::InstantPopup);
    m_speedButton->setToolTip(QStringLiteral("Playback speed"));
    m_speedButton->setMinimumWidth(44);
    auto *speedMenu = new QMenu(m_speedButton);
    for (float speed : speeds)
        speedMenu->addAction(QString::fromStdString(speedLabel(speed)), this, [this, speed] { setPlaybackRate(speed); });
    m_speedButton->setMenu(speedMenu);

    m_trackButton = iconButton("speaker.wave.2", control, QStringLiteral("Audio source — switch to a single track to avoid echo"),
                               controls, 24);
    m_trackButton->setPopupMode(QToolButton::InstantPopup);
    auto *trackMenu = new QMenu(m_trackButton);
    for (MeetingAudioMode mode : MeetingAudioModes::all)
        trackMenu->addAction(QString::fromStdString(MeetingAudioModes::title(mode)), this,
                             [this, mode] { setAudioMode(mode); });
    m_trackButton->setMenu(trackMenu);

    transport->addWidget(back);
    transport->addWidget(m_playButton);
    transport->addWidget(forward);
    transport->addWidget(m_speedButton);
    transport->addWidget(m_trackButton);
    transport->addStretch(1);
    controlColumn->addLayout(transport);
    column->addWidget(controls);
    return pane;
}

QWidget *MeetingDetailView::buildRightPane()
{
    using PopoverStyle::TextStyle;
    auto *pane = new QWidget(this);
    pane->setMinimumWidth(300);
    auto *column = new QVBoxLayout(pane);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto *header = tinted(new QWidget(pane));
    auto *headerRow = new QHBoxLayout(header);
    headerRow->addWidget(PopoverStyle::symbol("text.quote", palette().color(QPalette::WindowText), header));
    headerRow->addWidget(PopoverStyle::label(QStringLiteral("Transcript"), TextStyle::headline, header));
    headerRow->addStretch(1);
    m_statusBusy = new BusyIndicator(12, header);
    headerRow->addWidget(m_statusBusy);
    m_statusText = PopoverStyle::label(QString(), TextStyle::caption, header, PopoverStyle::secondary());
    m_statusText->setObjectName(QStringLiteral("transcriptStatus"));
    headerRow->addWidget(m_statusText);
    m_copyButton = iconButton("doc.on.doc", palette().color(QPalette::WindowText),
                              QStringLiteral("Copy transcript to clipboard"), header);
    m_regenerateButton = iconButton("arrow.clockwise", palette().color(QPalette::WindowText),
                                    QStringLiteral("Re-generate transcript"), header);
    m_deleteButton = iconButton("trash", PopoverStyle::red(), QStringLiteral("Delete this recording"), header);
    headerRow->addWidget(m_copyButton);
    headerRow->addWidget(m_regenerateButton);
    headerRow->addWidget(m_deleteButton);
    connect(m_copyButton, &QToolButton::clicked, this, &MeetingDetailView::copyTranscript);
    connect(m_regenerateButton, &QToolButton::clicked, this, [this] {
        if (m_popover)
            m_popover->close();
        else
            showRegeneratePopover();
    });
    connect(m_deleteButton, &QToolButton::clicked, this, &MeetingDetailView::confirmDeletion);
    column->addWidget(header);
    column->addWidget(PopoverStyle::divider(pane));

    // What the recording's job noted when it completed (a track left out),
    // above the rows it gave.
    m_jobNote = PopoverStyle::label(QString(), TextStyle::caption, pane, PopoverStyle::orange());
    m_jobNote->setObjectName(QStringLiteral("transcriptJobNote"));
    m_jobNote->setWordWrap(true);
    m_jobNote->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_jobNote->setContentsMargins(12, 6, 12, 6);
    m_jobNote->hide();
    column->addWidget(m_jobNote);

    m_searchSection = new QWidget(pane);
    auto *searchColumn = new QVBoxLayout(m_searchSection);
    searchColumn->setContentsMargins(0, 0, 0, 0);
    searchColumn->setSpacing(0);
    searchColumn->addWidget(buildSearchBar());
    searchColumn->addWidget(PopoverStyle::divider(m_searchSection));
    column->addWidget(m_searchSection);

    m_transcriptStack = new QStackedWidget(pane);
    auto *empty = new QWidget(m_transcriptStack);
    auto *emptyColumn = new QVBoxLayout(empty);
    emptyColumn->setSpacing(8);
    emptyColumn->addStretch(1);
    emptyColumn->addWidget(PopoverStyle::symbol("waveform.badge.exclamationmark", PopoverStyle::secondary(), empty, 32),
                           0, Qt::AlignHCenter);
    m_emptyTitle = PopoverStyle::label(QStringLiteral("Transcript not available"), TextStyle::headline, empty);
    m_emptyTitle->setObjectName(QStringLiteral("emptyTranscriptTitle"));
    emptyColumn->addWidget(m_emptyTitle, 0, Qt::AlignHCenter);
    m_emptyDetail = PopoverStyle::label(QStringLiteral("Recording may still be processing"), TextStyle::caption, empty,
                                        PopoverStyle::secondary());
    m_emptyDetail->setObjectName(QStringLiteral("emptyTranscriptDetail"));
    m_emptyDetail->setWordWrap(true);
    m_emptyDetail->setAlignment(Qt::AlignHCenter);
    m_emptyDetail->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_emptyDetail->setContentsMargins(16, 0, 16, 0);
    emptyColumn->addWidget(m_emptyDetail);
    emptyColumn->addStretch(1);

    m_list = new TranscriptList;
    m_list->setObjectName(QStringLiteral("transcriptList"));
    m_list->setModel(m_listModel);
    m_list->setItemDelegate(new TranscriptRowDelegate(*m_listModel, m_list));
    m_list->setSelectionMode(QAbstractItemView::NoSelection);
    m_list->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_list->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    m_list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_list->setResizeMode(QListView::Adjust);
    m_list->setUniformItemSizes(false);
    m_list->setLayoutMode(QListView::Batched);
    m_list->setBatchSize(200);
    m_list->setSpacing(2);
    m_list->setFrameShape(QFrame::NoFrame);
    connect(m_list, &QListView::clicked, this, [this](const QModelIndex &index) { tapRow(index.row()); });

    auto *listBox = new QWidget(m_transcriptStack);
    auto *listMargins = new QVBoxLayout(listBox);
    listMargins->setContentsMargins(10, 6, 10, 6);
    listMargins->addWidget(m_list);
    m_transcriptStack->addWidget(empty);
    m_transcriptStack->addWidget(listBox);
    column->addWidget(m_transcriptStack, 1);
    showTranscriptRows();
    return pane;
}

QWidget *MeetingDetailView::buildSearchBar()
{
    using PopoverStyle::TextStyle;
    auto *margin = new QWidget(this);
    auto *marginLayout = new QHBoxLayout(margin);
    marginLayout->setContentsMargins(12, 8, 12, 8);
    auto *bar = new QWidget(margin);
    PopoverStyle::setTintedBackground(bar, PopoverStyle::secondary(), 0.10, 6);
    marginLayout->addWidget(bar);
    auto *row = new QHBoxLayout(bar);
    row->setContentsMargins(8, 8, 8, 8);
    row->setSpacing(6);
    row->addWidget(PopoverStyle::symbol("magnifyingglass", PopoverStyle::secondary(), bar, 12));
    m_searchField = new QLineEdit(bar);
    m_searchField->setObjectName(QStringLiteral("transcriptSearch"));
    m_searchField->setPlaceholderText(QStringLiteral("Search transcript"));
    m_searchField->setFrame(false);
    m_searchField->setFont(PopoverStyle::font(TextStyle::caption));
    row->addWidget(m_searchField, 1);
    m_matchCount = PopoverStyle::label(QString(), TextStyle::caption, bar, PopoverStyle::secondary());
    m_matchCount->setObjectName(QStringLiteral("matchCount"));
    row->addWidget(m_matchCount);
    const QColor icon = palette().color(QPalette::WindowText);
    m_previousButton = iconButton("chevron.up", icon, QStringLiteral("Previous match (Shift+Return)"), bar, 12);
    m_nextButton = iconButton("chevron.down", icon, QStringLiteral("Next match (Return)"), bar, 12);
    m_clearButton = iconButton("xmark.circle.fill", PopoverStyle::secondary(), QStringLiteral("Clear search"), bar, 12);
    m_previousButton->setShortcut(QKeySequence(Qt::SHIFT | Qt::Key_Return));
    row->addWidget(m_previousButton);
    row->addWidget(m_nextButton);
    row->addWidget(m_clearButton);

    connect(m_searchField, &QLineEdit::textChanged, this, &MeetingDetailView::setTranscriptQuery);
    connect(m_searchField, &QLineEdit::returnPressed, this, [this] {
        if (QGuiApplication::keyboardModifiers() & Qt::ShiftModifier)
            stepMatch(-1);
        else
            stepMatch(1);
    });
    connect(m_previousButton, &QToolButton::clicked, this, [this] { stepMatch(-1); });
    connect(m_nextButton, &QToolButton::clicked, this, [this] { stepMatch(1); });
    connect(m_clearButton, &QToolButton::clicked, this, [this] { setTranscriptQuery(QString()); });
    refreshSearchBar();
    return margin;
}

// Showing and leaving the screen ------------------------------------------------

void MeetingDetailView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    if (event->spontaneous())
        return;
    loadData();
    setupPlayer();
    if (m_initialSeekTime)
        seek(*m_initialSeekTime);
}

void MeetingDetailView::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    if (!event->spontaneous())
        teardownPlayback();
}

// Data -----------------------------------------------------------------------

void MeetingDetailView::readTranscripts()
{
    const std::vector<TranscriptRecord> all = m_services.store->getTranscripts(m_recording.id);
    // A row that spans the whole recording is dropped while others remain.
    const double whole = m_recording.duration.value_or(0);
    std::vector<TranscriptRecord> rows;
    std::copy_if(all.begin(), all.end(), std::back_inserter(rows),
                 [whole](const TranscriptRecord &row) { return !(row.startOffset == 0 && row.endOffset == whole); });
    std::stable_sort(rows.begin(), rows.end(), [](const TranscriptRecord &a, const TranscriptRecord &b) {
        return a.startOffset < b.startOffset;
    });
    m_transcripts = rows.empty() ? all : std::move(rows);
    m_latestJob = m_services.store->latestTranscriptionJob(m_recording.id);
    m_search.setRows(m_transcripts);
    m_listModel->setRows(m_transcripts);
    showTranscriptRows();
    recomputeMatches();
}

void MeetingDetailView::loadData()
{
    readTranscripts();
    MeetingReviewStore &store = *m_services.store;
    const auto start = TimeFormatting::parseIso8601(m_recording.startTime);
    const auto end = m_recording.endTime ? TimeFormatting::parseIso8601(*m_recording.endTime) : std::nullopt;
    if (start && end) {
        m_frames = store.getFramesInRange(*start, *end, frameLimit);
        m_frameDates.clear();
        m_frameDates.reserve(m_frames.size());
        for (const FrameRecord &frame : m_frames)
            m_frameDates.push_back(TimeFormatting::parseIso8601(frame.createdAt));
    }
    if (!m_frames.empty()) {
        m_currentFrameIndex = 0;
        loadFrame(0);
    } else if (!m_currentFrame.isNull()) {
        // The screenshots it showed are gone: the placeholder shows.
        m_currentFrame = QImage();
        m_screenshotStack->setCurrentIndex(0);
        emit currentFrameChanged();
    }
    refreshHeader();
}

void MeetingDetailView::followDeletion()
{
    // This recording gone (with everything, say): the window goes, as after
    // its own Delete. Otherwise only screenshots of its span may have gone.
    if (!m_services.store->recordingExists(m_recording.id)) {
        stopPlayback();
        if (m_deletedAlert)
            return; // it closes the window once read
        if (QWidget *top = window())
            top->close();
        return;
    }
    if (!isVisible())
        return;
    loadData();
    updateCurrentFrame();
}

void MeetingDetailView::updateCurrentFrame()
{
    const auto start = TimeFormatting::parseIso8601(m_recording.startTime);
    if (m_frames.empty() || m_frameDates.size() != m_frames.size() || !start)
        return;
    const auto target = *start + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                     std::chrono::duration<double>(m_currentTime));
    int best = 0;
    double bestDistance = std::numeric_limits<double>::infinity();
    for (std::size_t i = 0; i < m_frameDates.size(); ++i) {
        // A capture time that does not parse counts as the distant past.
        const double distance = m_frameDates[i] ? std::abs(secondsBetween(*m_frameDates[i], target))
                                                : std::numeric_limits<double>::max();
        if (distance < bestDistance) {
            bestDistance = distance;
            best = static_cast<int>(i);
        }
    }
    if (best != m_currentFrameIndex) {
        m_currentFrameIndex = best;
        loadFrame(best);
    }
}

void MeetingDetailView::loadFrame(int index)
{
    if (index < 0 || index >= static_cast<int>(m_frames.size()))
        return;
    const FrameRecord &frame = m_frames[static_cast<std::size_t>(index)];
    const FrameImageLoader::Source source{frame.id, frame.imagePath, frame.chunkId, frame.frameIndex};
    m_services.frames->loadAsync<QImage>(
        this, source,
        [](FrameImageLoader::Picture picture) {
            if (!picture)
                return QImage();
            return QImage(picture->pixels.data(), picture->width, picture->height, picture->bytesPerRow,
                          QImage::Format_RGB32)
                .copy();
        },
        [this, index](QImage image) {
            // A load that finished after the position moved on is dropped.
            if (index != m_currentFrameIndex)
                return;
            m_currentFrame = std::move(image);
            m_screenshotStack->setCurrentIndex(m_currentFrame.isNull() ? 0 : 1);
            m_screenshot->update();
            emit currentFrameChanged();
        });
}

// Playback -------------------------------------------------------------------

std::optional<AudioTrackSource> MeetingDetailView::prepareAudioFile(FileEncryptor &encryptor,
                                                                   const std::filesystem::path &dataRoot,
                                                                   const std::string &path, AudioTrackRole role,
                                                                   std::stop_token stop)
{
    // A recording whose row names no file of this data root has none to play.
    if (path.empty()) {
        Console::print("FileEncryptor: The recording names no file in the data root");
        return std::nullopt;
    }
    const std::filesystem::path sealed = path + ".enc";
    // A sealed track that could not be looked at now is neither played nor
    // taken for one that is gone (its plain name would be tried instead).
    bool isSealed = false;
    try {
        isSealed = FileIO::exists(sealed);
    } catch (const FileError &error) {
        Console::print(std::string("FileEncryptor: ") + error.what());
        return std::nullopt;
    }
    if (isSealed) {
        // Decrypted piece by piece as it plays: whatever the track's size, it is
        // never whole in memory, and no plain copy of it reaches the disk.
        try {
            return AudioTrackSource{std::shared_ptr<RandomAccessSource>(encryptor.openSealedFile(sealed, stop)), role};
        } catch (const WorkStopped &) {
            return std::nullopt;
        } catch (const std::exception &failure) {
            Console::print("FileEncryptor: Failed to decrypt " + path + ": " + failure.what());
            return std::nullopt;
        }
    }
    // A plain track is opened from the data root down and played through the
    // descriptor it was opened as: a link or a second name in its place may
    // lead to any of the user's files, which is never read.
    const std::filesystem::path relative =
        std::filesystem::path(path).lexically_normal().lexically_relative(dataRoot.lexically_normal());
    if (ConfinedFolder::isInside(relative)) {
        try {
            if (std::optional<ConfinedFile> file =
                    ConfinedFolder(dataRoot).openOwnFileIfPresent(relative, std::numeric_limits<std::uint64_t>::max()))
                return AudioTrackSource{std::make_shared<ConfinedFileSource>(std::move(*file)), role};
        } catch (const ConfinedFileError &failure) {
            Console::print("FileEncryptor: " + failure.couldNot("play"));
            return std::nullopt;
        }
    }
    Console::print("FileEncryptor: File not found at " + path);
    return std::nullopt;
}

void MeetingDetailView::setupPlayer()
{
    const std::string &path = m_recording.audioPath;
    const std::string micSuffix = "-mic.m4a";
    std::optional<std::string> systemPath;
    if (m_recording.source.starts_with("meeting:both") || path.find(micSuffix) != std::string::npos) {
        std::string candidate = path;
        for (std::size_t at = candidate.find(micSuffix); at != std::string::npos;
             at = candidate.find(micSuffix, at + 1))
            candidate.replace(at, micSuffix.size(), "-system.m4a");
        if (candidate != path)
            systemPath = std::move(candidate);
    }

    const std::uint64_t generation = ++m_audioGeneration;
    m_audioLoading = true;
    m_audioStop.request_stop();
    m_audioStop = std::stop_source();
    refreshTransport();
    // Authenticating a day-long track takes long enough to hold up the window's
    // first drawing, so it runs on the audio queue, stopped when the view goes.
    m_audioQueue->post([this, generation, encryptor = m_services.encryptor, dataRoot = m_services.dataRoot, path,
                        systemPath, stop = m_audioStop.get_token()] {
        auto audio = std::make_shared<PreparedAudio>();
        if (auto mic = prepareAudioFile(*encryptor, dataRoot, path, AudioTrackRole::mic, stop))
            audio->tracks.push_back(std::move(*mic));
        if (systemPath) {
            if (auto system = prepareAudioFile(*encryptor, dataRoot, *systemPath, AudioTrackRole::system, stop)) {
                audio->tracks.push_back(std::move(*system));
                audio->hasSystemTrack = true;
            }
        }
        // The destructor ends this queue before the view goes, so `this` is alive here.
        QueuedCall::post(this, [this, generation, audio] {
            if (generation == m_audioGeneration)
                installAudio(std::move(*audio));
        });
    });
}

void MeetingDetailView::installAudio(PreparedAudio audio)
{
    m_audioLoading = false;
    m_hasSystemTrack = audio.hasSystemTrack;
    if (m_hasSystemTrack && m_recording.source == "meeting:both:speakers")
        m_audioMode = MeetingAudioMode::mic;

    try {
        m_player->load(audio.tracks);
    } catch (const std::exception &failure) {
        Console::print(std::string("MeetingDetailView: Failed to load audio: ") + failure.what());
        refreshTransport();
        emit audioLoaded();
        return;
    }
    m_player->setAudibleRoles(MeetingAudioModes::audibleRoles(m_audioMode));
    m_player->setRate(m_playbackRate);
    m_duration = m_player->duration();
    // A seek made while the tracks were loading (the window opened at a time) holds.
    if (m_currentTime > 0)
        m_player->seek(m_currentTime);
    refreshTransport();
    emit audioLoaded();
}

void MeetingDetailView::startPlayback()
{
    if (m_audioLoading)
        return;
    // Play at the end of the recording starts it again.
    if (m_duration > 0 && m_currentTime >= m_duration - endTolerance)
        setCurrentTime(0);
    m_player->setRate(m_playbackRate);
    m_player->play(m_currentTime);
    m_isPlaying = true;
    m_playbackTimer.start();
    refreshTransport();
}

void MeetingDetailView::stopPlayback()
{
    m_player->pause();
    m_isPlaying = false;
    m_playbackTimer.stop();
    refreshTransport();
}

void MeetingDetailView::teardownPlayback()
{
    // A load still under way is of no use once the view has left the screen.
    if (m_audioLoading) {
        m_audioStop.request_stop();
        ++m_audioGeneration;
        m_audioLoading = false;
        refreshTransport();
    }
    if (m_isPlaying || m_playbackTimer.isActive())
        stopPlayback();
    m_player->stop();
}

void MeetingDetailView::tick()
{
    setCurrentTime(m_player->currentTime());
    updateCurrentFrame();
    if (m_player->isPlaying() && m_player->currentTime() >= m_player->duration() - endTolerance)
        stopPlayback();
}

void MeetingDetailView::seek(double seconds)
{
    m_player->seek(seconds);
    setCurrentTime(seconds);
    updateCurrentFrame();
}

void MeetingDetailView::skip(double seconds)
{
    seek(std::clamp(m_currentTime + seconds, 0.0, std::max(0.0, m_duration)));
}

void MeetingDetailView::setPlaybackRate(float rate)
{
    m_playbackRate = rate;
    m_player->setRate(rate);
    refreshTransport();
}

void MeetingDetailView::setAudioMode(MeetingAudioMode mode)
{
    m_audioMode = mode;
    m_player->setAudibleRoles(MeetingAudioModes::audibleRoles(mode));
    refreshTransport();
}

void MeetingDetailView::setCurrentTime(double seconds)
{
    m_currentTime = seconds;
    m_listModel->setCurrentTime(seconds);
    if (const std::optional<int> active = m_listModel->firstActiveRow())
        m_list->scrollTo(m_listModel->index(*active), QAbstractItemView::PositionAtCenter);
    refreshTransport();
}

QString MeetingDetailView::elapsedText() const
{
    return Formatting::formatDuration(m_currentTime);
}

QString MeetingDetailView::totalText() const
{
    return Formatting::formatDuration(m_duration);
}

void MeetingDetailView::refreshTransport()
{
    m_elapsed->setText(elapsedText());
    m_total->setText(totalText());
    if (!m_slider->isSliderDown()) {
        m_settingSlider = true;
        m_slider->setRange(0, static_cast<int>(std::lround(std::max(m_duration, 0.1) * 1000)));
        m_slider->setValue(static_cast<int>(std::lround(m_currentTime * 1000)));
        m_settingSlider = false;
    }
    const QColor control = palette().color(QPalette::WindowText);
    m_playButton->setIcon(SymbolImage::tintedIcon(m_isPlaying ? "pause.circle.fill" : "play.circle.fill", control));
    m_playButton->setToolTip(m_isPlaying ? QStringLiteral("Pause") : QStringLiteral("Play"));
    m_playButton->setAccessibleName(m_playButton->toolTip());
    m_speedButton->setText(QString::fromStdString(speedLabel(m_playbackRate)));
    const QIcon check = SymbolImage::tintedIcon("checkmark", control);
    const QList<QAction *> speedActions = m_speedButton->menu()->actions();
    for (std::size_t i = 0; i < speeds.size() && i < static_cast<std::size_t>(speedActions.size()); ++i)
        speedActions[static_cast<int>(i)]->setIcon(speeds[i] == m_playbackRate ? check : QIcon());
    const QList<QAction *> trackActions = m_trackButton->menu()->actions();
    for (std::size_t i = 0; i < MeetingAudioModes::all.size() && i < static_cast<std::size_t>(trackActions.size()); ++i)
        trackActions[static_cast<int>(i)]->setIcon(MeetingAudioModes::all[i] == m_audioMode ? check : QIcon());
    m_trackButton->setVisible(m_hasSystemTrack);
    m_transportControls->setEnabled(!m_audioLoading);
}

// Transcript list and search -----------------------------------------------------

void MeetingDetailView::showTranscriptRows()
{
    const bool hasRows = !m_transcripts.empty();
    m_transcriptStack->setCurrentIndex(hasRows ? 1 : 0);
    m_searchSection->setVisible(hasRows);
    m_copyButton->setVisible(hasRows);
}

void MeetingDetailView::setTranscriptQuery(const QString &query)
{
    if (m_searchField->text() != query) {
        m_searchField->setText(query); // comes back through textChanged
        return;
    }
    if (query == m_search.query())
        return;
    m_search.setQuery(query);
    recomputeMatches();
}

void MeetingDetailView::recomputeMatches()
{
    m_listModel->searchChanged();
    refreshSearchBar();
    goToCurrentMatch();
}

void MeetingDetailView::stepMatch(int step)
{
    const int before = m_search.currentMatchIndex();
    if (!m_search.stepMatch(step))
        return;
    m_listModel->searchChanged();
    refreshSearchBar();
    // Navigation follows a change of the index only.
    if (m_search.currentMatchIndex() != before)
        goToCurrentMatch();
}

void MeetingDetailView::goToCurrentMatch()
{
    const std::optional<std::int64_t> id = m_search.currentMatchId();
    if (!id)
        return;
    const std::optional<int> row = m_listModel->indexOf(*id);
    if (!row)
        return;
    seek(m_transcripts[static_cast<std::size_t>(*row)].startOffset);
    m_list->scrollTo(m_listModel->index(*row), QAbstractItemView::PositionAtCenter);
}

void MeetingDetailView::tapRow(int index)
{
    if (index < 0 || index >= static_cast<int>(m_transcripts.size()))
        return;
    seek(m_transcripts[static_cast<std::size_t>(index)].startOffset);
}

void MeetingDetailView::refreshSearchBar()
{
    const bool active = m_search.isActive();
    m_matchCount->setVisible(active);
    m_previousButton->setVisible(active);
    m_nextButton->setVisible(active);
    m_clearButton->setVisible(active);
    m_matchCount->setText(m_search.matchCountLabel());
    const bool any = !m_search.matchIds().empty();
    m_previousButton->setEnabled(any);
    m_nextButton->setEnabled(any);
}

// Copy, re-transcription and deletion ----------------------------------------------

QString MeetingDetailView::formatTranscriptAsMarkdown() const
{
    return QString::fromStdString(MeetingMarkdown::format(m_recording, m_transcripts));
}

void MeetingDetailView::copyTranscript()
{
    QClipboard *clipboard = QGuiApplication::clipboard();
    clipboard->clear();
    clipboard->setText(formatTranscriptAsMarkdown());
}

RegeneratePopover *MeetingDetailView::showRegeneratePopover()
{
    if (m_popover)
        m_popover->close();
    // Every opening starts from the settings' own choices.
    RegeneratePopover::Choices choices{m_services.models->selectedModelId(),
                                       SmartSpeakerModes::current(*m_services.defaults)};
    auto *popover = new RegeneratePopover(m_recording.source, choices, m_services.models->downloadedModelIds(),
                                          m_downloadableModelIds, this);
    popover->setRegenerating(m_isRegenerating);
    // Each model's command as the settings give it, folder and replacing included.
    std::map<std::string, std::string> commands;
    for (const WhisperModel &model : WhisperModel::availableModels())
        commands[model.id] = m_services.models->converterCommand(model.id);
    popover->setConverterCommands(std::move(commands));
    listSpeechModelHub();
    connect(popover, &RegeneratePopover::regenerateRequested, this,
            [this](const std::string &modelId, SmartSpeakerMode mode) { regenerateTranscript(modelId, mode); });
    const QPoint below = m_regenerateButton->mapToGlobal(QPoint(m_regenerateButton->width(), m_regenerateButton->height()));
    popover->move(below.x() - popover->width(), below.y());
    popover->show();
    m_popover = popover;
    return popover;
}

void MeetingDetailView::listSpeechModelHub()
{
    // The hub's offer does not change while the window is open: it is asked once.
    if (m_hubListing || !m_services.listSpeechModelHub)
        return;
    m_hubListing = std::make_unique<SerialQueue>();
    m_hubListing->post([this, list = m_services.listSpeechModelHub, stop = m_hubListingStop] {
        std::set<std::string> downloadable;
        try {
            for (const auto &[id, form] : ModelManager::inspectCatalogueListing(list(*stop)))
                if (form == ModelManager::FolderState::installed)
                    downloadable.insert(id);
        } catch (const std::exception &error) {
            // Offline or refused: the popover keeps showing the converter.
            if (!stop->isRequested())
                Console::print(std::string("MeetingDetailView: Cannot list the speech models at the hub: ") + error.what());
            return;
        }
        QueuedCall::post(this, [this, downloadable] {
            m_downloadableModelIds = downloadable;
            if (m_popover)
                m_popover->setDownloadableModelIds(downloadable);
        });
    });
}

void MeetingDetailView::regenerateTranscript(const std::string &modelId, SmartSpeakerMode speakerMode)
{
    if (m_popover)
        m_popover->close();
    m_isRegenerating = true;
    refreshHeader();

    // Runs on, also after the window closed: the job is queued in any case.
    const std::int64_t recordingId = m_recording.id;
    const MeetingDetailServices services = m_services;
    QPointer<MeetingDetailView> self(this);
    const auto enqueue = [services, recordingId, modelId, speakerMode] {
        const std::optional<std::string> jobModel =
            modelId == services.models->selectedModelId() ? std::nullopt : std::optional<std::string>(modelId);
        services.queue->enqueueJob(recordingId, jobModel, speakerMode);
    };
    if (m_services.models->isModelDownloaded(modelId)) {
        enqueue();
        return;
    }
    m_services.models->downloadModel(modelId, [self, enqueue](std::optional<TranscriptionEngineError> error) {
        if (error) {
            Console::print(error->kind() == TranscriptionEngineError::Kind::cancelled
                               ? std::string("MeetingDetailView: Model download cancelled")
                               : "Failed to download model: " + error->localizedDescription());
            if (self) {
                self->m_isRegenerating = false;
                self->refreshHeader();
            }
            return;
        }
        enqueue();
    });
}

QMessageBox *MeetingDetailView::confirmDeletion()
{
    auto *alert = new QMessageBox(this);
    alert->setIcon(QMessageBox::Warning);
    alert->setWindowTitle(QStringLiteral("Delete This Recording?"));
    alert->setText(QStringLiteral("Delete This Recording?"));
    alert->setInformativeText(
        QStringLiteral("This permanently deletes the audio and transcript for this meeting. This cannot be undone."));
    alert->setTextFormat(Qt::PlainText);
    alert->setAttribute(Qt::WA_DeleteOnClose);
    QPushButton *cancel = alert->addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
    QPushButton *remove = alert->addButton(QStringLiteral("Delete"), QMessageBox::DestructiveRole);
    alert->setDefaultButton(cancel);
    alert->setEscapeButton(cancel);
    connect(alert, &QMessageBox::buttonClicked, this, [this, remove](QAbstractButton *button) {
        if (button == remove)
            QTimer::singleShot(0, this, &MeetingDetailView::deleteRecording);
    });
    alert->open();
    return alert;
}

QMessageBox *MeetingDetailView::deleteRecording()
{
    stopPlayback();
    // A job transcribing this recording holds still while it is deleted, and
    // is cancelled once it is gone; a refused deletion leaves it as it was.
    TranscriptionQueue::JobHold hold = m_services.queue ? m_services.queue->holdJobs() : nullptr;
    // The store removes the rows, then the tracks (both, plain and sealed).
    MediaFileNames::Tally files;
    const std::optional<std::string> failure = m_services.store->deleteAudioSegment(m_recording.id, &files);
    hold.reset();
    if (failure) {
        auto *alert = new QMessageBox(QMessageBox::Warning, QStringLiteral("Could Not Delete This Recording"),
                                      QStringLiteral("Could Not Delete This Recording"), QMessageBox::Ok, this);
        alert->setTextFormat(Qt::PlainText);
        alert->setInformativeText(QStringLiteral("Nothing was deleted: %1.").arg(QString::fromStdString(*failure)));
        alert->setAttribute(Qt::WA_DeleteOnClose);
        alert->open();
        return alert;
    }
    if (!files.isPartial() && files.othersLeft == 0) {
        NotificationCenter::shared().post(recordedDataDeleted);
        if (QWidget *top = window())
            top->close();
        return nullptr;
    }
    // What stayed is said as every deletion says it; the window closes once that was read.
    auto *alert = new QMessageBox(QMessageBox::Information, QStringLiteral("Recording Deleted"),
                                  QStringLiteral("Recording Deleted"), QMessageBox::Ok, this);
    alert->setTextFormat(Qt::PlainText);
    alert->setInformativeText(deletionResultText(
        {QStringLiteral("Deleted this recording"), QStringLiteral("Not all of this recording was deleted: its records went")},
        files));
    alert->setAttribute(Qt::WA_DeleteOnClose);
    connect(alert, &QMessageBox::finished, this, [this] {
        if (QWidget *top = window())
            top->close();
    });
    m_deletedAlert = alert;
    alert->open();
    NotificationCenter::shared().post(recordedDataDeleted);
    return alert;
}

// The queue ------------------------------------------------------------------

std::optional<int> MeetingDetailView::transcribingPercent() const
{
    const auto &job = m_services.queue->currentJob();
    const bool ours = m_services.queue->isProcessing() && job && job->audioSegmentId == m_recording.id;
    if (!m_isRegenerating && !ours)
        return std::nullopt;
    const double progress = m_services.queue->transcriptionProgress() * 100;
    return std::isfinite(progress) ? static_cast<int>(std::clamp(progress, 0.0, 100.0)) : 0;
}

QString MeetingDetailView::statusText() const
{
    if (const std::optional<int> percent = transcribingPercent())
        return QStringLiteral("Transcribing... %1%").arg(*percent);
    if (m_transcripts.empty())
        return QStringLiteral("No transcript available");
    return {};
}

MeetingDetailView::EmptyTranscript MeetingDetailView::emptyTranscript() const
{
    if (const std::optional<int> percent = transcribingPercent())
        return {QStringLiteral("Transcribing..."), QStringLiteral("%1% done").arg(*percent)};
    const std::optional<TranscriptionJobRecord> job = m_services.store->latestTranscriptionJob(m_recording.id);
    if (!job)
        return {QStringLiteral("Transcript not available"), QStringLiteral("Recording may still be processing")};
    const QString message = QString::fromStdString(job->errorMessage.value_or(""));
    if (job->status == "pending" || job->status == "running") {
        // A job held back on its own says why (its row's reason) and when it
        // is tried again; one that waits for the model the queue needs says
        // what keeps that model from being used.
        const std::optional<Clock::Duration> ownPause = m_services.queue->jobPauseLeft(job->id);
        const bool hasReason = job->status == "pending" && !message.isEmpty();
        if (hasReason && (ownPause || !m_services.queue->waitingForModelId())) {
            if (!ownPause)
                return {QStringLiteral("Waiting to be transcribed"), message};
            // The row says a pause follows; the window says how much of it is left.
            QString reason = message;
            const QString afterPause = QStringLiteral(" It is tried again after a pause.");
            if (reason.endsWith(afterPause))
                reason.chop(afterPause.size());
            return {QStringLiteral("Waiting to be transcribed"),
                    QStringLiteral("%1 It is tried again in %2.").arg(reason, QString::fromStdString(RetryPause::shown(*ownPause))),
                    true};
        }
        if (const std::optional<TranscriptionQueue::ModelWaitReason> wait = m_services.queue->modelWaitReason()) {
            const ModelWaitText said = ModelWaitText::of(*wait);
            return {said.title, said.detail, said.countsDown};
        }
        return {QStringLiteral("Waiting to be transcribed"), QStringLiteral("Recording may still be processing")};
    }
    if (job->status == "failed")
        return {QStringLiteral("Transcription failed"),
                message.isEmpty() ? QStringLiteral("The transcription job failed") : message};
    if (job->status == "completed") {
        if (!message.isEmpty())
            return {QStringLiteral("No speech found"),
                    QStringLiteral("%1%2 The rest holds no speech.").arg(message, message.endsWith(u'.') ? QString() : QStringLiteral("."))};
        return {QStringLiteral("No speech found"), QStringLiteral("The recording was transcribed and holds no speech")};
    }
    return {QStringLiteral("Transcript not available"), QStringLiteral("Recording may still be processing")};
}

QString MeetingDetailView::jobNote() const
{
    if (!m_latestJob || m_latestJob->status != "completed")
        return {};
    return QString::fromStdString(m_latestJob->errorMessage.value_or(""));
}

void MeetingDetailView::refreshHeader()
{
    const QString status = statusText();
    m_statusText->setText(status);
    m_statusText->setVisible(!status.isEmpty());
    m_statusBusy->setVisible(status.startsWith(QLatin1String("Transcribing")));
    bool counting = false;
    if (m_transcripts.empty()) {
        const EmptyTranscript empty = emptyTranscript();
        m_emptyTitle->setText(empty.title);
        m_emptyDetail->setText(empty.detail);
        counting = empty.countsDown;
    }
    if (counting != m_countdown.isActive())
        counting ? m_countdown.start() : m_countdown.stop();
    const QString note = jobNote();
    m_jobNote->setText(note);
    m_jobNote->setVisible(!note.isEmpty() && !m_transcripts.empty());
    if (m_popover)
        m_popover->setRegenerating(m_isRegenerating);
}

void MeetingDetailView::currentJobChanged()
{
    refreshHeader();
    const auto &job = m_services.queue->currentJob();
    const std::optional<std::int64_t> id = job ? std::optional<std::int64_t>(job->id) : std::nullopt;
    if (id == m_lastJobId)
        return;
    m_lastJobId = id;
    if (!m_isRegenerating) {
        // A recording without rows shows what its job came to as soon as it ends.
        if (m_transcripts.empty()) {
            readTranscripts();
            refreshHeader();
        }
        return;
    }
    if (job && job->audioSegmentId == m_recording.id)
        return;
    reloadWhenOurJobsEnded("MeetingDetailView: Job completed for our segment, reloading...");
}

void MeetingDetailView::reloadWhenOurJobsEnded(const char *message)
{
    // Another recording's job ending, or ours still waiting, reloads nothing.
    if (m_reloadScheduled || m_services.store->hasActiveTranscriptionJob(m_recording.id))
        return;
    Console::print(message);
    m_reloadScheduled = true;
    QTimer::singleShot(m_services.reloadDelay, this, [this] {
        m_reloadScheduled = false;
        loadData();
        m_isRegenerating = false;
        refreshHeader();
        emit transcriptReloaded();
    });
}

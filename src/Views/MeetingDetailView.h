#pragma once

#include "Audio/AudioRatePlayer.h"
#include "Audio/AudioTrackSource.h"
#include "Audio/MeetingAudioMode.h"
#include "OCR/SmartSpeakerMode.h"
#include "OCR/TranscriptionQueue.h"
#include "Platform/Core/SerialQueue.h"
#include "Storage/Records.h"
#include "Views/RegeneratePopover.h"
#include "Views/TranscriptSearch.h"

#include <QImage>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

class AudioOutput;
class FileEncryptor;
class FrameImageLoader;
class MeetingReviewStore;
class ModelManager;
class QLabel;
class QLineEdit;
class QListView;
class QMessageBox;
class QStackedWidget;
class QToolButton;
class SeekSlider;
class StopSignal;
class TranscriptListModel;
class UserDefaults;

// What the review window reads and changes. The running program uses the shared
// objects; tests hand in their own store, queue, catalogue and sound output.
struct MeetingDetailServices
{
    MeetingReviewStore *store = nullptr;
    TranscriptionQueue *queue = nullptr;
    ModelManager *models = nullptr;
    UserDefaults *defaults = nullptr;
    FileEncryptor *encryptor = nullptr;
    // The data root the recordings' tracks lie in, which a plain track is read from.
    std::filesystem::path dataRoot;
    FrameImageLoader *frames = nullptr;
    AudioOutput *output = nullptr; // none: the sound server's default output
    // How long after a transcription job ends the transcript is read again.
    std::chrono::milliseconds reloadDelay{500};
    // Lists the speech models' files at the model hub (ModelManager::hubListing),
    // so that the re-generate popover offers a download only of a form that
    // loads here. Runs off the main thread; none: it offers the converter.
    std::function<std::vector<std::string>(const StopSignal &cancel)> listSpeechModelHub;

    static MeetingDetailServices standard();
};

// The meeting review window's content: the screenshots of the recording's time
// span with the player under them, and the transcript with its search, copy,
// re-transcription and deletion. The screenshot and the transcript's highlighted
// row follow the playback position.
//
// Each time the view comes on screen it reads the transcript and screenshots
// and loads the audio (a sealed track is decrypted into memory, never onto the
// disk); leaving the screen or the window's closing stops the audio.
//
// Threads: the main thread. The tracks are read and decrypted on the view's own
// audio queue and handed back to the main thread, so the window is drawn before
// the audio is ready; the transport controls stay disabled until then, and a
// result of an earlier load (the view left the screen or came back meanwhile) is
// dropped. Screenshots are decoded on the thread pool and a result that is no
// longer the one on show is dropped.
class MeetingDetailView : public QWidget
{
    Q_OBJECT
public:
    MeetingDetailView(AudioSegmentRecord recording, std::optional<double> initialSeekTime,
                      MeetingDetailServices services, QWidget *parent = nullptr);
    ~MeetingDetailView() override;

    const AudioSegmentRecord &recording() const { return m_recording; }

    // Data.
    void loadData();
    // Reads the transcript rows alone (not the screenshots).
    void readTranscripts();
    // After a deletion anywhere: closes the window when its recording has gone,
    // else reads its screenshots again.
    void followDeletion();
    const std::vector<TranscriptRecord> &transcripts() const { return m_transcripts; }
    const std::vector<FrameRecord> &frames() const { return m_frames; }
    int currentFrameIndex() const { return m_currentFrameIndex; }
    // The screenshot on show; null while none is loaded (the placeholder shows).
    const QImage &currentFrame() const { return m_currentFrame; }

    // Playback.
    // Starts reading the tracks; the player is loaded when they are ready.
    void setupPlayer();
    // True from setupPlayer() until the tracks are loaded into the player or failed.
    bool isAudioLoading() const { return m_audioLoading; }
    void startPlayback();
    void stopPlayback();
    // Stops the audio and releases the output; may run more than once.
    void teardownPlayback();
    // Moves playback (and the screenshot) to `seconds`.
    void seek(double seconds);
    // Ten seconds back or forward, within 0 ... duration.
    void skip(double seconds);
    void setPlaybackRate(float rate);
    void setAudioMode(MeetingAudioMode mode);
    bool isPlaying() const { return m_isPlaying; }
    double currentTime() const { return m_currentTime; }
    double duration() const { return m_duration; }
    bool hasSystemTrack() const { return m_hasSystemTrack; }
    MeetingAudioMode audioMode() const { return m_audioMode; }
    float playbackRate() const { return m_playbackRate; }
    AudioRatePlayer &player() { return *m_player; }

    // Transcript list and search.
    void setTranscriptQuery(const QString &query);
    void stepMatch(int step);
    // A tap on row `index`: playback moves to the row's start.
    void tapRow(int index);
    const TranscriptSearch &search() const { return m_search; }
    const TranscriptListModel &listModel() const { return *m_listModel; }

    // Copy, re-transcription and deletion.
    QString formatTranscriptAsMarkdown() const;
    void copyTranscript();
    // Opens the popover with the settings' model and speaker mode.
    RegeneratePopover *showRegeneratePopover();
    RegeneratePopover *regeneratePopover() const { return m_popover; }
    // The models the hub serves in a form that loads here, as far as it has answered.
    const std::set<std::string> &downloadableModelIds() const { return m_downloadableModelIds; }
    // Queues a new transcription with these choices, after downloading the model
    // when it is not on disk. The old transcript stays until the new one is stored.
    void regenerateTranscript(const std::string &modelId, SmartSpeakerMode speakerMode);
    bool isRegenerating() const { return m_isRegenerating; }
    // Asks first, then deleteRecording().
    QMessageBox *confirmDeletion();
    // Removes the audio files and everything stored about the recording, then
    // closes the window. When the store cannot delete it, nothing is removed,
    // the window stays and an alert says why; when files stayed (Lumora's that
    // could not be removed, or others in their place), an alert says so as
    // every deletion does, and the window closes once it is dismissed: that
    // alert, else none.
    QMessageBox *deleteRecording();

    // The header status: "Transcribing... 42%", "No transcript available" or empty.
    QString statusText() const;
    // What the transcript area says while the recording has no rows: being
    // transcribed (with progress), waiting for a speech model (with what to
    // do), waiting in the queue, no speech found, or failed (with the job's error).
    struct EmptyTranscript
    {
        QString title;
        QString detail;
        // The detail says a time left, which is said anew each second.
        bool countsDown = false;
    };
    EmptyTranscript emptyTranscript() const;
    // What the recording's completed job noted (a track left out and why);
    // empty when it noted nothing. Shown above the rows.
    QString jobNote() const;
    QLabel *jobNoteLabel() const { return m_jobNote; }
    // The progress of the recording's job while it is being transcribed.
    std::optional<int> transcribingPercent() const;
    QLabel *emptyTitleLabel() const { return m_emptyTitle; }
    QLabel *emptyDetailLabel() const { return m_emptyDetail; }

    // The position row's texts.
    QString elapsedText() const;
    QString totalText() const;

signals:
    // The screenshot on show changed (loaded or cleared).
    void currentFrameChanged();
    // The transcript was read again after a transcription job ended.
    void transcriptReloaded();
    // The tracks were loaded into the player (or could not be).
    void audioLoaded();

protected:
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    // Asks the hub, once, which models it serves in a form that loads here.
    void listSpeechModelHub();
    void buildLayout();
    QWidget *buildLeftPane();
    QWidget *buildRightPane();
    QWidget *buildSearchBar();

    struct PreparedAudio
    {
        std::vector<AudioTrackSource> tracks;
        bool hasSystemTrack = false;
    };
    // The track at `path` below `dataRoot`, sealed or plain; nothing, with a
    // line saying why, when it cannot be played, and nothing once `stop` is
    // requested.
    static std::optional<AudioTrackSource> prepareAudioFile(FileEncryptor &encryptor,
                                                            const std::filesystem::path &dataRoot,
                                                            const std::string &path, AudioTrackRole role,
                                                            std::stop_token stop);
    void installAudio(PreparedAudio audio);
    void updateCurrentFrame();
    void loadFrame(int index);
    void setCurrentTime(double seconds);
    void tick();

    void currentJobChanged();
    // Reloads after a job ended, unless a job of this recording is still
    // pending or running.
    void reloadWhenOurJobsEnded(const char *message);
    void refreshHeader();
    // What the transcript area says while the queue waits for a model.
    void refreshTransport();
    void refreshSearchBar();
    void goToCurrentMatch();
    void recomputeMatches();
    void showTranscriptRows();

    AudioSegmentRecord m_recording;
    std::optional<double> m_initialSeekTime;
    MeetingDetailServices m_services;
    std::unique_ptr<AudioRatePlayer> m_player;

    float m_playbackRate = 1.0f;
    MeetingAudioMode m_audioMode = MeetingAudioMode::both;
    bool m_hasSystemTrack = false;
    bool m_isPlaying = false;
    bool m_audioLoading = false;
    // Counts loads and teardowns; a prepared result of an older count is dropped.
    std::uint64_t m_audioGeneration = 0;
    double m_currentTime = 0;
    double m_duration = 0;
    std::vector<TranscriptRecord> m_transcripts;
    // The recording's latest transcription job, read with the transcript.
    std::optional<TranscriptionJobRecord> m_latestJob;
    std::vector<FrameRecord> m_frames;
    std::vector<std::optional<std::chrono::system_clock::time_point>> m_frameDates;
    int m_currentFrameIndex = 0;
    QImage m_currentFrame;
    QTimer m_playbackTimer;
    // Says the time left anew while a wait with one is shown.
    QTimer m_countdown;
    bool m_isRegenerating = false;
    std::optional<std::int64_t> m_lastJobId;
    bool m_reloadScheduled = false;
    TranscriptSearch m_search;

    // Widgets.
    TranscriptListModel *m_listModel = nullptr;
    QWidget *m_screenshot = nullptr;
    QStackedWidget *m_screenshotStack = nullptr;
    QLabel *m_elapsed = nullptr;
    QLabel *m_total = nullptr;
    SeekSlider *m_slider = nullptr;
    bool m_settingSlider = false;
    QToolButton *m_playButton = nullptr;
    QToolButton *m_speedButton = nullptr;
    QToolButton *m_trackButton = nullptr;
    QWidget *m_statusBusy = nullptr;
    QLabel *m_statusText = nullptr;
    QToolButton *m_copyButton = nullptr;
    QToolButton *m_regenerateButton = nullptr;
    QToolButton *m_deleteButton = nullptr;
    QWidget *m_searchSection = nullptr;
    QLineEdit *m_searchField = nullptr;
    QLabel *m_matchCount = nullptr;
    QToolButton *m_previousButton = nullptr;
    QToolButton *m_nextButton = nullptr;
    QToolButton *m_clearButton = nullptr;
    QStackedWidget *m_transcriptStack = nullptr;
    QLabel *m_emptyTitle = nullptr;
    QLabel *m_emptyDetail = nullptr;
    QLabel *m_jobNote = nullptr;
    QListView *m_list = nullptr;
    QPointer<RegeneratePopover> m_popover;
    // The alert saying what stayed of this recording's deleted files: while
    // it is open, the window waits for it rather than closing at once.
    QPointer<QMessageBox> m_deletedAlert;
    // The models the hub serves in a form that loads here, once it has answered.
    std::set<std::string> m_downloadableModelIds;
        QWidget *m_transportControls = nullptr;

    // Opens and authenticates the tracks; ended first in the destructor, so no
    // result is handed back to a view being destroyed.
    std::unique_ptr<SerialQueue> m_audioQueue = std::make_unique<SerialQueue>();
    // Stops the latest load on the audio queue: requested by a new load, a
    // teardown and the destructor.
    std::stop_source m_audioStop;
    // Asks the hub what it serves; cut short and ended in the destructor.
    const std::shared_ptr<StopSignal> m_hubListingStop;
    std::unique_ptr<SerialQueue> m_hubListing;

    friend class MeetingDetailViewTestAccess;
};

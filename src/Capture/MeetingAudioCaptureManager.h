#pragma once

#include "Platform/Core/Clock.h"
#include "Platform/Core/SerialQueue.h"
#include "Platform/Core/StopSignal.h"
#include "Platform/Services/PulseAudio/PulseConnection.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <unistd.h>
#include <vector>

class Database;
class FileEncryptor;
class MicrophoneCapture;
class SystemAudioCapture;
class TranscriptionQueue;
class UserDefaults;

// The one audio recorder of the application: every recording, a detected
// meeting's and a manual one, runs through it. A recording is the microphone
// track, the system-audio track or both (the "audioCaptureSource" setting), each
// an AAC file in the data root's "audio/yyyy/MM/dd" folder, with its
// "audioSegment" row. The stop seals the tracks in the background; once they
// are sealed it completes the row and queues a transcription job for
// recordings of at least 1 second. A row reads "completed" only then, so a
// process that ends in between leaves it to the next launch's repair.
//
// A start either records with its row in the store or leaves nothing behind:
// no stream, no file, no row. A track is sealed only once its writer has closed
// it, and the sealed file is whole on disk before the plain one goes.
//
// Threads: the state and every operation belong to the main thread; the tracks
// are written on the capture classes' writer queues and sealed on a queue of
// the recorder's own at utility priority.
class MeetingAudioCaptureManager
{
public:
    // Where recordings go. Resolved at the first start (or repair), so that the
    // shared recorder may exist before the store may be opened.
    struct Store
    {
        Database *database = nullptr;
        TranscriptionQueue *transcriptionQueue = nullptr;
        const FileEncryptor *encryptor = nullptr;
        std::filesystem::path audioFolder; // the data root's "audio" folder
    };

    struct Options
    {
        std::function<Store()> store;
        UserDefaults *defaults = nullptr;
        Clock *clock = &Clock::system();
        // Read at every start; absent, the output counts as speakers.
        std::function<bool()> isHeadphoneConnected;
        // The sound server; every wait on it ends after its timeout.
        PulseConnection::Options soundServer;
        // Whose sound stays out of the system-audio track: this process's own.
        pid_t ownProcessId = ::getpid();
        // Runs on the system-audio writer queue just before that track closes
        // (tests hold the close back with it).
        std::function<void()> beforeSystemTrackCloses;
        // Runs at a start just before each track's file is created, with its
        // path (tests put a name in its place with it).
        std::function<void(const std::filesystem::path &track)> beforeTrackCreated;
    };

    // Recordings shorter than this (seconds) get no transcription job.
    static constexpr double minimumTranscribedDuration = 1.0;

    static MeetingAudioCaptureManager &shared();
    explicit MeetingAudioCaptureManager(Options options);
    virtual ~MeetingAudioCaptureManager();
    MeetingAudioCaptureManager(const MeetingAudioCaptureManager &) = delete;
    MeetingAudioCaptureManager &operator=(const MeetingAudioCaptureManager &) = delete;

    bool isRecording() const { return m_isRecording; }
    const std::optional<std::string> &currentMeetingApp() const { return m_currentMeetingApp; }
    // Seconds since the running recording started; 0 when none runs.
    double recordingDuration() const;
    // The running recording's row and tracks (only the recorded ones).
    std::optional<std::int64_t> currentSegmentId() const { return m_currentSegmentId; }
    const std::optional<std::filesystem::path> &currentMicAudioPath() const { return m_currentMicAudioPath; }
    const std::optional<std::filesystem::path> &currentSystemAudioPath() const { return m_currentSystemAudioPath; }

    using RecordingObserver = std::function<void(bool isRecording)>;
    // Tells the observer the current value at once, then every change.
    void observeIsRecording(RecordingObserver observer);

    // While the running recording's microphone or system audio is lost (the
    // device went away, the sound server ended) and being reconnected; its
    // track is filled with silence meanwhile.
    bool isMicrophoneLost() const { return m_isMicrophoneLost; }
    bool isSystemAudioLost() const { return m_isSystemAudioLost; }
    // While writes to a track of the running recording fail (a full disk):
    // its audio is lost until a write succeeds again, and the track then goes
    // on with silence in its place.
    bool isWritingFailed() const { return m_isMicrophoneWriteFailing || m_isSystemWriteFailing; }
    // While a stopped recording's track cannot be sealed for want of space:
    // the sealing is tried again every few seconds, and the recording is
    // completed and queued for transcription only once it has succeeded.
    bool isWaitingToSeal() const { return m_isWaitingToSeal; }
    // Called after every change of any of the four.
    void observeAudioLoss(std::function<void()> observer);
    // Called on the main thread once a stopped recording's tracks are sealed and
    // its row is completed (its end, length and status written).
    void observeRecordingSaved(std::function<void()> observer);

    // Blocking. Returns once the recording runs and its row is stored, or at
    // once when one already runs. Throws MeetingAudioError or FileError (after
    // undoing whatever it had set up) when it cannot start.
    virtual void startMeetingRecording(const std::string &meetingApp,
                                       const std::optional<std::string> &meetingTitle = std::nullopt);
    virtual void stopMeetingRecording();

    // The application's headphone state, read at every start.
    void setHeadphoneState(std::function<bool()> isHeadphoneConnected);

    // At launch, before any recording starts: seals in the background the
    // plain tracks of every recording in the store, whatever its status (cut
    // short, stopped while its sealing ran, or whose sealing failed).
    void sealPlainTracks();
    // Waits until every sealing begun so far has ended. Any thread.
    virtual void waitForSealing();
    // Quitting, first: a running recording stops as stopMeetingRecording()
    // stops it, its tracks sealed at once, and the captures end their streams
    // and their reconnection to the sound server. Waits for nothing.
    void beginShutDown();
    // Quitting, then (after beginShutDown(), which it runs when it has not
    // run): waits for the sealing until `deadline` and completes the
    // recordings whose tracks were sealed, queuing their jobs. A sealing not
    // done by then (or waiting for space) is given up, with a line for each
    // track left: its plain track stays whole and its row "recording", both
    // for the next launch's repair. Waits for nothing past the deadline: the
    // sealing stops at its next piece, or with the process. False when a
    // track was left plain.
    bool shutDown(std::chrono::steady_clock::time_point deadline);

protected:
    // What a start and a stop publish; stand-ins that record nothing use these.
    void publishStarted(const std::string &meetingApp);
    void publishStopped();
    void publishAudioLoss(bool microphone, bool systemAudio);
    void publishWritingFailed(bool microphone, bool systemAudio);
    void publishWaitingToSeal(bool waiting);
    // Called by the recorder as it completes a row.
    void publishRecordingSaved();

private:
    struct Track
    {
        std::filesystem::path path;
        std::shared_future<void> closed;
    };
    // A stopped recording whose row waits for its tracks' sealing.
    struct StoppedRecording
    {
        std::int64_t segmentId = 0;
        Clock::SystemTime endTime{};
        double duration = 0;
    };

    const Store &store();
    void prepareCaptures();
    // Takes back a failed start: the folders and files it made, relative to `dataRoot`.
    void undoStart(const std::filesystem::path &dataRoot, const std::vector<std::filesystem::path> &createdFolders,
                   const std::vector<std::filesystem::path> &createdFiles);
    // `what` says what changed, in a line of its own.
    void handleAudioConfigChange(const std::string &what);
    void restartAudioEngine();
    // Seals the tracks in order on the sealing queue; then `recording`, when
    // given, is completed on the main thread.
    void seal(std::vector<Track> tracks, std::chrono::steady_clock::time_point notBefore,
              std::optional<StoppedRecording> recording = std::nullopt);
    // Main thread: completes the rows of the recordings whose sealing ended.
    void completeSealedRecordings();
    void completeRecording(const StoppedRecording &recording);
    void setIsRecording(bool value);
    void tellAudioLossObservers();

    Options m_options;
    std::optional<Store> m_store;
    bool m_isRecording = false;
    std::optional<std::string> m_currentMeetingApp;
    std::optional<Clock::SystemTime> m_recordingStartTime;
    Clock::SteadyTime m_startedAt{};
    std::optional<std::int64_t> m_currentSegmentId;
    std::optional<std::filesystem::path> m_currentMicAudioPath;
    std::optional<std::filesystem::path> m_currentSystemAudioPath;
    std::vector<RecordingObserver> m_observers;
    bool m_isMicrophoneLost = false;
    bool m_isSystemAudioLost = false;
    bool m_isMicrophoneWriteFailing = false;
    bool m_isSystemWriteFailing = false;
    bool m_isWaitingToSeal = false;
    std::vector<std::function<void()>> m_audioLossObservers;
    std::vector<std::function<void()>> m_savedObservers;

    // The sound server and the capture of each track on it; they outlive a
    // recording, so that a stop never waits for a track to close.
    std::shared_ptr<PulseConnection> m_connection;
    std::unique_ptr<MicrophoneCapture> m_mic;
    std::unique_ptr<SystemAudioCapture> m_system;
    // Lets queued main-thread work find out whether the recorder still exists.
    std::shared_ptr<MeetingAudioCaptureManager *> m_self;
    // Takes `track` off m_unsealed: whether it was there, not said yet.
    bool settle(const std::filesystem::path &track);
    // Notes why `track`, on m_unsealed, waits.
    void noteWaiting(const std::filesystem::path &track, const std::string &why);

    // Recordings sealed on the sealing queue, completed next on the main thread.
    std::mutex m_sealedLock; // guards m_sealed and m_unsealed
    std::vector<StoppedRecording> m_sealed;
    // Tracks handed to the sealing and neither sealed nor said to be left
    // yet, each with why it waits (the disk is full), if it does.
    std::vector<std::pair<std::filesystem::path, std::string>> m_unsealed;
    // Set by beginShutDown(): a stop seals at once.
    bool m_shuttingDown = false;
    // Asked when a quit's deadline has passed: the sealing gives up.
    StopSignal m_sealStop;
    // Asked then and when the recorder goes: a sealing that waits for space gives up.
    StopSignal m_sealRetryStop;
    // Declared last: it goes first, finishing the sealing under way.
    SerialQueue m_sealQueue;
};

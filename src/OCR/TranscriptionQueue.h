#pragma once

#include "OCR/SmartSpeakerMode.h"
#include "Platform/Core/Clock.h"
#include "Platform/Core/FailureCause.h"
#include "Platform/Core/SerialQueue.h"
#include "Platform/Core/SharedInstance.h"
#include "Storage/Records.h"
#include "Storage/StoreFailure.h"

#include <QObject>
#include <QTimer>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class Database;
class FileEncryptor;
class ModelManager;
class SpeakerDiarization;
class TranscriptionEngine;
class TranscriptionJobRun;
class UserDefaults;

// The queue of transcription jobs: "transcriptionJob" rows, taken one at a time
// in the order they were queued, each ending "completed" or "failed".
//
// Threads: the queue object, its loop and its published state live on the
// main thread, and nothing there blocks. The loop looks for the next job on
// QTimer ticks, and, while it waits for a model, whenever the catalogue has
// looked at the models folder (which it asks for and never waits on). A
// job's processing runs straight-line on the queue's own job thread (see
// TranscriptionJobSteps): the engine and the diarizer are called on the main
// thread and awaited there, and the outcome comes back to the main thread,
// which records it and looks for the next job at once. stop() (and the
// destructor) cut every wait short, join the job thread and put the job cut
// short back to "pending"; a job an earlier process left "running" goes back
// to "pending" at start().
//
// What the jobs share holds the whole queue: the model the next job needs,
// while it is not there or the engine refused it for now (it tries it again
// after a pause, or once its folder changes). A job's own run that failed
// for what may pass (its tracks could not be read now, memory, a module that
// did not load) holds back that job alone: it waits out a pause of its own,
// growing with each such failure in a row, while the jobs after it run, and
// fails for good only once it has kept failing so for longestJobWait. Until
// a pause is over the loop only compares times.
class TranscriptionQueue : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool isProcessing READ isProcessing NOTIFY isProcessingChanged)
    Q_PROPERTY(int pendingJobCount READ pendingJobCount NOTIFY pendingJobCountChanged)
    Q_PROPERTY(double transcriptionProgress READ transcriptionProgress NOTIFY transcriptionProgressChanged)

public:
    // What jobs run on. A missing one is the application's shared object,
    // taken when the queue first needs it.
    struct Services
    {
        TranscriptionEngine *engine = nullptr;
        ModelManager *modelManager = nullptr;
        SpeakerDiarization *diarizer = nullptr;
        UserDefaults *defaults = nullptr;
        FileEncryptor *encryptor = nullptr;
        // Whether start() clears the private temporary folder of what earlier
        // processes left there: the application's queue does; a queue that
        // shares the folder with other live users of it must not.
        enum class StaleCopies { keep, remove };
        StaleCopies staleCopies = StaleCopies::keep;
        // Times the pauses of a job that waits to be tried again; the
        // system's when none. The engine's clock, so that both read alike.
        Clock *clock = nullptr;
    };
    // The loop's pauses: between looks at an empty queue, between looks at a
    // first job whose model is not downloaded, and from the end of the last
    // job until the engine and the diarizer unload their models and the heap
    // hands the memory back (the next job loads them again).
    struct Pauses
    {
        std::chrono::milliseconds idle{2000};
        std::chrono::milliseconds modelWait{5000};
        std::chrono::milliseconds unloadModels{60000};
    };

    // Made on first use over the application's store; it lives in the
    // application's Lifetime when one is open (see SharedInstance).
    static TranscriptionQueue &shared();
    using Lifetime = SharedInstance<TranscriptionQueue>::Lifetime;
    explicit TranscriptionQueue(Database &database, QObject *parent = nullptr);
    TranscriptionQueue(Database &database, Services services, Pauses pauses, QObject *parent = nullptr);
    ~TranscriptionQueue() override;

    // Once per process; later calls return at once. Puts jobs an earlier
    // process left "running" back to "pending" (the third interrupted attempt
    // of a job fails it instead), removes stale temporary copies (see
    // Services) and starts the loop.
    void start();
    // Ends the loop and cuts a running job short; returns when the job thread
    // has ended, the job put back to "pending". The queue cannot be started again.
    void stop();
    // stop() waiting for the job thread no longer than `deadline`: whether it
    // has ended. The job goes back to "pending" either way; a thread still
    // running is left to end with the process (see stillRunning()).
    bool stop(std::chrono::steady_clock::time_point deadline);
    // Whether a stop(deadline) left the job thread running.
    bool stillRunning() const { return m_stillRunning; }
    // The first half of stop(): no job starts any more and the running one is
    // asked to stop; returns at once. Jobs enqueued after it are stored only.
    void requestStop();

    // For a deletion: cuts short the job of that recording (of any recording,
    // with none) from the moment it is taken, and returns at once. A job whose
    // model still loads ends without opening its recording; a running one's
    // waits end at once and its own work at its next piece; what it still
    // writes is dropped by the store, the recording being gone.
    void cancelJobsOf(std::optional<std::int64_t> audioSegmentId);
    // After a deletion has committed: cancels as above the running job whose
    // recording is gone (one taken while the deletion waited to begin).
    void cancelJobOfDeletedRecording();
    // For a deletion, taken before it begins: while any hold lives no job is
    // taken, and the job taken stays as it is, its run halted before its next
    // step (it reads, decodes or writes nothing more). When the last hold goes
    // (from any thread; the release runs on the queue's thread), a job whose
    // recording is gone is cancelled as above, and any other goes on as it was:
    // a deletion that failed leaves its job untouched.
    using JobHold = std::shared_ptr<void>;
    JobHold holdJobs();
    // The stored reason of a job so cancelled whose recording was still there when it stopped.
    static constexpr const char *cancelledForDeletion = "Cancelled: its recording was being deleted";
    // How long a job whose own run keeps failing for what may pass is tried
    // again, from its first such failure in a row, before it fails for good:
    // a fault of a few minutes never fails it.
    static constexpr std::chrono::hours longestJobWait{6};
    // How often a job whose run fails for what names no cause is tried before
    // it fails with that reason, whatever the time: such a fault is most
    // likely the program's own, which no wait mends.
    static constexpr int maximumAttemptsWithoutCause = 3;

    // The new job's row id, or a value below 1 when the insert failed. Without
    // a model or mode the job follows the settings of the moment it runs. An
    // idle or waiting loop looks for it at once.
    std::int64_t enqueueJob(std::int64_t audioSegmentId, const std::optional<std::string> &modelId = std::nullopt,
                            std::optional<SmartSpeakerMode> speakerMode = std::nullopt);

    // A job that another writer stored with its recording (the recorder's
    // completion): said, counted and looked for as one enqueued here.
    void jobQueued(std::int64_t jobId, std::int64_t audioSegmentId);

    bool isProcessing() const { return m_isProcessing; }
    // The job being processed, as it was read when it was taken.
    const std::optional<TranscriptionJobRecord> &currentJob() const { return m_currentJob; }
    int pendingJobCount() const { return m_pendingJobCount; }
    // Of the job being processed, 0 to 1; 0 between jobs.
    double transcriptionProgress() const { return m_transcriptionProgress; }
    bool isStarted() const { return m_started; }
    // The model the next job to run (the oldest pending one not waiting out
    // a pause of its own) waits for while none of it is installed, or while
    // the engine refused it for now; none while the queue is idle or processing.
    const std::optional<std::string> &waitingForModelId() const { return m_waitingForModelId; }
    // Why the next job waits for its model (waitingForModelId()), as the
    // catalogue and the engine last said; none while no job waits for one.
    struct ModelWaitReason
    {
        enum class Kind {
            notInstalled,      // nothing of it is there: it is installed from the settings
            doesNotLoad,       // its folder is there and holds no model this build loads
            cannotBeLoadedNow, // installed, but memory or the system refused its load for now
            cannotBeReadNow,   // its folder, or the models folder, could not be read now
        };
        std::string modelId;
        Kind kind = Kind::notInstalled;
        // Why, in one line; empty when nothing more is known.
        std::string reason;
        // How long until it is looked at or tried again; none when that is not timed.
        std::optional<Clock::Duration> triedAgainIn;
    };
    std::optional<ModelWaitReason> modelWaitReason() const;
    // How long the pending job still waits out a pause of its own before it
    // is tried again; none when it waits out none (or it is due).
    std::optional<Clock::Duration> jobPauseLeft(std::int64_t jobId) const;

    void setPauses(Pauses pauses) { m_pauses = pauses; }

signals:
    void isProcessingChanged(bool isProcessing);
    void currentJobChanged();
    void pendingJobCountChanged(int count);
    void transcriptionProgressChanged(double progress);
    void waitingForModelChanged();
    // A job ended for good: "completed" when `completed`, else "failed". A job
    // cut short by stop() is put back to "pending" and does not end here.
    void jobFinished(std::int64_t audioSegmentId, bool completed);

private:
    friend class TranscriptionJobRun;

    // The shared objects behind missing services, taken on first need.
    TranscriptionEngine &engine();
    ModelManager &modelManager();
    void setWaitingForModel(std::optional<std::string> modelId);
    SpeakerDiarization &diarizer();
    UserDefaults &defaults();
    FileEncryptor &encryptor();

    void releaseHold();
    // After a stop: the job cut short goes back to "pending".
    void putBackStoppedJob();
    void refreshPendingJobCount();
    void announceJob(std::int64_t jobId, std::int64_t audioSegmentId, const std::optional<std::string> &modelId,
                     const std::optional<std::string> &modeText);
    void lookAfter(std::chrono::milliseconds pause);
    void lookForJob();
    // Whether a look at a job whose model is not installed asks the catalogue
    // to look at the models folder again: not when the look follows one.
    enum class Rescan { whenMissing, no };
    void look(Rescan rescan);
    void processJob(const TranscriptionJobRecord &job);
    void unloadIdleModels();
    // The end of a job on the main thread: none for success, else the failure's
    // default description (console) and its message (job row).
    // A failure of the moment (`cause`) puts the job back to wait and be tried
    // again, until it has kept failing so for longestJobWait; one that names
    // no cause (none) likewise, for maximumAttemptsWithoutCause attempts at
    // most. A completed job's row keeps `completionNote` (a track left out).
    void finishJob(const TranscriptionJobRecord &job, std::optional<std::pair<std::string, std::string>> failure,
                   std::optional<FailureCause> cause = FailureCause::content, const std::optional<std::string> &completionNote = {});
    // Whether a failure of the job's run named its cause.
    enum class CauseNamed { yes, no };
    enum class RunAgain {
        afterPause,        // it waits (said in the log and on its row)
        neverForItsLength, // it has failed so for longestJobWait
        neverForItsCount,  // it has failed maximumAttemptsWithoutCause times for no named cause
    };
    // After a failure of the moment of the job's own run (as finishJob's):
    // whether it waits to run again, or fails.
    RunAgain waitsToRunAgain(const TranscriptionJobRecord &job, const std::pair<std::string, std::string> &failure,
                             CauseNamed named);
    Clock &clock() { return m_services.clock ? *m_services.clock : Clock::system(); }
    // The oldest of `pending` whose own pause is over; none when every one
    // waits out its own.
    std::optional<TranscriptionJobRecord> firstDueJob(const std::vector<TranscriptionJobRecord> &pending);
    // Forgets the pauses of jobs no longer pending (they completed, failed or went).
    void forgetPausesOfJobsNotIn(const std::vector<TranscriptionJobRecord> &pending);
    // Whether the jobs wait out a pause of `modelId`, whose load the engine
    // refused for now: neither its time has come nor its folder changed. The
    // loop then looks again when it comes, reading no folder and changing no row.
    bool waitsOutModelPause(const std::string &modelId);
    // The lines of a wait for a model that is not installed: the model missing
    // (what to do), or its folder that could not be read now (when it is
    // looked at again), each said when the wait starts or turns into the other.
    void sayModelWait(const std::string &modelId, bool starts);
    // Why the jobs wait for `modelId`, as modelWaitReason() says it.
    ModelWaitReason modelWaitReasonOf(const std::string &modelId) const;
    // The queue is done with its current job, however it ended: its run's late
    // progress is dropped and nothing is shown as running.
    void leaveCurrentJob();
    // A write of the current job's row (its end, or its hold) and what follows
    // once the row took it. A write the store refused is tried again after a
    // pause, the job staying current so that no other starts: for a cause of
    // the moment until the row takes it, otherwise maximumAttemptsWithoutCause
    // times, after which the row stays as it was and the next start takes
    // the job as cut short. Nothing is said done before its row says so.
    struct RowWrite
    {
        TranscriptionJobRecord job;
        std::string what; // "completed", "failed", "pending" ...
        std::function<std::optional<StoreFailure>()> write;
        std::function<void()> then;
        int failures = 0;
        Clock::SteadyTime until;
    };
    void writeJobRow(RowWrite row);
    void setProcessing(bool processing);
    void setCurrentJob(std::optional<TranscriptionJobRecord> job);
    void setProgress(double progress);
    // From the job thread: the progress of job run `generation`, dropped when
    // that job has ended by the time it arrives.
    void postProgress(std::uint64_t generation, double progress);

    Database &m_database;
    Services m_services;
    Pauses m_pauses;
    bool m_started = false;
    bool m_stopped = false;
    bool m_stillRunning = false;
    bool m_isProcessing = false;
    std::optional<TranscriptionJobRecord> m_currentJob;
    // The running job that cancelJobsOf() stopped for a deletion.
    std::optional<std::int64_t> m_cancelledJobId;
    // Holds of deletions under way (holdJobs()).
    int m_holds = 0;
    int m_pendingJobCount = 0;
    std::optional<std::string> m_waitingForModelId;
    // Why the awaited model cannot be used, as last said.
    std::optional<std::string> m_waitingReason;
    // The next job waits for the catalogue's first look at the models folder.
    bool m_waitingForScan = false;
    // A model the engine refused for now and tries again after a pause: its
    // jobs wait until `until`, or until its folder changes from `identity`.
    struct ModelPause
    {
        std::string modelId;
        std::string identity;
        Clock::SteadyTime until;
        // Why the engine refused it, without its own "when".
        std::string reason;
    };
    std::optional<ModelPause> m_modelPause;
    // Whether the awaited model was last said to be missing or unreadable now.
    enum class ModelWait { none, missing, unreadable };
    ModelWait m_modelWaitSaid = ModelWait::none;
    // What the line that starts a wait for a model last said keeps it from use.
    ModelWaitReason::Kind m_modelWaitKindSaid = ModelWaitReason::Kind::notInstalled;
    // A job whose run failed for what may pass: tried again at `until`, the
    // pause growing with each such failure in a row that this queue saw (when
    // they began is kept on the job's row).
    struct JobPause
    {
        int failures = 0;
        Clock::SteadyTime until;
    };
    // By job id; a job that completes, fails or leaves the pending ones goes.
    std::map<std::int64_t, JobPause> m_jobPauses;
    // The current job's row write that waits to be tried again.
    std::optional<RowWrite> m_unwrittenRow;
    // Whether the catalogue's looks bring a waiting loop back.
    bool m_catalogueFollowed = false;
    double m_transcriptionProgress = 0;
    // Counts job starts and ends, so late progress of an ended job is known.
    std::uint64_t m_generation = 0;
    QTimer m_loopTimer;
    // Runs from the end of a job until the next one starts.
    QTimer m_unloadTimer;
    std::shared_ptr<TranscriptionJobRun> m_run; // the running job's steps
    // Last: joined first, while everything the job uses still exists.
    std::unique_ptr<SerialQueue> m_jobThread;
};

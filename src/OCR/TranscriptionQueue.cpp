#include "OCR/TranscriptionQueue.h"

#include "Audio/SpeakerDiarizer.h"
#include "OCR/ModelManager.h"
#include "OCR/OrvaneEngine.h"
#include "OCR/TranscriptionJobRun.h"
#include "Platform/Core/Console.h"
#include "Platform/Core/ExceptionDescription.h"
#include "Platform/Core/Paths.h"
#include "Platform/Core/ProcessSettings.h"
#include "Platform/Core/QueuedCall.h"
#include "Platform/Core/RetryPause.h"
#include "Platform/Core/UserDefaults.h"
#include "Security/FileEncryptor.h"
#include "Storage/Database.h"

#include <QCoreApplication>
#include <QPointer>
#include <QThread>

#include <algorithm>

namespace {
// Attempts of a job that the end of the process cut short before it fails.
constexpr int maximumInterruptedAttempts = 3;

// Why a job failed for its interruptions. A quit puts a running job back
// without counting, so what cut it short was the system ending Lumora (most
// often for the memory a model takes) or a crash; one line, as every reason.
// What the line that starts a wait for a model says of it, by the reason
// the queue's query gives.
std::string waitWords(TranscriptionQueue::ModelWaitReason::Kind kind)
{
    using Kind = TranscriptionQueue::ModelWaitReason::Kind;
    switch (kind) {
    case Kind::notInstalled:
        return "not available";
    case Kind::doesNotLoad:
        return "does not load";
    case Kind::cannotBeLoadedNow:
        return "is installed but cannot be loaded now";
    case Kind::cannotBeReadNow:
        return "cannot be read now";
    }
    return "not available";
}

// The engine's reason for refusing a model for now, without the "when" it
// adds: the queue says how long is left as time passes.
std::string withoutOwnWhen(const std::string &reason)
{
    const std::size_t when = reason.rfind("; it is tried again in ");
    return when == std::string::npos ? reason : reason.substr(0, when);
}

std::string interruptedJobMessage(const std::optional<std::string> &modelId)
{
    const std::string model = modelId ? "model " + *modelId : "the chosen model";
    return oneLine("Transcription was cut short " + std::to_string(maximumInterruptedAttempts) +
                   " times while it ran: the system ended Lumora, most likely because " + model +
                   " needs more memory than this machine can give, or Lumora crashed. It is not tried again; the "
                   "recording is kept. Choose a smaller model to transcribe it again.");
}
} // namespace

TranscriptionQueue &TranscriptionQueue::shared()
{
    // What the job thread uses is made first, so that it outlives the queue;
    // the engine, the catalogue and the diarizer are taken when first needed.
    return SharedInstance<TranscriptionQueue>::get([] {
        return std::make_unique<TranscriptionQueue>(
            Database::shared(),
            Services{nullptr, nullptr, nullptr, &UserDefaults::standard(), &FileEncryptor::shared(),
                     Services::StaleCopies::remove},
            Pauses{});
    });
}

TranscriptionQueue::TranscriptionQueue(Database &database, QObject *parent)
    : TranscriptionQueue(database, Services{}, Pauses{}, parent)
{
}

TranscriptionQueue::TranscriptionQueue(Database &database, Services services, Pauses pauses, QObject *parent)
    : QObject(parent), m_database(database), m_services(services), m_pauses(pauses)
{
    m_loopTimer.setSingleShot(true);
    connect(&m_loopTimer, &QTimer::timeout, this, &TranscriptionQueue::lookForJob);
    m_unloadTimer.setSingleShot(true);
    connect(&m_unloadTimer, &QTimer::timeout, this, &TranscriptionQueue::unloadIdleModels);
}

TranscriptionQueue::~TranscriptionQueue()
{
    stop();
}

TranscriptionEngine &TranscriptionQueue::engine()
{
    if (!m_services.engine)
        m_services.engine = &OrvaneEngine::shared();
    return *m_services.engine;
}

ModelManager &TranscriptionQueue::modelManager()
{
    if (!m_services.modelManager)
        m_services.modelManager = &ModelManager::shared();
    if (!m_catalogueFollowed) {
        m_catalogueFollowed = true;
        // A waiting loop looks again as soon as the catalogue has looked at the folder.
        connect(m_services.modelManager, &ModelManager::scanFinished, this, [this] {
            if (m_waitingForScan || m_waitingForModelId)
                look(Rescan::no);
        });
    }
    return *m_services.modelManager;
}

SpeakerDiarization &TranscriptionQueue::diarizer()
{
    if (!m_services.diarizer)
        m_services.diarizer = &SpeakerDiarizer::shared();
    return *m_services.diarizer;
}

UserDefaults &TranscriptionQueue::defaults()
{
    return m_services.defaults ? *m_services.defaults : UserDefaults::standard();
}

FileEncryptor &TranscriptionQueue::encryptor()
{
    return m_services.encryptor ? *m_services.encryptor : FileEncryptor::shared();
}

void TranscriptionQueue::start()
{
    if (m_started || m_stopped)
        return;
    m_started = true;
    Console::print("TranscriptionQueue: Starting queue processor");
    // A job that an earlier process left "running" never finished: run it
    // again, unless it was cut short so often that it is likely what ended
    // the process (a model too large for the memory, a crashing runtime).
    const Database::RequeueOutcome requeued =
        m_database.requeueRunningTranscriptionJobs(maximumInterruptedAttempts, interruptedJobMessage);
    for (const std::int64_t job : requeued.failedJobIds)
        Console::print("TranscriptionQueue: Job " + std::to_string(job) + " failed after " +
                       std::to_string(maximumInterruptedAttempts) + " interrupted attempts");
    // Plain copies that an earlier process could not remove.
    if (m_services.staleCopies == Services::StaleCopies::remove)
        Paths::removeStalePrivateTemporaryFiles(std::chrono::system_clock::now());
    m_jobThread = std::make_unique<SerialQueue>();
    refreshPendingJobCount();
    lookAfter(std::chrono::milliseconds(0));
}

void TranscriptionQueue::requestStop()
{
    m_stopped = true;
    m_loopTimer.stop();
    m_unloadTimer.stop();
    if (m_run)
        m_run->requestStop();
}

void TranscriptionQueue::cancelJobsOf(std::optional<std::int64_t> audioSegmentId)
{
    // From the moment the job is taken: while its model loads there is no run
    // yet, and the job then ends without one.
    if (!m_currentJob || (audioSegmentId && m_currentJob->audioSegmentId != *audioSegmentId))
        return;
    if (m_cancelledJobId == m_currentJob->id)
        return;
    Console::print("TranscriptionQueue: Job " + std::to_string(m_currentJob->id) +
                   " stopped: its recording is being deleted");
    m_cancelledJobId = m_currentJob->id;
    if (m_run)
        m_run->requestStop();
}

void TranscriptionQueue::cancelJobOfDeletedRecording()
{
    if (m_currentJob && m_database.isOpen() && !m_database.getAudioSegment(m_currentJob->audioSegmentId))
        cancelJobsOf(m_currentJob->audioSegmentId);
}

TranscriptionQueue::JobHold TranscriptionQueue::holdJobs()
{
    if (m_holds++ == 0 && m_run)
        m_run->setHeld(true);
    QPointer<TranscriptionQueue> self(this);
    return JobHold(nullptr, [self](void *) {
        const QCoreApplication *application = QCoreApplication::instance();
        if (!application || QThread::currentThread() == application->thread()) {
            if (self)
                self->releaseHold();
            return;
        }
        QueuedCall::postToApplication([self] {
            if (self)
                self->releaseHold();
        });
    });
}

void TranscriptionQueue::releaseHold()
{
    // A run that went on now would open or write into a recording that is gone.
    cancelJobOfDeletedRecording();
    if (--m_holds > 0)
        return;
    if (m_run)
        m_run->setHeld(false);
    if (!m_isProcessing && m_started && !m_stopped)
        lookAfter(std::chrono::milliseconds(0));
}

void TranscriptionQueue::stop()
{
    requestStop();
    if (!m_stillRunning) {
        m_jobThread.reset(); // joins: a stopped run returns at its next step
        m_run.reset();
    }
    putBackStoppedJob();
}

bool TranscriptionQueue::stop(std::chrono::steady_clock::time_point deadline)
{
    requestStop();
    // A stopped run returns at its next step, which a model call may put off.
    // The thread is joined only when it has ended by the deadline; an idle one
    // that has not ended yet is left for the destructor to join.
    if (m_jobThread && !m_jobThread->stopBy(deadline)) {
        m_stillRunning = true;
        Console::print("TranscriptionQueue: The job thread did not stop in time; it is abandoned with the process");
    } else {
        m_run.reset();
    }
    putBackStoppedJob();
    return !m_stillRunning;
}

void TranscriptionQueue::putBackStoppedJob()
{
    // The job cut short runs again from the start, as after a crash, without
    // counting as a failed attempt.
    m_unwrittenRow.reset();
    if (m_currentJob) {
        // A row the store did not take still reads "running": the next start
        // takes it as cut short, which runs it again too.
        if (const std::optional<StoreFailure> refused = m_database.updateJobStatus(m_currentJob->id, "pending"))
            Console::print("TranscriptionQueue: Job " + std::to_string(m_currentJob->id) +
                           " could not be put back: " + oneLine(refused->message));
        Console::print("TranscriptionQueue: Job " + std::to_string(m_currentJob->id) + " stopped; it runs again at the next start");
        leaveCurrentJob();
    }
}

std::int64_t TranscriptionQueue::enqueueJob(std::int64_t audioSegmentId, const std::optional<std::string> &modelId,
                                            std::optional<SmartSpeakerMode> speakerMode)
{
    std::optional<std::string> modeText;
    if (speakerMode)
        modeText = SmartSpeakerModes::rawValue(*speakerMode);
    const std::int64_t jobId = m_database.insertTranscriptionJob(audioSegmentId, modelId, modeText);
    if (jobId >= 1)
        announceJob(jobId, audioSegmentId, modelId, modeText);
    return jobId;
}

void TranscriptionQueue::jobQueued(std::int64_t jobId, std::int64_t audioSegmentId)
{
    announceJob(jobId, audioSegmentId, std::nullopt, std::nullopt);
}

void TranscriptionQueue::announceJob(std::int64_t jobId, std::int64_t audioSegmentId,
                                     const std::optional<std::string> &modelId, const std::optional<std::string> &modeText)
{
    std::string line = "TranscriptionQueue: Enqueued job " + std::to_string(jobId) + " for audio segment " +
                       std::to_string(audioSegmentId);
    if (modelId)
        line += " (model: " + *modelId + ")";
    if (modeText)
        line += " (speakers: " + *modeText + ")";
    Console::print(line);
    refreshPendingJobCount();
    // An idle or waiting loop looks at once; a running job is left alone.
    if (m_started && !m_stopped && !m_isProcessing)
        lookAfter(std::chrono::milliseconds(0));
}

void TranscriptionQueue::refreshPendingJobCount()
{
    const int count = m_database.getPendingTranscriptionJobCount();
    if (count == m_pendingJobCount)
        return;
    m_pendingJobCount = count;
    emit pendingJobCountChanged(count);
}

void TranscriptionQueue::lookAfter(std::chrono::milliseconds pause)
{
    m_loopTimer.start(pause);
}

void TranscriptionQueue::lookForJob()
{
    look(Rescan::whenMissing);
}

void TranscriptionQueue::look(Rescan rescan)
{
    if (!m_started || m_stopped)
        return;
    if (m_unwrittenRow) {
        const Clock::SteadyTime now = clock().steadyNow();
        if (now >= m_unwrittenRow->until)
            writeJobRow(*std::exchange(m_unwrittenRow, std::nullopt));
        else
            lookAfter(std::clamp(std::chrono::ceil<std::chrono::milliseconds>(m_unwrittenRow->until - now),
                                 std::chrono::milliseconds(0), m_pauses.modelWait));
        return;
    }
    if (m_isProcessing || m_holds > 0)
        return;
    // A listing that fails is taken for an empty queue for now; the pauses
    // of the jobs it did not list are kept.
    const std::optional<std::vector<TranscriptionJobRecord>> listed = m_database.getPendingJobs();
    const std::vector<TranscriptionJobRecord> pending = listed.value_or(std::vector<TranscriptionJobRecord>{});
    if (listed)
        forgetPausesOfJobsNotIn(pending);
    const std::optional<TranscriptionJobRecord> job = firstDueJob(pending);
    if (!job) {
        m_waitingForScan = false;
        m_waitingReason.reset();
        m_modelWaitSaid = ModelWait::none;
        setWaitingForModel(std::nullopt);
        // Every pending job waits out its own pause: looked at again when the
        // first ends, within the model wait, so that a clock moved on is seen.
        if (pending.empty()) {
            lookAfter(m_pauses.idle);
            return;
        }
        const Clock::SteadyTime now = clock().steadyNow();
        Clock::SteadyTime first = Clock::SteadyTime::max();
        for (const auto &[id, pause] : m_jobPauses)
            first = std::min(first, pause.until);
        lookAfter(std::clamp(std::chrono::ceil<std::chrono::milliseconds>(first - now), std::chrono::milliseconds(0),
                             m_pauses.modelWait));
        return;
    }
    ModelManager &models = modelManager();
    // Until the catalogue has looked at the models folder once, it knows of no
    // model: the job waits for that look, not for its model.
    if (!models.hasScanned()) {
        m_waitingForScan = true;
        lookAfter(m_pauses.modelWait);
        return;
    }
    m_waitingForScan = false;
    const std::string modelId = job->modelId.value_or(models.selectedModelId());
    if (!models.isModelDownloaded(modelId)) {
        // A model copied in since the last look counts once the catalogue has
        // looked again, which brings this loop back at once. A folder that
        // could not be read now is looked at again by the catalogue itself
        // when its pause ends (or at once when it changes), not at every look.
        if (rescan == Rescan::whenMissing && !models.pauseBeforeNextLook(modelId))
            models.rescan();
        // The job holds back every later one until its model is there.
        // Said when the wait starts, and again when what keeps the model
        // from being used turns into another (the catalogue's look came later).
        const bool starts = m_waitingForModelId != modelId;
        const ModelWaitReason::Kind kind = modelWaitReasonOf(modelId).kind;
        if (starts || kind != m_modelWaitKindSaid)
            Console::print("TranscriptionQueue: Model " + modelId + " " + waitWords(kind) + ", waiting...");
        m_modelWaitKindSaid = kind;
        sayModelWait(modelId, starts);
        setWaitingForModel(modelId);
        lookAfter(m_pauses.modelWait);
        return;
    }
    if (waitsOutModelPause(modelId))
        return;
    setWaitingForModel(std::nullopt);
    m_waitingReason.reset();
    m_modelWaitSaid = ModelWait::none;
    processJob(*job);
}

void TranscriptionQueue::sayModelWait(const std::string &modelId, bool starts)
{
    ModelManager &models = modelManager();
    // Why the model cannot be used, when its folder says so (again only when
    // that changes), then what comes of it: a model that is not there is
    // installed from the settings; one that is there but could not be read
    // now is looked at again, and no advice helps.
    const std::optional<std::string> reason = models.folderProblem(modelId);
    if (reason && (starts || reason != m_waitingReason))
        Console::print("TranscriptionQueue: Model " + modelId + " cannot be used: " + *reason);
    m_waitingReason = reason;
    const ModelWait wait = models.cannotBeReadNow(modelId) ? ModelWait::unreadable : ModelWait::missing;
    if (!starts && wait == m_modelWaitSaid)
        return;
    m_modelWaitSaid = wait;
    if (wait == ModelWait::missing) {
        if (models.folderState(modelId) != ModelManager::FolderState::tooLarge)
            Console::print("TranscriptionQueue: Settings › Audio shows how to install " + modelId +
                           "; its jobs run once it is there.");
        return;
    }
    const std::optional<Clock::Duration> pause = models.pauseBeforeNextLook(modelId);
    Console::print("TranscriptionQueue: Model " + modelId + " cannot be read now; it is looked at again " +
                   (pause ? "in " + RetryPause::shown(*pause) : std::string("shortly")) + ", and its jobs run once it can be read.");
}

std::optional<TranscriptionQueue::ModelWaitReason> TranscriptionQueue::modelWaitReason() const
{
    if (!m_waitingForModelId)
        return std::nullopt;
    return modelWaitReasonOf(*m_waitingForModelId);
}

TranscriptionQueue::ModelWaitReason TranscriptionQueue::modelWaitReasonOf(const std::string &modelId) const
{
    const Clock::SteadyTime now = (m_services.clock ? *m_services.clock : Clock::system()).steadyNow();
    using Kind = ModelWaitReason::Kind;
    if (m_modelPause && m_modelPause->modelId == modelId) {
        std::optional<Clock::Duration> left;
        if (m_modelPause->until > now)
            left = m_modelPause->until - now;
        return ModelWaitReason{modelId, Kind::cannotBeLoadedNow, m_modelPause->reason, left};
    }
    const ModelManager *models = m_services.modelManager;
    if (!models)
        return ModelWaitReason{modelId, Kind::notInstalled, {}, std::nullopt};
    const std::string reason = models->folderProblem(modelId).value_or("");
    if (models->cannotBeReadNow(modelId))
        return ModelWaitReason{modelId, Kind::cannotBeReadNow, reason, models->pauseBeforeNextLook(modelId)};
    switch (models->folderState(modelId)) {
    case ModelManager::FolderState::tooLarge:
    case ModelManager::FolderState::installed: // refused by the engine since the catalogue's look
        return ModelWaitReason{modelId, Kind::cannotBeLoadedNow, reason, std::nullopt};
    case ModelManager::FolderState::missing:
        // A models folder that cannot be used leaves every model missing, with why.
        return ModelWaitReason{modelId, reason.empty() ? Kind::notInstalled : Kind::doesNotLoad, reason, std::nullopt};
    default:
        return ModelWaitReason{modelId, Kind::doesNotLoad, reason, std::nullopt};
    }
}

std::optional<Clock::Duration> TranscriptionQueue::jobPauseLeft(std::int64_t jobId) const
{
    const auto pause = m_jobPauses.find(jobId);
    if (pause == m_jobPauses.end())
        return std::nullopt;
    const Clock::SteadyTime now = (m_services.clock ? *m_services.clock : Clock::system()).steadyNow();
    if (pause->second.until <= now)
        return std::nullopt;
    return pause->second.until - now;
}

void TranscriptionQueue::forgetPausesOfJobsNotIn(const std::vector<TranscriptionJobRecord> &pending)
{
    std::erase_if(m_jobPauses, [&pending](const auto &entry) {
        return std::none_of(pending.begin(), pending.end(), [&entry](const TranscriptionJobRecord &job) { return job.id == entry.first; });
    });
}

std::optional<TranscriptionJobRecord> TranscriptionQueue::firstDueJob(const std::vector<TranscriptionJobRecord> &pending)
{
    const Clock::SteadyTime now = clock().steadyNow();
    for (const TranscriptionJobRecord &job : pending) {
        const auto pause = m_jobPauses.find(job.id);
        if (pause == m_jobPauses.end() || now >= pause->second.until)
            return job;
    }
    return std::nullopt;
}

bool TranscriptionQueue::waitsOutModelPause(const std::string &modelId)
{
    const Clock::SteadyTime now = clock().steadyNow();
    if (m_modelPause && (m_modelPause->modelId != modelId || m_modelPause->identity != modelManager().folderIdentity(modelId) ||
                         now >= m_modelPause->until))
        m_modelPause.reset();
    if (!m_modelPause)
        return false;
    // Looked at again when the pause ends (and on each of the catalogue's
    // looks, which see a change of the folder), within the model wait, so
    // that a clock moved on is seen.
    setWaitingForModel(modelId);
    lookAfter(std::clamp(std::chrono::ceil<std::chrono::milliseconds>(m_modelPause->until - now), std::chrono::milliseconds(0),
                         m_pauses.modelWait));
    return true;
}

void TranscriptionQueue::setWaitingForModel(std::optional<std::string> modelId)
{
    if (modelId == m_waitingForModelId)
        return;
    m_waitingForModelId = std::move(modelId);
    emit waitingForModelChanged();
}

void TranscriptionQueue::processJob(const TranscriptionJobRecord &job)
{
    // The row reads "running" before the line announces it, so a process that
    // ends from here on leaves a job that the next start counts as interrupted.
    // A row the store does not take now leaves the job pending, looked at again.
    if (const std::optional<StoreFailure> refused = m_database.updateJobStatus(job.id, "running")) {
        Console::print("TranscriptionQueue: Job " + std::to_string(job.id) + " cannot start now: its row could not be marked running: " +
                       oneLine(refused->message));
        lookAfter(m_pauses.modelWait);
        return;
    }
    Console::print("TranscriptionQueue: Processing job " + std::to_string(job.id) + " for audio segment " +
                   std::to_string(job.audioSegmentId));
    ++m_generation;
    m_unloadTimer.stop();
    setProcessing(true);
    setCurrentJob(job);
    setProgress(0);

    const std::uint64_t generation = m_generation;
    engine().ensureModelLoaded(job.modelId, [this, alive = QPointer<TranscriptionQueue>(this), job,
                                              generation](std::optional<TranscriptionEngineError> error) {
        if (!alive || m_stopped || generation != m_generation)
            return;
        // Cancelled for its recording's deletion while the model loaded: the
        // recording is never opened.
        if (m_cancelledJobId == job.id) {
            finishJob(job, std::pair(std::string(TranscriptionJobError::stopped().what()),
                                     std::string(TranscriptionJobError::stopped().what())));
            return;
        }
        // A model that no longer fits in memory, or whose folder changed
        // since the catalogue's look or while it loaded (gone, replaced,
        // written, a link put in a model's place), or does not load, holds
        // its job back, as a model that is not there does, rather than fail
        // it: a change of the folder may mend it, and the job runs once the
        // folder loads. The catalogue's next look says why.
        using Kind = TranscriptionEngineError::Kind;
        // A model the engine tries again after a pause holds its jobs back
        // until then, or until its folder changes: they are not taken again
        // (no row marked, no folder read) before.
        if (error && (error->kind() == Kind::modelTooLarge || error->kind() == Kind::modelUnreachable ||
                      error->kind() == Kind::modelNotFound)) {
            const std::optional<Clock::SteadyTime> until =
                error->retryAfter() ? std::optional(clock().steadyNow() + *error->retryAfter()) : std::nullopt;
            writeJobRow({job, "pending", [this, id = job.id] { return m_database.updateJobStatus(id, "pending"); },
                         [this, job, until, payload = error->payload()] {
                             leaveCurrentJob();
                             const std::string modelId = job.modelId.value_or(modelManager().selectedModelId());
                             if (until) {
                                 m_modelPause = ModelPause{modelId, modelManager().folderIdentity(modelId), *until,
                                                           withoutOwnWhen(payload)};
                                 setWaitingForModel(modelId);
                             }
                             lookAfter(m_pauses.modelWait);
                         }});
            return;
        }
        if (error) {
            // A load that named no cause counts as one of the job's few tries.
            finishJob(job, std::pair(std::string(error->what()), error->localizedDescription()), error->namedCause());
            return;
        }
        m_run = std::make_shared<TranscriptionJobRun>(*this, job, generation);
        m_run->setHeld(m_holds > 0);
        m_jobThread->post([this, run = m_run, job] {
            auto failure = run->run();
            run->cleanupTempFiles();
            QueuedCall::post(this, [this, run, job, failure = std::move(failure)] {
                if (m_run != run)
                    return;
                m_run.reset();
                // A recording deleted before the run began: its cancel came
                // before the job was taken (a Delete All waiting for the recorder).
                if (run->foundRecordingDeleted())
                    m_cancelledJobId = job.id;
                finishJob(job, failure, run->failureCause(), run->leftOutNote());
            });
        });
    });
}

void TranscriptionQueue::finishJob(const TranscriptionJobRecord &job, std::optional<std::pair<std::string, std::string>> failure,
                                   std::optional<FailureCause> cause, const std::optional<std::string> &completionNote)
{
    const bool cancelled = failure && m_cancelledJobId == job.id;
    // A failure that names no cause is tried again as one of the moment, a
    // few times at most: a fault of the program's fails every attempt alike.
    if (failure && !cancelled && (!cause || isOfTheMoment(*cause))) {
        switch (waitsToRunAgain(job, *failure, cause ? CauseNamed::yes : CauseNamed::no)) {
        case RunAgain::afterPause:
            return;
        case RunAgain::neverForItsLength: {
            // Failed so for too long: the last reason is its failure.
            const std::string message = oneLine("It could not be transcribed for " + std::to_string(longestJobWait.count()) +
                                                " hours: " + failure->second + ". It is not tried again; the recording is kept.");
            failure = std::pair(message, message);
            break;
        }
        case RunAgain::neverForItsCount:
            break; // its own reason is its failure
        }
    }
    // A job that waited said why on its row while pending; its end writes the
    // row's message anew (a completed job's note, or none).
    m_jobPauses.erase(job.id);
    const std::string id = std::to_string(job.id);
    const auto ended = [this, job, succeeded = !failure] {
        leaveCurrentJob();
        refreshPendingJobCount();
        emit jobFinished(job.audioSegmentId, succeeded);
        m_unloadTimer.start(m_pauses.unloadModels);
        lookAfter(std::chrono::milliseconds(0));
    };
    if (cancelled) {
        // Stopped for its recording's deletion: said as that, not as a failure
        // of the queue. A deletion that has not removed the recording (yet)
        // leaves the job failed with the reason, so it does not start again
        // under the deletion's feet.
        if (!m_database.getAudioSegment(job.audioSegmentId)) {
            Console::print("TranscriptionQueue: Job " + id + " cancelled: its recording was deleted");
            ended();
            return;
        }
        Console::print("TranscriptionQueue: Job " + id + " cancelled: its recording is being deleted");
        writeJobRow({job, "failed",
                     [this, job] { return m_database.updateJobStatus(job.id, "failed", std::string(cancelledForDeletion)); },
                     ended});
    } else if (!failure) {
        writeJobRow({job, "completed", [this, job, completionNote] { return m_database.updateJobStatus(job.id, "completed", completionNote); },
                     [id, ended] {
                         Console::print("TranscriptionQueue: Job " + id + " completed");
                         ended();
                     }});
    } else {
        writeJobRow({job, "failed", [this, job, reason = oneLine(failure->second)] { return m_database.updateJobStatus(job.id, "failed", reason); },
                     [id, ended, reason = oneLine(failure->first)] {
                         Console::print("TranscriptionQueue: Job " + id + " failed: " + reason);
                         ended();
                     }});
    }
}

void TranscriptionQueue::writeJobRow(RowWrite row)
{
    const std::optional<StoreFailure> refused = row.write();
    if (!refused) {
        row.then();
        return;
    }
    ++row.failures;
    const std::string id = std::to_string(row.job.id);
    // A refusal that names no cause, or names what the store holds, fails
    // every write alike: tried a bounded few times, never for hours.
    const bool ofTheMoment = refused->cause && isOfTheMoment(*refused->cause);
    if (!ofTheMoment && row.failures >= maximumAttemptsWithoutCause) {
        Console::print("TranscriptionQueue: Job " + id + " could not be marked " + row.what + ": " + oneLine(refused->message) +
                       "; its row stays as it was, and the next start takes the job as cut short");
        leaveCurrentJob();
        refreshPendingJobCount();
        lookAfter(std::chrono::milliseconds(0));
        return;
    }
    const std::chrono::seconds wait = RetryPause::after(row.failures);
    Console::print("TranscriptionQueue: Job " + id + " could not be marked " + row.what + " now: " + oneLine(refused->message) +
                   "; it is written again in " + RetryPause::shown(wait));
    row.until = clock().steadyNow() + wait;
    m_unwrittenRow = std::move(row);
    lookAfter(std::min<std::chrono::milliseconds>(wait, m_pauses.modelWait));
}

TranscriptionQueue::RunAgain TranscriptionQueue::waitsToRunAgain(const TranscriptionJobRecord &job,
                                                                  const std::pair<std::string, std::string> &failure,
                                                                  CauseNamed named)
{
    // What may pass (a track that could not be read now, a module that did
    // not load, memory) does not fail the job: it waits, said as what it is,
    // and runs again after a pause that grows with each such failure in a
    // row, while the jobs after it run. When the failures began, and how
    // many named no cause, is read from the job's row, where every wait
    // keeps it: neither a restart nor a listing that failed starts it anew.
    const Clock::SteadyTime now = clock().steadyNow();
    const Clock::SystemTime since = job.waitingSince.value_or(clock().now());
    if (clock().now() - since >= longestJobWait)
        return RunAgain::neverForItsLength;
    const int withoutCause = job.failuresWithoutCause + (named == CauseNamed::no ? 1 : 0);
    if (withoutCause >= maximumAttemptsWithoutCause)
        return RunAgain::neverForItsCount;
    const auto earlier = m_jobPauses.find(job.id);
    JobPause pause = earlier != m_jobPauses.end() ? earlier->second : JobPause{};
    const std::chrono::seconds wait = RetryPause::after(++pause.failures);
    pause.until = now + wait;
    m_jobPauses[job.id] = pause;
    Console::print("TranscriptionQueue: Job " + std::to_string(job.id) + " cannot run now: " + oneLine(failure.first) +
                   "; it is tried again in " + RetryPause::shown(wait));
    writeJobRow({job, "pending",
                 [this, job, since, withoutCause,
                  message = oneLine("Not transcribed yet: " + failure.second + ". It is tried again after a pause.")] {
                     return m_database.holdTranscriptionJob(job.id, message, since, withoutCause);
                 },
                 [this] {
                     leaveCurrentJob();
                     lookAfter(std::chrono::milliseconds(0));
                 }});
    return RunAgain::afterPause;
}

void TranscriptionQueue::leaveCurrentJob()
{
    ++m_generation; // progress of the job's run that is still under way is dropped
    m_cancelledJobId.reset();
    setProcessing(false);
    setCurrentJob(std::nullopt);
    setProgress(0);
}

void TranscriptionQueue::unloadIdleModels()
{
    if (m_stopped || m_isProcessing)
        return;
    // A model of a few hundred megabytes, and the heap grown by the job's
    // buffers, would otherwise stay with the process until the next job.
    Console::print("TranscriptionQueue: No job for a while; unloading the speech and speaker models");
    if (engine().isReady())
        engine().unloadModel();
    if (m_services.diarizer) // taken at the first diarization; none yet, nothing loaded
        m_services.diarizer->releaseModels();
    ProcessSettings::releaseFreeHeap();
}

void TranscriptionQueue::setProcessing(bool processing)
{
    if (processing == m_isProcessing)
        return;
    m_isProcessing = processing;
    emit isProcessingChanged(processing);
}

void TranscriptionQueue::setCurrentJob(std::optional<TranscriptionJobRecord> job)
{
    m_currentJob = std::move(job);
    emit currentJobChanged();
}

void TranscriptionQueue::setProgress(double progress)
{
    if (progress == m_transcriptionProgress)
        return;
    m_transcriptionProgress = progress;
    emit transcriptionProgressChanged(progress);
}

void TranscriptionQueue::postProgress(std::uint64_t generation, double progress)
{
    QueuedCall::post(this, [this, generation, progress] {
        if (generation == m_generation && m_isProcessing)
            setProgress(progress);
    });
}

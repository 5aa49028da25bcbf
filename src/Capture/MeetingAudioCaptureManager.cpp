#include "Capture/MeetingAudioCaptureManager.h"

#include "Capture/MeetingAudioError.h"
#include "Capture/MicrophoneCapture.h"
#include "Capture/SystemAudioCapture.h"
#include "OCR/TranscriptionQueue.h"
#include "Platform/Core/ConfinedFolder.h"
#include "Platform/Core/Console.h"
#include "Platform/Core/DateFormatting.h"
#include "Platform/Core/FileIO.h"
#include "Platform/Core/QueuedCall.h"
#include "Platform/Core/SchedulingPriority.h"
#include "Platform/Core/UserDefaults.h"
#include "Security/AppPaths.h"
#include "Security/FileEncryptor.h"
#include "Security/MediaFileNames.h"
#include "Storage/Database.h"
#include "Storage/Records.h"
#include "Storage/TimeFormatting.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <system_error>
#include <thread>
#include <tuple>

namespace fs = std::filesystem;

namespace {

// What the log says when the microphone's recording is moved or lost.
std::string configurationChangeLine(MicrophoneCapture::ConfigurationChange change)
{
    switch (change) {
    case MicrophoneCapture::ConfigurationChange::newDefaultSource:
        return "Audio configuration changed: the sound server has a new default microphone";
    case MicrophoneCapture::ConfigurationChange::sourceLost:
        return "Audio configuration changed: the microphone being recorded went away";
    case MicrophoneCapture::ConfigurationChange::soundServerLost:
        break;
    }
    return "The sound server went away: the microphone is recorded again once it is back";
}


constexpr const char *micSuffix = "-mic.m4a";
constexpr const char *systemSuffix = "-system.m4a";
// The least time between a stop and the sealing of its tracks.
constexpr auto sealDelay = std::chrono::milliseconds(200);
// How often a sealing that failed for want of space is tried again.
constexpr auto sealRetryInterval = std::chrono::seconds(2);

// Whether a sealing failed for want of space, which freeing some cures.
bool isOutOfSpace(const std::exception &error)
{
    const auto *file = dynamic_cast<const FileError *>(&error);
    return file && (file->errorNumber() == ENOSPC || file->errorNumber() == EDQUOT);
}

void print(const std::string &message)
{
    Console::print("MeetingAudioCaptureManager: " + message);
}

bool endsWith(const std::string &text, const std::string &suffix)
{
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Whether any track of a recording with this stem is in the day folder, plain
// or sealed (a link in a track's place counts as there).
bool stemTaken(const ConfinedFolder &dayFolder, const std::string &stem)
{
    for (const char *suffix : {micSuffix, systemSuffix}) {
        const std::string track = stem + suffix;
        if (dayFolder.entry(track) || dayFolder.entry(track + ".enc"))
            return true;
    }
    return false;
}

// "meeting-HH-mm-ss", or with "-2", "-3", ... after it when a recording of the
// same second already has its files in the folder.
std::string freeStem(const ConfinedFolder &dayFolder, Clock::SystemTime startTime)
{
    const std::string base = "meeting-" + DateFormatting::format(startTime, "HH-mm-ss");
    std::string stem = base;
    for (int number = 2; stemTaken(dayFolder, stem); ++number)
        stem = base + "-" + std::to_string(number);
    return stem;
}

// The error number a refused creation throws with: the system's own when a
// call failed (EACCES, ENOSPC, ...), so that a full disk reads as one, else
// the one that names what was found in the way.
int errorNumberOf(const ConfinedFileError &error)
{
    if (error.errorNumber() != 0)
        return error.errorNumber();
    switch (error.kind()) {
    case ConfinedFileError::Kind::exists:
        return EEXIST;
    case ConfinedFileError::Kind::link:
    case ConfinedFileError::Kind::loop:
        return ELOOP;
    case ConfinedFileError::Kind::notFolder:
        return ENOTDIR;
    case ConfinedFileError::Kind::missing:
        return ENOENT;
    default:
        return EIO;
    }
}

// A start's failure to make its folder or a track: a call that failed
// otherwise than with "nothing is there" has the failed look's cause (it may
// pass, also when the system said "permission denied" of a folder on the way);
// what was found in the way is the content's.
FileError creationFailure(const std::string &what, const ConfinedFileError &error)
{
    const int number = errorNumberOf(error);
    if (error.isFailedLook())
        return FileError::ofLook(what, number);
    return FileError::withMessage(what + ": " + error.reason(), number);
}

std::shared_future<void> alreadyClosed()
{
    std::promise<void> closed;
    closed.set_value();
    return closed.get_future().share();
}

MeetingAudioCaptureManager::Options standardOptions()
{
    MeetingAudioCaptureManager::Options options;
    options.store = [] {
        MeetingAudioCaptureManager::Store store;
        store.database = &Database::shared();
        store.transcriptionQueue = &TranscriptionQueue::shared();
        store.encryptor = &FileEncryptor::shared();
        store.audioFolder = AppPaths::dataRoot() / "audio";
        return store;
    };
    options.defaults = &UserDefaults::standard();
    return options;
}

} // namespace

MeetingAudioCaptureManager &MeetingAudioCaptureManager::shared()
{
    static MeetingAudioCaptureManager manager(standardOptions());
    return manager;
}

MeetingAudioCaptureManager::MeetingAudioCaptureManager(Options options)
    : m_options(std::move(options)), m_self(std::make_shared<MeetingAudioCaptureManager *>(this))
{
}

MeetingAudioCaptureManager::~MeetingAudioCaptureManager()
{
    *m_self = nullptr;
    // A sealing under way is finished; one waiting for space is left to the next launch.
    m_sealRetryStop.request();
}

double MeetingAudioCaptureManager::recordingDuration() const
{
    if (!m_isRecording)
        return 0;
    return std::chrono::duration<double>(m_options.clock->steadyNow() - m_startedAt).count();
}

void MeetingAudioCaptureManager::observeIsRecording(RecordingObserver observer)
{
    observer(m_isRecording);
    m_observers.push_back(std::move(observer));
}

void MeetingAudioCaptureManager::observeAudioLoss(std::function<void()> observer)
{
    m_audioLossObservers.push_back(std::move(observer));
}

void MeetingAudioCaptureManager::observeRecordingSaved(std::function<void()> observer)
{
    m_savedObservers.push_back(std::move(observer));
}

void MeetingAudioCaptureManager::publishRecordingSaved()
{
    const std::vector<std::function<void()>> observers = m_savedObservers;
    for (const auto &observer : observers)
        observer();
}

void MeetingAudioCaptureManager::publishAudioLoss(bool microphone, bool systemAudio)
{
    if (m_isMicrophoneLost == microphone && m_isSystemAudioLost == systemAudio)
        return;
    m_isMicrophoneLost = microphone;
    m_isSystemAudioLost = systemAudio;
    tellAudioLossObservers();
}

void MeetingAudioCaptureManager::publishWritingFailed(bool microphone, bool systemAudio)
{
    if (m_isMicrophoneWriteFailing == microphone && m_isSystemWriteFailing == systemAudio)
        return;
    m_isMicrophoneWriteFailing = microphone;
    m_isSystemWriteFailing = systemAudio;
    tellAudioLossObservers();
}

void MeetingAudioCaptureManager::publishWaitingToSeal(bool waiting)
{
    if (m_isWaitingToSeal == waiting)
        return;
    m_isWaitingToSeal = waiting;
    tellAudioLossObservers();
}

void MeetingAudioCaptureManager::tellAudioLossObservers()
{
    const std::vector<std::function<void()>> observers = m_audioLossObservers;
    for (const auto &observer : observers)
        observer();
}

void MeetingAudioCaptureManager::setHeadphoneState(std::function<bool()> isHeadphoneConnected)
{
    m_options.isHeadphoneConnected = std::move(isHeadphoneConnected);
}

const MeetingAudioCaptureManager::Store &MeetingAudioCaptureManager::store()
{
    if (!m_store)
        m_store = m_options.store ? m_options.store() : Store{};
    return *m_store;
}

// The captures live as long as their connection; a lost server gets a new
// connection (each attempt bounded by its timeout) and new captures.
void MeetingAudioCaptureManager::prepareCaptures()
{
    if (m_connection && m_connection->isConnected() && m_mic && m_system)
        return;
    m_connection = PulseConnection::open(m_options.soundServer);
    if (!m_connection)
        throw MeetingAudioError(MeetingAudioError::Code::noSoundServer);
    std::weak_ptr<MeetingAudioCaptureManager *> self = m_self;
    MicrophoneCapture::Options mic;
    mic.connection = m_connection;
    mic.clock = m_options.clock;
    mic.onConfigurationChange = [self](MicrophoneCapture::ConfigurationChange change) {
        if (const auto owner = self.lock(); owner && *owner)
            (*owner)->handleAudioConfigChange(configurationChangeLine(change));
    };
    mic.onAudioLost = [self](bool lost) {
        if (const auto owner = self.lock(); owner && *owner)
            (*owner)->publishAudioLoss(lost, (*owner)->m_isSystemAudioLost);
    };
    mic.onWritesFailing = [self](bool failing) {
        if (const auto owner = self.lock(); owner && *owner)
            (*owner)->publishWritingFailed(failing, (*owner)->m_isSystemWriteFailing);
    };
    m_mic = std::make_unique<MicrophoneCapture>(std::move(mic));
    SystemAudioCapture::Options system;
    system.connection = m_connection;
    system.ownProcessId = m_options.ownProcessId;
    system.beforeTrackCloses = m_options.beforeSystemTrackCloses;
    system.clock = m_options.clock;
    system.onAudioLost = [self](bool lost) {
        if (const auto owner = self.lock(); owner && *owner)
            (*owner)->publishAudioLoss((*owner)->m_isMicrophoneLost, lost);
    };
    system.onWritesFailing = [self](bool failing) {
        if (const auto owner = self.lock(); owner && *owner)
            (*owner)->publishWritingFailed((*owner)->m_isMicrophoneWriteFailing, failing);
    };
    m_system = std::make_unique<SystemAudioCapture>(std::move(system));
}

void MeetingAudioCaptureManager::startMeetingRecording(const std::string &meetingApp,
                                                       const std::optional<std::string> &)
{
    if (m_isRecording) {
        print("Already recording");
        return;
    }

    std::string setting = "auto";
    if (m_options.defaults)
        setting = m_options.defaults->string("audioCaptureSource").value_or("auto");
    const bool headphones = m_options.isHeadphoneConnected && m_options.isHeadphoneConnected();
    if (setting == "auto") {
        print(std::string("Auto mode - recording both tracks (headphones: ") + (headphones ? "true" : "false") + ")");
        setting = "both";
    }
    const bool recordsMic = setting == "mic" || setting == "both";
    const bool recordsSystem = setting == "system" || setting == "both";
    print("Starting meeting recording for " + meetingApp + " (source: " + setting + ")");

    const Store &target = store();
    const Clock::SystemTime startTime = m_options.clock->now();
    const Clock::SteadyTime startedAt = m_options.clock->steadyNow();
    // The day folder is made below the data root through descriptors, never
    // following a link: an audio or day folder that is a link fails the start
    // rather than leading the tracks outside the root.
    const fs::path dataRoot = target.audioFolder.parent_path();
    const fs::path dayInRoot = target.audioFolder.filename() / DateFormatting::format(startTime, "yyyy/MM/dd");
    const fs::path dayFolder = dataRoot / dayInRoot;

    std::vector<fs::path> createdFolders;
    std::vector<fs::path> createdFiles;
    fs::path micPath, systemPath;
    std::int64_t segmentId = -1;
    try {
        std::optional<ConfinedFolder> day;
        try {
            day = ConfinedFolder(dataRoot).makePrivateFolder(dayInRoot, &createdFolders);
        } catch (const ConfinedFileError &error) {
            throw creationFailure("Could not create the folder " + dayFolder.string(), error);
        }
        const std::string stem = freeStem(*day, startTime);
        micPath = dayFolder / (stem + micSuffix);
        systemPath = dayFolder / (stem + systemSuffix);
        // Each track is created private and anew in the day folder (never
        // through a link in its place); its writer then fills it through that
        // same descriptor, whatever takes the name meanwhile.
        FileDescriptor micFile, systemFile;
        for (auto &[recorded, path, file] : {std::tuple{recordsMic, micPath, &micFile},
                                             std::tuple{recordsSystem, systemPath, &systemFile}}) {
            if (!recorded)
                continue;
            if (m_options.beforeTrackCreated)
                m_options.beforeTrackCreated(path);
            try {
                *file = day->createFile(path.filename());
            } catch (const ConfinedFileError &error) {
                // Something took the name since it was found free: never written through.
                throw creationFailure("Could not create the file " + path.string(), error);
            }
            createdFiles.push_back(dayInRoot / path.filename());
        }
        if (recordsMic || recordsSystem)
            prepareCaptures();
        if (recordsMic)
            m_mic->setupMicCapture(micPath, std::move(micFile));
        if (recordsSystem) {
            m_system->setupSystemAudioFile(systemPath, std::move(systemFile));
            m_system->setupSystemAudioCapture();
        }
        if (recordsMic)
            m_mic->start();
        if (recordsSystem)
            m_system->start();

        // The row comes before anything is published: a recording without one
        // could never be listed or transcribed.
        AudioSegmentRecord row;
        row.startTime = TimeFormatting::iso8601(startTime);
        row.audioPath = (recordsSystem && !recordsMic ? systemPath : micPath).string();
        if (recordsMic && recordsSystem)
            row.source = std::string("meeting:both:") + (headphones ? "headphones" : "speakers");
        else
            row.source = "meeting:" + setting;
        row.isMeeting = true;
        row.meetingApp = meetingApp;
        segmentId = target.database ? target.database->insertAudioSegment(row) : -1;
        if (segmentId < 1)
            throw MeetingAudioError(MeetingAudioError::Code::recordingRowFailed);
    } catch (...) {
        undoStart(dataRoot, createdFolders, createdFiles);
        throw;
    }

    m_recordingStartTime = startTime;
    m_startedAt = startedAt;
    m_currentSegmentId = segmentId;
    m_currentMicAudioPath = recordsMic ? std::optional(micPath) : std::nullopt;
    m_currentSystemAudioPath = recordsSystem ? std::optional(systemPath) : std::nullopt;
    publishStarted(meetingApp);

    std::string tracks;
    if (recordsMic)
        tracks = "mic";
    if (recordsSystem)
        tracks += tracks.empty() ? "system" : " + system";
    print("Recording started (" + tracks + ")");
}

// A start that failed takes back all it set up: no stream stays open on the
// server, no track file or folder of its own stays on disk.
void MeetingAudioCaptureManager::undoStart(const fs::path &dataRoot, const std::vector<fs::path> &createdFolders,
                                           const std::vector<fs::path> &createdFiles)
{
    if (m_mic)
        m_mic->stop();
    if (m_system)
        m_system->stop();
    if (createdFolders.empty() && createdFiles.empty())
        return;
    // Taken back below the data root as they were made, never through a link.
    try {
        const ConfinedFolder root(dataRoot);
        for (const fs::path &file : createdFiles)
            root.remove(file);
        for (auto folder = createdFolders.rbegin(); folder != createdFolders.rend(); ++folder)
            root.removeFolderIfEmpty(*folder); // only while empty
    } catch (const ConfinedFileError &error) {
        print(std::string("Could not take back a failed start: ") + error.what());
    }
}

void MeetingAudioCaptureManager::stopMeetingRecording()
{
    if (!m_isRecording) {
        print("Not currently recording");
        return;
    }
    print("Stopping meeting recording");

    const std::optional<fs::path> micPath = m_currentMicAudioPath;
    const std::optional<fs::path> systemPath = m_currentSystemAudioPath;
    const std::optional<std::int64_t> segmentId = m_currentSegmentId;
    const Clock::SystemTime endTime = m_options.clock->now();
    const double duration = std::chrono::duration<double>(m_options.clock->steadyNow() - m_startedAt).count();
    const auto stoppedAt = std::chrono::steady_clock::now();

    // The streams stop now; each track closes on its writer queue after the
    // buffers already received, and says so through its future.
    std::vector<Track> tracks;
    if (micPath)
        tracks.push_back({*micPath, m_mic ? m_mic->stopAndClose() : alreadyClosed()});
    if (systemPath)
        tracks.push_back({*systemPath, m_system ? m_system->stopAndClose() : alreadyClosed()});

    m_recordingStartTime.reset();
    m_currentSegmentId.reset();
    m_currentMicAudioPath.reset();
    m_currentSystemAudioPath.reset();
    publishStopped();

    // The row is completed, and the job queued, only once the sealing has run:
    // a process that ends before leaves the row "recording" for the next
    // launch's repair, which seals the tracks whatever the row says.
    print("Recording stopped, encrypting in background...");
    std::optional<StoppedRecording> stopped;
    if (segmentId)
        stopped = StoppedRecording{*segmentId, endTime, duration};
    seal(std::move(tracks), m_shuttingDown ? stoppedAt : stoppedAt + sealDelay, stopped);
}

void MeetingAudioCaptureManager::seal(std::vector<Track> tracks, std::chrono::steady_clock::time_point notBefore,
                                      std::optional<StoppedRecording> recording)
{
    const FileEncryptor *encryptor = store().encryptor;
    if (tracks.empty() || !encryptor) {
        if (recording)
            completeRecording(*recording);
        return;
    }
    {
        const std::lock_guard<std::mutex> hold(m_sealedLock);
        for (const Track &track : tracks)
            m_unsealed.emplace_back(track.path, std::string());
    }
    std::weak_ptr<MeetingAudioCaptureManager *> self = m_self;
    // A quit waits for its sealing: that one keeps the thread's priority.
    const bool lowerPriority = !m_shuttingDown;
    const fs::path dataRoot = store().audioFolder.parent_path();
    m_sealQueue.post([this, self, encryptor, dataRoot, tracks = std::move(tracks), notBefore, recording,
                      lowerPriority] {
        if (lowerPriority)
            SchedulingPriority::lowerCurrentThreadToUtility();
        // A sealing given up leaves the tracks not sealed yet plain and whole,
        // and its recording's row "recording": the next launch's repair seals
        // and completes them.
        std::string waitingFor; // why the track at hand waits: the disk is full
        const auto giveUpFrom = [this, &tracks, &waitingFor](auto track) {
            for (; track != tracks.end(); ++track)
                if (settle(track->path))
                    print("Audio file left for the next launch to encrypt: " + track->path.filename().string() +
                          (waitingFor.empty() ? "" : " (" + waitingFor + ")"));
        };
        const auto setWaiting = [this, self](bool waiting) {
            QueuedCall::postToApplication([self, waiting] {
                if (const auto owner = self.lock(); owner && *owner)
                    (*owner)->publishWaitingToSeal(waiting);
            });
        };
        if (!m_sealStop.sleepUntil(Clock::system(), notBefore)) {
            giveUpFrom(tracks.begin());
            return;
        }
        for (auto track = tracks.begin(); track != tracks.end(); ++track) {
            // Never a track whose writer may still add to it.
            while (track->closed.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
                if (m_sealStop.isRequested()) {
                    giveUpFrom(track);
                    return;
                }
            }
            // The track is reached from the data root through its day folder's
            // descriptor, never through a link: one put on the way since the
            // recording began leads nowhere, and what it leads to stays as it is.
            const std::string name = track->path.filename().string();
            std::optional<ConfinedFolder> day;
            try {
                const fs::path relative = track->path.lexically_relative(dataRoot);
                if (ConfinedFolder::isInside(relative) && relative.has_parent_path())
                    day = ConfinedFolder(dataRoot).folderIfPresent(relative.parent_path());
                if (day && !day->entry(name))
                    day.reset();
            } catch (const ConfinedFileError &error) {
                settle(track->path);
                print(std::string("Failed to encrypt audio: ") + error.what());
                continue;
            }
            if (!day) {
                settle(track->path);
                continue;
            }
            // A full disk is tried again, as the capture tries its writes,
            // until the sealing succeeds or the application quits; the
            // recording meanwhile waits, not completed and with no job.
            for (bool sealed = false; !sealed;) {
                try {
                    encryptor->sealInFolder(*day, name, &m_sealStop);
                    settle(track->path);
                    print("Audio file encrypted: " + track->path.filename().string());
                    sealed = true;
                } catch (const SealingStopped &) {
                    giveUpFrom(track);
                    return;
                } catch (const PlainFileNotRemoved &error) {
                    settle(track->path);
                    print("Audio file encrypted, but the plain file could not be deleted: " + std::string(error.what()));
                    sealed = true;
                } catch (const std::exception &error) {
                    if (!isOutOfSpace(error)) {
                        // The plain track stays; the next launch seals it. A
                        // link or a second name of another file in its place
                        // (which may be any of the user's) was refused by its
                        // name: never read, sealed nor removed.
                        settle(track->path);
                        print(std::string("Failed to encrypt audio: ") + error.what());
                        break;
                    }
                    if (waitingFor.empty()) {
                        waitingFor = "the disk is full";
                        noteWaiting(track->path, waitingFor);
                        print(std::string("Failed to encrypt audio: ") + error.what() + "; trying again every " +
                              std::to_string(sealRetryInterval.count()) + " s");
                        setWaiting(true);
                    }
                    if (!m_sealRetryStop.sleepFor(Clock::system(), sealRetryInterval)) {
                        giveUpFrom(track);
                        return;
                    }
                }
            }
            if (!waitingFor.empty()) {
                waitingFor.clear();
                setWaiting(false);
            }
        }
        if (!recording)
            return;
        // The sealing queue goes before the rest of the recorder: `this` is alive here.
        {
            const std::lock_guard<std::mutex> hold(m_sealedLock);
            m_sealed.push_back(*recording);
        }
        QueuedCall::postToApplication([self] {
            if (const auto owner = self.lock(); owner && *owner)
                (*owner)->completeSealedRecordings();
        });
    });
}

void MeetingAudioCaptureManager::completeSealedRecordings()
{
    std::vector<StoppedRecording> sealed;
    {
        const std::lock_guard<std::mutex> hold(m_sealedLock);
        sealed.swap(m_sealed);
    }
    for (const StoppedRecording &recording : sealed)
        completeRecording(recording);
}

void MeetingAudioCaptureManager::completeRecording(const StoppedRecording &recording)
{
    const Store &target = store();
    const std::string id = std::to_string(recording.segmentId);
    const bool transcribed = recording.duration >= minimumTranscribedDuration && target.transcriptionQueue;
    const Database::RecordingCompletion completion =
        target.database ? target.database->completeRecording(recording.segmentId, recording.endTime,
                                                             recording.duration,
                                                             transcribed ? Database::QueueTranscription::yes
                                                                         : Database::QueueTranscription::no)
                        : Database::RecordingCompletion{};
    if (!completion.completed) {
        // The row stays "recording": the next launch's repair completes it and
        // queues its transcription.
        print("Could not complete recording " + id + " in the database; the next launch repairs it");
        return;
    }
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f", recording.duration);
    print(std::string("Recording saved. Duration: ") + seconds + "s");
    publishRecordingSaved();
    if (completion.jobId < 1)
        return;
    print("Queuing transcription for segment " + id);
    target.transcriptionQueue->jobQueued(completion.jobId, recording.segmentId);
}

void MeetingAudioCaptureManager::sealPlainTracks()
{
    const Store &target = store();
    if (!target.database)
        return;
    const std::optional<std::vector<std::string>> recorded = target.database->getAllAudioPaths();
    if (!recorded)
        return;
    std::vector<Track> tracks;
    for (const std::string &audioPath : *recorded) {
        // Only the tracks in this data root's audio folder are sealed in place,
        // found there by their day folders and names whatever root the row was
        // written in: a path elsewhere is not Lumora's to change.
        // A track reached through a link is none of this root's, and is never sealed.
        for (const std::string &file : MediaFileNames::recordingFiles(audioPath)) {
            if (endsWith(file, ".enc") || !MediaFileNames::isOwnFile(MediaFileNames::Folder::audio, file))
                continue;
            try {
                const std::optional<ConfinedEntry> found =
                    ConfinedFolder(target.audioFolder.parent_path()).entry(target.audioFolder.filename() / file);
                if (found && found->type == ConfinedEntry::Type::file)
                    tracks.push_back({target.audioFolder / file, alreadyClosed()});
            } catch (const ConfinedFileError &) {
            }
        }
    }
    seal(std::move(tracks), std::chrono::steady_clock::now());
}

void MeetingAudioCaptureManager::waitForSealing()
{
    m_sealQueue.run([] {});
}

void MeetingAudioCaptureManager::beginShutDown()
{
    if (m_shuttingDown)
        return;
    m_shuttingDown = true;
    if (m_isRecording)
        stopMeetingRecording();
    // No recording runs: this only ends the captures' reconnection, whose
    // connecting a stop cuts short.
    if (m_mic)
        m_mic->stopAndClose();
    if (m_system)
        m_system->stopAndClose();
}

bool MeetingAudioCaptureManager::settle(const fs::path &track)
{
    const std::lock_guard<std::mutex> hold(m_sealedLock);
    const auto found = std::find_if(m_unsealed.begin(), m_unsealed.end(),
                                    [&track](const auto &entry) { return entry.first == track; });
    if (found == m_unsealed.end())
        return false;
    m_unsealed.erase(found);
    return true;
}

void MeetingAudioCaptureManager::noteWaiting(const fs::path &track, const std::string &why)
{
    const std::lock_guard<std::mutex> hold(m_sealedLock);
    for (auto &entry : m_unsealed)
        if (entry.first == track)
            entry.second = why;
}

bool MeetingAudioCaptureManager::shutDown(std::chrono::steady_clock::time_point deadline)
{
    beginShutDown();
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    const bool finished = m_sealQueue.waitUntilIdle(std::max(left, std::chrono::milliseconds(0)));
    if (!finished) {
        // The sealing under way stops at its next piece, the plain track whole,
        // and what is queued after it returns at once; neither is waited for.
        // The tracks not sealed yet are said now, each once: the sealing does
        // not say them again.
        m_sealStop.request();
        m_sealRetryStop.request();
        std::vector<std::pair<fs::path, std::string>> plain;
        {
            const std::lock_guard<std::mutex> hold(m_sealedLock);
            plain.swap(m_unsealed);
        }
        for (const auto &[track, why] : plain)
            print("Audio file left for the next launch to encrypt: " + track.filename().string() +
                  (why.empty() ? "" : " (" + why + ")"));
    }
    completeSealedRecordings();
    return finished;
}

void MeetingAudioCaptureManager::handleAudioConfigChange(const std::string &what)
{
    if (!m_isRecording)
        return;
    print(what);
    std::weak_ptr<MeetingAudioCaptureManager *> self = m_self;
    QueuedCall::postToApplication([self] {
        if (const auto owner = self.lock(); owner && *owner)
            (*owner)->restartAudioEngine();
    });
}

void MeetingAudioCaptureManager::restartAudioEngine()
{
    // A recording without the microphone track has nothing to restart.
    if (!m_isRecording || !m_currentMicAudioPath || !m_mic)
        return;
    m_mic->restartAudioEngine();
}

void MeetingAudioCaptureManager::publishStarted(const std::string &meetingApp)
{
    m_currentMeetingApp = meetingApp;
    if (!m_recordingStartTime) {
        m_recordingStartTime = m_options.clock->now();
        m_startedAt = m_options.clock->steadyNow();
    }
    setIsRecording(true);
}

void MeetingAudioCaptureManager::publishStopped()
{
    m_currentMeetingApp.reset();
    m_recordingStartTime.reset();
    publishAudioLoss(false, false);
    publishWritingFailed(false, false);
    setIsRecording(false);
}

void MeetingAudioCaptureManager::setIsRecording(bool value)
{
    if (m_isRecording == value)
        return;
    m_isRecording = value;
    // A copy, so that an observer may add another while it is told.
    const std::vector<RecordingObserver> observers = m_observers;
    for (const RecordingObserver &observer : observers)
        observer(value);
}

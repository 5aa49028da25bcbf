#include "OCR/TranscriptionJobRun.h"

#include "Audio/SpeakerAttribution.h"
#include "Audio/SpeakerDiarization.h"
#include "OCR/RecordingProcessing.h"
#include "OCR/TranscriptionQueue.h"
#include "Orvane/Core/Audio/AudioProcessor.h"
#include "Orvane/Utilities/TaskCancellation.h"
#include "Platform/Core/ConfinedFolder.h"
#include "Platform/Core/Console.h"
#include "Platform/Core/ExceptionDescription.h"
#include "Platform/Core/FileIO.h"
#include "Platform/Core/Paths.h"
#include "Platform/Core/QueuedCall.h"
#include "Platform/Core/UserDefaults.h"
#include "Platform/Core/WorkStopped.h"
#include "Security/FileEncryptor.h"
#include "Sonexa/Diarizer/Core/DiarizerError.h"
#include "Storage/Database.h"

#include <cerrno>
#include <limits>
#include <set>
#include <stdexcept>

namespace {

std::vector<TimeSpan> spansOf(const std::vector<AppTranscriptionSegment> &segments)
{
    std::vector<TimeSpan> spans;
    spans.reserve(segments.size());
    for (const AppTranscriptionSegment &segment : segments)
        spans.push_back({segment.startTime, segment.endTime});
    return spans;
}

std::size_t distinctCount(const std::vector<std::string> &labels)
{
    return std::set<std::string>(labels.begin(), labels.end()).size();
}

// Whether `failure` is the system refusing to open one of the run's own
// copies (EACCES, EPERM), which every step after prepareAudioFile() reads.
// Such a refusal is the content's for a user's file, but a copy Lumora wrote
// a moment before into its own runtime folder is refused only while
// something outside holds it so: the job waits and opens it again, never
// fails for good for it.
bool refusesOwnCopyNow(const std::exception &failure)
{
    const std::optional<int> errorNumber = fileErrorNumberIn(failure);
    return knownCauseOf(failure) == FailureCause::content && errorNumber && (*errorNumber == EACCES || *errorNumber == EPERM);
}

} // namespace

TranscriptionJobRun::TranscriptionJobRun(TranscriptionQueue &queue, TranscriptionJobRecord job, std::uint64_t generation)
    : m_queue(queue), m_job(std::move(job)), m_generation(generation)
{
}

TranscriptionJobRun::~TranscriptionJobRun()
{
    cleanupTempFiles();
}

std::optional<std::pair<std::string, std::string>> TranscriptionJobRun::run()
{
    try {
        const std::optional<AudioSegmentRecord> recording = m_queue.m_database.getAudioSegment(m_job.audioSegmentId);
        // A recording deleted since its job was taken is never opened.
        if (!recording && m_queue.m_database.isOpen()) {
            m_foundRecordingDeleted = true;
            throw TranscriptionJobError::stopped();
        }
        RecordingProcessing::processRecording(*this, recording ? recording->source : std::string());
        return std::nullopt;
    } catch (const TranscriptionEngineError &error) {
        m_failureCause = error.namedCause();
        return std::pair(std::string(error.what()), error.localizedDescription());
    } catch (const std::exception &error) {
        m_failureCause = knownCauseOf(error);
        const std::string reason = describeFailure(error);
        return std::pair(reason, reason);
    } catch (...) {
        m_failureCause = std::nullopt;
        return std::pair(std::string("unknown error"), std::string("unknown error"));
    }
}

void TranscriptionJobRun::requestStop()
{
    m_stop.request_stop();
    std::lock_guard hold(m_rendezvous->lock);
    m_rendezvous->stopping = true;
    m_rendezvous->changed.notify_all();
}

void TranscriptionJobRun::setHeld(bool held)
{
    std::lock_guard hold(m_rendezvous->lock);
    m_rendezvous->held = held;
    m_rendezvous->changed.notify_all();
}

void TranscriptionJobRun::checkStopped() const
{
    std::unique_lock hold(m_rendezvous->lock);
    m_rendezvous->changed.wait(hold, [this] { return !m_rendezvous->held || m_rendezvous->stopping; });
    if (m_rendezvous->stopping)
        throw TranscriptionJobError::stopped();
}

template<typename Value>
Value TranscriptionJobRun::awaitOnMainThread(std::function<void(std::function<void(Value)> deliver)> begin)
{
    auto slot = std::make_shared<std::optional<Value>>();
    std::shared_ptr<Rendezvous> rendezvous = m_rendezvous;
    checkStopped();
    QueuedCall::post(&m_queue, [rendezvous, slot, begin = std::move(begin)] {
        begin([rendezvous, slot](Value value) {
            std::lock_guard hold(rendezvous->lock);
            *slot = std::move(value);
            rendezvous->changed.notify_all();
        });
    });
    std::unique_lock hold(rendezvous->lock);
    // A value that comes while the run is held is taken once it is released.
    rendezvous->changed.wait(hold, [&] { return (slot->has_value() && !rendezvous->held) || rendezvous->stopping; });
    if (!slot->has_value())
        throw TranscriptionJobError::stopped();
    return std::move(**slot);
}

SmartSpeakerMode TranscriptionJobRun::effectiveSpeakerMode() const
{
    if (m_job.speakerMode)
        if (const auto mode = SmartSpeakerModes::fromRawValue(*m_job.speakerMode))
            return *mode;
    return SmartSpeakerModes::current(m_queue.defaults());
}

std::optional<std::filesystem::path> TranscriptionJobRun::prepareAudioFile(const std::string &plainPath)
{
    checkStopped();
    // A recording whose row names no file of this data root has none to read.
    if (plainPath.empty())
        return std::nullopt;
    const std::filesystem::path plain(plainPath);
    const std::filesystem::path sealed(plainPath + ".enc");
    std::string extension = plain.extension().string();
    if (!extension.empty())
        extension.erase(0, 1);

    const std::stop_token stop = m_stop.get_token();
    const auto openSealed = [&] {
        try {
            m_tempFiles.push_back(m_queue.encryptor().decryptToPrivateTemporaryFile(sealed, extension, stop));
        } catch (const WorkStopped &) {
            throw TranscriptionJobError::stopped();
        }
        return m_tempFiles.back();
    };
    // Nothing there is no sealed file; a look that fails otherwise leaves
    // unknown what is there, and the job waits for it.
    const auto sealedIsThere = [&sealed] {
        const std::optional<FileIO::Status> status = FileIO::statusAt(sealed, FileIO::Links::followed);
        return status && status->type == FileIO::Status::Type::file;
    };
    if (sealedIsThere())
        return openSealed();
    if (const std::optional<ConfinedFile> file = openPlainTrack(plain)) {
        // Copied, never moved: the recording keeps its file. In pieces, as a
        // sealed one is opened: a long recording is never in memory whole.
        m_tempFiles.push_back(Paths::writePrivateTemporaryFile(extension, [&](const Paths::PieceWriter &write) {
            for (std::uint64_t offset = 0;;) {
                if (stop.stop_requested())
                    throw TranscriptionJobError::stopped();
                const std::string piece = file->readUpTo(offset, std::uint64_t(1) << 20);
                if (piece.empty())
                    break;
                write(reinterpret_cast<const std::uint8_t *>(piece.data()), piece.size());
                offset += piece.size();
            }
        }));
        return m_tempFiles.back();
    }
    // The recorder seals a track just after it stops and then removes the
    // plain file: a second look at the sealed path catches that moment.
    if (sealedIsThere())
        return openSealed();
    return std::nullopt;
}

std::optional<ConfinedFile> TranscriptionJobRun::openPlainTrack(const std::filesystem::path &plain) const
{
    const std::filesystem::path root = m_queue.m_database.dataRoot();
    const std::filesystem::path relative = plain.lexically_normal().lexically_relative(root.lexically_normal());
    if (!ConfinedFolder::isInside(relative))
        return std::nullopt;
    try {
        return ConfinedFolder(root).openOwnFileIfPresent(relative, std::numeric_limits<std::uint64_t>::max());
    } catch (const ConfinedFileError &error) {
        if (error.kind() == ConfinedFileError::Kind::missing)
            return std::nullopt;
        // Said with the track's whole path; the cause stays the refusal's or the system's.
        std::throw_with_nested(std::runtime_error(error.couldNot("read")));
    }
}

void TranscriptionJobRun::cleanupTempFiles()
{
    for (const std::filesystem::path &file : m_tempFiles)
        FileIO::removeFile(file);
    m_tempFiles.clear();
}

AppTranscriptionResult TranscriptionJobRun::transcribe(const std::filesystem::path &copy, ProgressBand band)
{
    TranscriptionQueue *queue = &m_queue;
    const std::uint64_t generation = m_generation;
    TranscriptionEngine::Outcome outcome = awaitOnMainThread<TranscriptionEngine::Outcome>(
        [queue, generation, copy, band](std::function<void(TranscriptionEngine::Outcome)> deliver) {
            queue->engine().transcribe(
                copy, [queue, generation, band](double fraction) { queue->postProgress(generation, band.map(fraction)); },
                [deliver](TranscriptionEngine::Outcome result) { deliver(std::move(result)); });
        });
    if (auto *error = std::get_if<TranscriptionEngineError>(&outcome)) {
        if (refusesOwnCopyNow(*error))
            throw TranscriptionJobError(std::string(error->what()) + " (Lumora's own copy of the track, opened again later)",
                                        FailureCause::system);
        throw *error;
    }
    return std::get<AppTranscriptionResult>(std::move(outcome));
}

void TranscriptionJobRun::setProgress(double progress)
{
    m_queue.postProgress(m_generation, progress);
}

AudioEchoCancellation::SimilarityAnalysis TranscriptionJobRun::analyzeSimilarity(const std::filesystem::path &micCopy,
                                                                               const std::filesystem::path &systemCopy)
{
    checkStopped();
    try {
        return AudioEchoCancellation::analyzeSimilarityOnly(micCopy, systemCopy, m_stop.get_token());
    } catch (const WorkStopped &) {
        throw TranscriptionJobError::stopped();
    } catch (const AudioEchoCancellation::Error &error) {
        // Said of the same track, as one that cannot be read now.
        if (refusesOwnCopyNow(error))
            std::throw_with_nested(AudioEchoCancellation::Error::audioFileLoadFailed(error.reason(), error.file(), FailureCause::system));
        throw;
    }
}

std::vector<DiarizationTurn> TranscriptionJobRun::diarizeSamples(const std::filesystem::path &copy)
{
    checkStopped();
    std::vector<float> samples;
    try {
        // The loading looks at the stop between the pieces it decodes.
        const TaskCancellation::Scope cancellation(m_stop.get_token());
        samples = AudioProcessor::loadAudioAsFloatArray(copy.string());
    } catch (const CancellationError &) {
        throw TranscriptionJobError::stopped();
    } catch (const std::exception &error) {
        // A track that cannot be loaded now (its own copy refused for a
        // while among it) ends the job, which runs again whole, rather than
        // leaving its speakers unnumbered for good. A refusal of its bytes,
        // or a failure that names no cause, keeps one label per track.
        const std::optional<FailureCause> cause = refusesOwnCopyNow(error) ? FailureCause::system : knownCauseOf(error);
        if (cause && isOfTheMoment(*cause))
            std::throw_with_nested(TranscriptionJobError(describeFailure(error), *cause));
        throw;
    }
    TranscriptionQueue *queue = &m_queue;
    auto shared = std::make_shared<std::vector<float>>(std::move(samples));
    SpeakerDiarization::Outcome outcome = awaitOnMainThread<SpeakerDiarization::Outcome>(
        [queue, shared](std::function<void(SpeakerDiarization::Outcome)> deliver) {
            queue->diarizer().diarize(std::move(*shared), queue, [deliver](SpeakerDiarization::Outcome result) {
                deliver(std::move(result));
            });
        });
    if (!outcome.error)
        return std::move(outcome.turns);
    try {
        std::rethrow_exception(outcome.error);
    } catch (const DiarizerError &error) {
        // Speaker models whose weights give NaN or infinite values would label
        // everyone alike: the job fails with the diarizer's one line instead.
        if (error.code() == DiarizerError::Code::modelOutputNotFinite)
            throw TranscriptionJobError(error.what());
        if (error.code() == DiarizerError::Code::memoryAllocationFailed)
            std::throw_with_nested(TranscriptionJobError("Speaker analysis failed: " + describeFailure(error), FailureCause::memory));
        throw;
    } catch (const std::exception &error) {
        // Memory or the system failing now would leave the speakers
        // unnumbered for good: the job runs again whole instead. Models that
        // are absent or refused, a hub that did not answer, or a failure that
        // names no cause keep one label per track.
        if (const std::optional<FailureCause> cause = knownCauseOf(error);
            cause == FailureCause::memory || cause == FailureCause::system)
            std::throw_with_nested(TranscriptionJobError("Speaker analysis failed: " + describeFailure(error), *cause));
        throw;
    }
}

std::optional<std::vector<DiarizationTurn>> TranscriptionJobRun::turnsOrNone(const std::filesystem::path &copy,
                                                                             const std::string &failed,
                                                                             const std::string &instead)
{
    try {
        return diarizeSamples(copy);
    } catch (const TranscriptionJobError &) {
        throw; // ends the job: the queue stops, or the track cannot be analysed now
    } catch (...) {
        Console::print("TranscriptionQueue: " + failed + " (" + describeException(std::current_exception()) + ")" + instead);
        return std::nullopt;
    }
}

std::optional<std::vector<DiarizationTurn>> TranscriptionJobRun::diarizeTrack(const std::filesystem::path &copy,
                                                                              const std::string &name)
{
    std::optional<std::vector<DiarizationTurn>> found = turnsOrNone(copy, name + " diarization failed", "");
    if (!found)
        return std::nullopt;
    std::vector<DiarizationTurn> turns = std::move(*found);
    if (turns.empty()) {
        Console::print("TranscriptionQueue: " + name + " diarization produced no turns");
        return std::nullopt;
    }
    std::set<std::string> clusters;
    for (const DiarizationTurn &turn : turns)
        clusters.insert(turn.cluster);
    Console::print("TranscriptionQueue: " + name + " diarization - " + std::to_string(turns.size()) + " turns, " +
                   std::to_string(clusters.size()) + " clusters");
    return turns;
}

std::vector<std::string> TranscriptionJobRun::splitBucketsIntoSpeakers(const std::vector<std::string> &baseSpeakers,
                                                                       const std::vector<AppTranscriptionSegment> &segments,
                                                                       const std::filesystem::path &copy, SmartSpeakerMode mode)
{
    const auto shouldSplit = [mode](const std::string &label) {
        if (label == "You")
            return SmartSpeakerModes::diarizeYou(mode);
        if (label == "Others")
            return SmartSpeakerModes::diarizeOthers(mode);
        return mode != SmartSpeakerMode::off;
    };
    std::set<std::string> buckets;
    for (const std::string &label : baseSpeakers)
        if (shouldSplit(label))
            buckets.insert(label);
    if (buckets.empty() || segments.size() <= 1)
        return baseSpeakers;

    const std::optional<std::vector<DiarizationTurn>> found = turnsOrNone(copy, "diarization failed", "; keeping flat labels");
    if (!found || found->empty())
        return baseSpeakers;
    const std::vector<DiarizationTurn> &turns = *found;

    std::vector<std::string> labels = baseSpeakers;
    for (const std::string &bucket : buckets) {
        std::vector<std::size_t> indices;
        std::vector<TimeSpan> spans;
        for (std::size_t i = 0; i < segments.size() && i < baseSpeakers.size(); ++i) {
            if (baseSpeakers[i] != bucket)
                continue;
            indices.push_back(i);
            spans.push_back({segments[i].startTime, segments[i].endTime});
        }
        const std::vector<std::string> numbered = SpeakerAttribution::assignLabels(spans, turns, bucket);
        for (std::size_t k = 0; k < indices.size() && k < numbered.size(); ++k)
            labels[indices[k]] = numbered[k];
        Console::print("TranscriptionQueue: split '" + bucket + "' into " + std::to_string(distinctCount(numbered)) +
                       " speakers");
    }
    return labels;
}

std::vector<std::string> TranscriptionJobRun::speakerLabels(const AppTranscriptionResult &result, const std::string &baseSpeaker,
                                                            const std::filesystem::path &copy, bool diarize)
{
    const std::vector<std::string> flat(result.segments.size(), baseSpeaker);
    if (!diarize || result.segments.size() <= 1)
        return flat;
    const std::optional<std::vector<DiarizationTurn>> turns =
        turnsOrNone(copy, "diarization failed", "; using flat '" + baseSpeaker + "'");
    if (!turns || turns->empty())
        return flat;
    std::vector<std::string> labels = SpeakerAttribution::assignLabels(spansOf(result.segments), *turns, baseSpeaker);
    Console::print("TranscriptionQueue: diarized " + baseSpeaker + " into " + std::to_string(distinctCount(labels)) +
                   " speakers");
    return labels;
}

void TranscriptionJobRun::storeRows(const std::vector<AppTranscriptionSegment> &segments, const std::vector<std::string> &labels)
{
    checkStopped();
    std::vector<TranscriptRecord> rows;
    rows.reserve(segments.size());
    for (std::size_t i = 0; i < segments.size(); ++i) {
        TranscriptRecord row;
        row.startOffset = segments[i].startTime;
        row.endOffset = segments[i].endTime;
        row.text = segments[i].text;
        row.confidence = segments[i].confidence;
        row.speaker = i < labels.size() ? labels[i] : std::string("Speaker");
        rows.push_back(std::move(row));
    }
    if (rows.empty())
        return;
    // The job's first stored pass takes the place of the recording's earlier
    // transcript, so a recording never holds two and a job that stores nothing
    // leaves the old one whole.
    const auto earlier = m_storedAPass ? Database::EarlierTranscript::keep : Database::EarlierTranscript::replace;
    if (const auto failure = m_queue.m_database.storeTranscriptPass(m_job.audioSegmentId, rows, earlier))
        TranscriptionJobError::throwStoreFailed(*failure);
    m_storedAPass = true;
}

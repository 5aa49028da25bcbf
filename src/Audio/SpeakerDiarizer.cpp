#include "Audio/SpeakerDiarizer.h"

#include "Platform/Core/Console.h"
#include "Platform/Core/ExceptionDescription.h"
#include "Platform/Core/FailureCause.h"
#include "Platform/Core/FileIO.h"
#include "Platform/Core/ProcessSettings.h"
#include "Platform/Core/QueuedCall.h"
#include "Platform/Core/RetryPause.h"
#include "Platform/ML/MLModelError.h"
#include "Sonexa/Diarizer/Core/DiarizerConfig.h"
#include "Sonexa/Diarizer/Core/DiarizerError.h"
#include "Sonexa/Diarizer/Core/DiarizerManager.h"
#include "Sonexa/Diarizer/Core/DiarizerModels.h"
#include "Sonexa/ModelNames.h"
#include "Sonexa/Shared/SpeakerModelSet.h"

#include <QPointer>

#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>

namespace {

constexpr int diarizerSampleRate = 16000;

// How many loads in a row may fail with no cause named before the failure is
// kept like a refusal of the folder's files: tried a few times, never for hours.
constexpr int causelessLoadTries = 3;

// What a refusal for memory says: that the models do not fit, with the figures
// ("needs 447 MB; its memory group can give 300 MB").
std::string memoryRefusal(const std::string &figures)
{
    return "the speaker models do not fit in the memory there is: " + figures;
}

// The refusal for memory that ended a load, when that is what ended it.
std::optional<std::string> memoryRefusalOf(const std::exception_ptr &failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const MLModelError &refused) {
        if (refused.kind() == MLModelError::Kind::tooLarge)
            return memoryRefusal(refused.what());
    } catch (...) {
    }
    return std::nullopt;
}

} // namespace

SpeakerDiarizer &SpeakerDiarizer::shared()
{
    return SharedInstance<SpeakerDiarizer>::get([] { return std::make_unique<SpeakerDiarizer>(); });
}

SpeakerDiarizer::SpeakerDiarizer(ModelFetch fetch, std::filesystem::path modelsFolder, std::function<MemoryBudget()> memoryBudget,
                                 Clock &clock)
    : m_fetch(std::move(fetch)), m_modelsFolder(std::move(modelsFolder)),
      m_memoryBudget(memoryBudget ? std::move(memoryBudget) : MemoryBudget::current), m_clock(clock)
{
    if (!m_fetch)
        m_fetch = [this] {
            DiarizerModels::DownloadOptions options;
            options.context.cancel = &m_stop;
            options.memoryBudget = m_memoryBudget;
            return DiarizerModels::download(options);
        };
    if (m_modelsFolder.empty())
        m_modelsFolder = DiarizerModels::defaultModelsDirectory();
}

SpeakerDiarizer::~SpeakerDiarizer() = default;

void SpeakerDiarizer::shutDown()
{
    m_shuttingDown = true;
    m_stop.request();
    m_worker.reset();
}

void SpeakerDiarizer::requestShutDown()
{
    m_shuttingDown = true;
    m_stop.request();
}

bool SpeakerDiarizer::shutDownWithin(std::chrono::milliseconds limit)
{
    requestShutDown();
    if (!m_worker)
        return true;
    // One model call (a chunk's segmentation or embeddings, a model load)
    // cannot be interrupted: the worker and what it uses are then left as they
    // are, for the process to end without them.
    if (!m_worker->waitUntilIdle(limit)) {
        m_stillRunning = true;
        Console::print("SpeakerDiarizer: the model call in flight did not end in time; it is abandoned with the process");
        return false;
    }
    m_worker.reset();
    return true;
}

void SpeakerDiarizer::diarize(std::vector<float> samples, QObject *context, Completion completion)
{
    // Shared, so that the task stays copyable for the queue while the samples move.
    auto input = std::make_shared<std::vector<float>>(std::move(samples));
    // Watched from now on, so that a context deleted meanwhile is seen as gone.
    const bool toApplication = context == nullptr;
    QPointer<QObject> receiver(context);
    if (m_shuttingDown || !m_worker)
        return;
    m_worker->post([this, input, toApplication, receiver, completion = std::move(completion)] {
        if (m_shuttingDown)
            return;
        Outcome outcome;
        try {
            const ProcessSettings::LargeBufferHeap heap;
            outcome.turns = diarizeNow(*input);
        } catch (const DiarizerError &error) {
            outcome.error = std::current_exception();
            // Weights that give NaN or infinite values stay broken until the
            // models are converted again: the Audio page tells it, as it tells
            // a failed load, and every job that needs them fails with it.
            if (error.code() == DiarizerError::Code::modelOutputNotFinite) {
                m_models.reset();
                publish(SpeakerModelStatus::State::unavailable, error.what());
            }
        } catch (...) {
            outcome.error = std::current_exception();
        }
        input->clear();
        input->shrink_to_fit();
        if (m_shuttingDown)
            return;
        auto deliver = [completion, outcome = std::move(outcome)]() mutable { completion(std::move(outcome)); };
        if (toApplication)
            QueuedCall::postToApplication(std::move(deliver));
        else if (QObject *alive = receiver.data())
            QueuedCall::post(alive, std::move(deliver));
    });
}

std::optional<std::string> SpeakerDiarizer::modelFilesRefusal() const
{
    ModelFilesLook look = lookAtModelFiles();
    if (look.files == SpeakerModelStatus::Files::whole)
        return std::nullopt;
    return std::move(look.reason);
}

SpeakerDiarizer::ModelFilesLook SpeakerDiarizer::lookAtModelFiles() const
{
    using Files = SpeakerModelStatus::Files;
    for (const std::string &name : DiarizerModels::requiredModelNames()) {
        try {
            if (FileIO::exists(m_modelsFolder / name))
                continue;
        } catch (const FileError &error) {
            return {Files::unreadable, name + " could not be looked at in " + m_modelsFolder.string() + " now: " + error.what()};
        }
        return {Files::refused, name + " is missing from " + m_modelsFolder.string()};
    }
    // Both together, as the load takes them: each run by its own program, and
    // the two within the memory the process can have. A memory figure that
    // cannot be read now says so, never that the models fit or do not.
    std::optional<MemoryBudget> budget;
    try {
        budget = m_memoryBudget();
    } catch (const std::exception &error) {
        return {Files::unreadable, oneLine(std::string("the memory there is could not be looked at now: ") + error.what())};
    }
    const std::optional<ModelSet::Refusal> refusal =
        SpeakerModelSet::refusal(m_modelsFolder / ModelNames::Diarizer::segmentationFile,
                                 m_modelsFolder / ModelNames::Diarizer::embeddingFile, *budget);
    if (!refusal)
        return {};
    // A folder that could not be read now (its cause of the moment) holds
    // what it holds; one refused for its bytes, or for a failure that names
    // no cause, is shown as refused, as the load takes it after its few tries.
    const std::optional<FailureCause> cause = refusal->error ? knownCauseOf(refusal->error) : std::nullopt;
    const bool failedLook = refusal->kind == ModelSet::Refusal::Kind::folder && cause && isOfTheMoment(*cause);
    return {failedLook ? Files::unreadable : Files::refused,
            oneLine(refusal->kind == ModelSet::Refusal::Kind::memory ? memoryRefusal(refusal->reason) : refusal->reason)};
}

std::string SpeakerDiarizer::converterCommand() const
{
    // The converter refuses to write over anything in a model's place, a link
    // included, without --replace. A place that could not be looked at is not
    // known to hold anything: the command replaces nothing, and the converter
    // says what it finds there.
    bool occupied = false;
    for (const std::string &name : DiarizerModels::requiredModelNames()) {
        try {
            occupied = occupied || FileIO::statusAt(m_modelsFolder / name).has_value();
        } catch (const FileError &) {
        }
    }
    return DiarizerModels::convertCommand(m_modelsFolder, occupied ? DiarizerModels::Replacing::yes
                                                                   : DiarizerModels::Replacing::no);
}

void SpeakerDiarizer::publishModelFiles()
{
    const ModelFilesLook look = lookAtModelFiles();
    const std::string command = converterCommand();
    QueuedCall::post(&m_status, [this, look, command] {
        m_status.setFiles(look.files, QString::fromStdString(look.reason), QString::fromStdString(command));
    });
}

void SpeakerDiarizer::checkModelFiles()
{
    if (m_shuttingDown || !m_worker)
        return;
    m_worker->post([this] {
        if (!m_shuttingDown)
            publishModelFiles();
    });
}

void SpeakerDiarizer::retryModels()
{
    if (m_shuttingDown || !m_worker)
        return;
    m_worker->post([this] {
        m_failure.reset();
        m_models.reset();
        try {
            models();
        } catch (...) {
            // Said by models(), with what the folder holds now; the next
            // diarization finds the failure remembered.
        }
    });
}

void SpeakerDiarizer::releaseModels()
{
    if (m_shuttingDown || !m_worker)
        return;
    m_worker->post([this] {
        if (!m_models)
            return;
        m_models.reset();
        ProcessSettings::releaseFreeHeap();
        Console::print("SpeakerDiarizer: the speaker models are unloaded until the next diarization");
    });
}

void SpeakerDiarizer::publish(SpeakerModelStatus::State state, const std::string &reason)
{
    QueuedCall::post(&m_status, [this, state, reason = QString::fromStdString(reason)] { m_status.set(state, reason); });
}

const DiarizerModels &SpeakerDiarizer::models()
{
    const ModelFolderStamp folder = ModelFolderStamp::of(m_modelsFolder);
    if (m_models && folder != m_loadedFolder) {
        Console::print("SpeakerDiarizer: the speaker models changed; loading them again");
        m_models.reset();
    }
    if (m_models)
        return *m_models;
    // Said with the reason, so that every job's line tells why, not only the first one's.
    if (m_failure && m_failure->folder == folder && (!m_failure->retryAt || m_clock.steadyNow() < *m_failure->retryAt)) {
        const std::string said = "speaker models unavailable: " + m_failure->reason;
        if (!m_failure->cause)
            throw std::runtime_error(said);
        throw CausedError(said, *m_failure->cause);
    }
    try {
        m_models = m_fetch();
    } catch (...) {
        // A fetch cut short by the shutdown is no failure to remember or tell.
        if (m_shuttingDown)
            throw;
        const std::optional<std::string> forMemory = memoryRefusalOf(std::current_exception());
        const std::string reason = forMemory.value_or(describeException(std::current_exception()));
        // A refusal of the folder's files, or of the hub's listing, is
        // remembered until the folder changes or a retry is asked for; so is
        // a failure that names no cause once it came a few times in a row.
        // What may pass (a read error, too many open files, memory, the hub
        // that did not answer) is tried again after a pause, and is not said
        // as the files' fault. The line says what the job does: jobs keep
        // one label per track for all but the system's and memory's
        // failures, which they wait out.
        // Stamped after the fetch, which may have written into the folder.
        const std::optional<FailureCause> cause = knownCauseOf(std::current_exception());
        const int failures = m_failure && m_failure->retryAt ? m_failure->failures + 1 : 1;
        const bool kept = cause ? !isOfTheMoment(*cause) : failures >= causelessLoadTries;
        if (kept) {
            m_failure = Failure{reason, ModelFolderStamp::of(m_modelsFolder), std::nullopt, 0, cause};
            Console::print("SpeakerDiarizer: speaker models unavailable (" + reason + "); transcripts keep one label per "
                           "track until models are converted with " + converterCommand() + " or loading is tried again "
                           "from the Audio settings");
        } else {
            const std::chrono::seconds pause = RetryPause::after(failures);
            m_failure = Failure{reason, ModelFolderStamp::of(m_modelsFolder), m_clock.steadyNow() + pause, failures, cause};
            const bool jobsWait = cause == FailureCause::system || cause == FailureCause::memory;
            Console::print("SpeakerDiarizer: speaker models unavailable (" + reason + "); " +
                           (jobsWait ? "jobs that need them wait" : "transcripts keep one label per track") +
                           ", and loading is tried again in " + RetryPause::shown(pause));
        }
        // The folder's own state beside the failure, as it is now.
        publishModelFiles();
        publish(SpeakerModelStatus::State::unavailable, reason);
        if (forMemory)
            throw MLModelError(*forMemory, MLModelError::Kind::tooLarge);
        throw;
    }
    m_failure.reset();
    m_loadedFolder = ModelFolderStamp::of(m_modelsFolder);
    publish(SpeakerModelStatus::State::loaded);
    return *m_models;
}

std::unique_ptr<DiarizerManager> SpeakerDiarizer::makeManager()
{
    const DiarizerModels &loaded = models();
    auto manager = std::make_unique<DiarizerManager>(DiarizerConfig::defaultConfig());
    manager->initialize(loaded);
    return manager;
}

std::vector<DiarizationTurn> SpeakerDiarizer::diarizeNow(std::span<const float> samples)
{
    const std::unique_ptr<DiarizerManager> manager = makeManager();
    // The pipeline reports after every chunk: a shutdown stops it there rather
    // than after the whole track, which for a long meeting takes minutes.
    const auto stopAfterChunk = [this](double) {
        if (m_stop.isRequested())
            throw std::runtime_error("diarization stopped by the shutdown");
    };
    const DiarizationResult result = manager->performCompleteDiarization(samples, diarizerSampleRate, 0, stopAfterChunk);
    std::vector<DiarizationTurn> turns;
    turns.reserve(result.segments.size());
    for (const auto &segment : result.segments)
        turns.push_back({double(segment.startTimeSeconds), double(segment.endTimeSeconds), segment.speakerId,
                         segment.embedding, segment.qualityScore});
    return turns;
}

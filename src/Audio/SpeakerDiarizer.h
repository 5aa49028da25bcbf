#pragma once

#include "Audio/ModelFolderStamp.h"
#include "Audio/SpeakerDiarization.h"
#include "Audio/SpeakerModelStatus.h"
#include "Platform/Core/Clock.h"
#include "Platform/Core/FailureCause.h"
#include "Platform/Core/SerialQueue.h"
#include "Platform/Core/SharedInstance.h"
#include "Platform/Core/StopSignal.h"
#include "Sonexa/Diarizer/Core/DiarizerModels.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

class DiarizerManager;

// The application's one way into the diarization library: the models are
// fetched once (from the model cache, or the model hub first) and kept while
// the models folder stays as it was; each track gets a new pipeline, so
// speaker ids start from "1" for every track. Diarizations run one at a time,
// in the order they were asked for, on a worker thread of the diarizer's own.
//
// A fetch that fails is said once (a console line and the status). One
// refused for the folder's files (or by a hub that refuses for good, its
// listing included) is not tried again until the models folder changes
// (models converted or copied into it) or retryModels() is called; one that
// may pass (a read error, memory, a hub that did not answer) is tried again
// after a pause that grows with each such failure in a row (RetryPause). One
// that names no cause is tried again after such pauses a few times in a row,
// then kept like a refusal. Diarizations fail at once meanwhile with the
// failure's cause (or none), so their callers keep one label per track, or
// wait for a failure of the system's or memory's, without contacting the hub.
class SpeakerDiarizer : public SpeakerDiarization
{
public:
    // Obtains the models; throws the hub's, the model runtime's or the
    // library's error.
    using ModelFetch = std::function<DiarizerModels()>;

    // Made on first use; it lives in the application's Lifetime when one is
    // open (see SharedInstance).
    static SpeakerDiarizer &shared();
    using Lifetime = SharedInstance<SpeakerDiarizer>::Lifetime;

    // The library's own fetch into its default cache when none is given;
    // `modelsFolder` is the folder watched for new models (the library's
    // default models folder when empty); `memoryBudget` is what the process
    // can have, against which the models are weighed (MemoryBudget::current
    // when none); `clock` times the pauses before models that failed to load
    // for what may pass (a read error, memory, the hub) are tried again.
    explicit SpeakerDiarizer(ModelFetch fetch = {}, std::filesystem::path modelsFolder = {},
                             std::function<MemoryBudget()> memoryBudget = {}, Clock &clock = Clock::system());
    // Finishes the diarizations already asked for.
    ~SpeakerDiarizer() override;
    SpeakerDiarizer(const SpeakerDiarizer &) = delete;
    SpeakerDiarizer &operator=(const SpeakerDiarizer &) = delete;

    // Errors of the model fetch and of the diarization reach the completion
    // unchanged; after a failed fetch, calls fail with "speaker models
    // unavailable: " and the fetch's reason until the folder changes, a
    // retry is asked for or, for a failure that may pass, its pause is over.
    void diarize(std::vector<float> samples, QObject *context, Completion completion) override;

    void releaseModels() override;

    // Whether the models loaded; lives on the main thread.
    SpeakerModelStatus &modelStatus() { return m_status; }
    // The folder the models are read from and watched in.
    const std::filesystem::path &modelsFolder() const { return m_modelsFolder; }
    // Whether that folder holds every model in the form this build loads (a
    // whole model archive in each model's folder), looked at now; nothing is
    // loaded or fetched. It reads the folder: never on the main thread.
    bool hasModelFiles() const { return !modelFilesRefusal(); }
    // Why it does not, in one line: the first model that is missing or does
    // not load (names another program than its own included), and why, or
    // that the two together need more memory than the process can have;
    // none when every model is there in that form and they fit.
    std::optional<std::string> modelFilesRefusal() const;
    // The same with what it found: whole, refused, or unreadable when a look
    // (at a model's place, at the memory figure) failed now.
    struct ModelFilesLook
    {
        SpeakerModelStatus::Files files = SpeakerModelStatus::Files::whole;
        std::string reason;
    };
    ModelFilesLook lookAtModelFiles() const;
    // The converter's command that writes the models into that folder, with
    // "--replace" where anything is in a model's place now. It reads the
    // folder: never on the main thread.
    std::string converterCommand() const;
    // Looks at that folder on the worker, after the work already asked for,
    // and publishes the answer in modelStatus() (its files and the command).
    // Returns at once. A fetch that fails looks at it again.
    void checkModelFiles();
    // Forgets a failed fetch and fetches the models again now, after the
    // diarizations already asked for (the user asked for it).
    void retryModels();
    // Drops the diarizations not yet begun (their completions never run),
    // stops the one under way after its current chunk (a model fetch at its
    // next transfer step), waits for it and ends the worker; later requests
    // are dropped too. Any thread but the worker's; later calls do nothing.
    void shutDown();
    // The first half of shutDownWithin(), so that a quit can ask every part to
    // stop before it waits for any: the diarization under way stops after its
    // current chunk and later ones are dropped. Returns at once.
    void requestShutDown();
    // shutDown() that waits at most `limit` for the worker: false when a model
    // call was still running then. The worker is then kept, stillRunning()
    // holds, and the process must end without destroying the diarizer
    // (std::_Exit), since the worker cannot be joined in time.
    bool shutDownWithin(std::chrono::milliseconds limit);
    bool stillRunning() const { return m_stillRunning; }

private:
    // Both run on the worker only.
    std::vector<DiarizationTurn> diarizeNow(std::span<const float> samples);
    std::unique_ptr<DiarizerManager> makeManager();
    // Fetches when the models are missing or their folder changed; throws.
    const DiarizerModels &models();
    void publish(SpeakerModelStatus::State state, const std::string &reason = {});
    // On the worker: looks at the folder and publishes its files and the converter's command.
    void publishModelFiles();

    // A failed load, said again without loading while the folder stays as
    // it was then; one that may pass (not of the folder's files) only until
    // retryAt, the pause growing with each such failure in a row.
    struct Failure
    {
        std::string reason;
        ModelFolderStamp folder; // the folder as it was after the failure
        std::optional<Clock::SteadyTime> retryAt;
        int failures = 0;
        // What the failure was said to be, so that a diarization met by it
        // again says the same; none when it named no cause.
        std::optional<FailureCause> cause;
    };

    ModelFetch m_fetch;
    std::filesystem::path m_modelsFolder;
    const std::function<MemoryBudget()> m_memoryBudget;
    SpeakerModelStatus m_status;
    // Touched only on the worker.
    std::optional<DiarizerModels> m_models;
    ModelFolderStamp m_loadedFolder;
    std::optional<Failure> m_failure;
    Clock &m_clock;
    std::atomic<bool> m_shuttingDown = false;
    // Asked by shutDown(); the running diarization and model fetch check it.
    StopSignal m_stop;
    bool m_stillRunning = false;
    // Last: ends first, while the rest still exists; none after shutDown().
    std::unique_ptr<SerialQueue> m_worker = std::make_unique<SerialQueue>();
};

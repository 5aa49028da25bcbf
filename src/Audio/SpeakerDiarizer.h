#pragma once

#include "Audio/SpeakerDiarization.h"
#include "Platform/SerialQueue.h"
#include "Platform/SharedInstance.h"
#include "Sonexa/Diarizer/Core/DiarizerModels.h"

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <span>

class DiarizerManager;

// The application's one way into the diarization library: the models are
// fetched once (from the model cache, or the model hub first) and kept for the
// life of the object; each track gets a new pipeline, so speaker ids start
// from "1" for every track. Diarizations run one at a time, in the order they
// were asked for, on a worker thread of the diarizer's own.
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

    // The library's own fetch into its default cache when none is given.
    explicit SpeakerDiarizer(ModelFetch fetch = {});
    // Finishes the diarizations already asked for.
    ~SpeakerDiarizer() override;
    SpeakerDiarizer(const SpeakerDiarizer &) = delete;
    SpeakerDiarizer &operator=(const SpeakerDiarizer &) = delete;

    // Errors of the model fetch and of the diarization reach the completion
    // unchanged; a failed fetch is tried again by the next call.
    void diarize(std::vector<float> samples, QObject *context, Completion completion) override;

    // Drops the diarizations not yet begun (their completions never run),
    // waits for the one under way and ends the worker; later requests are
    // dropped too. Any thread but the worker's; later calls do nothing.
    void shutDown();

private:
    // Both run on the worker only.
    std::vector<DiarizationTurn> diarizeNow(std::span<const float> samples);
    std::unique_ptr<DiarizerManager> makeManager();

    ModelFetch m_fetch;
    std::optional<DiarizerModels> m_models; // touched only on the worker
    std::atomic<bool> m_shuttingDown = false;
    // Last: ends first, while the rest still exists; none after shutDown().
    std::unique_ptr<SerialQueue> m_worker = std::make_unique<SerialQueue>();
};

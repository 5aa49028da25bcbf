#include "Audio/SpeakerDiarizer.h"

#include "Platform/QueuedCall.h"
#include "Sonexa/Diarizer/Core/DiarizerConfig.h"
#include "Sonexa/Diarizer/Core/DiarizerManager.h"

#include <QPointer>

#include <memory>

namespace {

constexpr int diarizerSampleRate = 16000;

} // namespace

SpeakerDiarizer &SpeakerDiarizer::shared()
{
    return SharedInstance<SpeakerDiarizer>::get([] { return std::make_unique<SpeakerDiarizer>(); });
}

SpeakerDiarizer::SpeakerDiarizer(ModelFetch fetch) : m_fetch(std::move(fetch))
{
    if (!m_fetch)
        m_fetch = [] { return DiarizerModels::download(); };
}

SpeakerDiarizer::~SpeakerDiarizer() = default;

void SpeakerDiarizer::shutDown()
{
    m_shuttingDown = true;
    m_worker.reset();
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
            outcome.turns = diarizeNow(*input);
        } catch (...) {
            outcome.error = std::current_exception();
        }
        input->clear();
        input->shrink_to_fit();
        auto deliver = [completion, outcome = std::move(outcome)]() mutable { completion(std::move(outcome)); };
        if (toApplication)
            QueuedCall::postToApplication(std::move(deliver));
        else if (QObject *alive = receiver.data())
            QueuedCall::post(alive, std::move(deliver));
    });
}

std::unique_ptr<DiarizerManager> SpeakerDiarizer::makeManager()
{
    if (!m_models)
        m_models = m_fetch();
    auto manager = std::make_unique<DiarizerManager>(DiarizerConfig::defaultConfig());
    manager->initialize(*m_models);
    return manager;
}

std::vector<DiarizationTurn> SpeakerDiarizer::diarizeNow(std::span<const float> samples)
{
    const std::unique_ptr<DiarizerManager> manager = makeManager();
    const DiarizationResult result = manager->performCompleteDiarization(samples, diarizerSampleRate, 0, {});
    std::vector<DiarizationTurn> turns;
    turns.reserve(result.segments.size());
    for (const auto &segment : result.segments)
        turns.push_back({double(segment.startTimeSeconds), double(segment.endTimeSeconds), segment.speakerId,
                         segment.embedding, segment.qualityScore});
    return turns;
}

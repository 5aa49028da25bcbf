#include "OCR/OCRManager.h"

#include "OCR/OCRHelperClient.h"
#include "OCR/OCRSlots.h"
#include "Platform/Core/Console.h"
#include "Platform/Core/TimerQueue.h"
#include "Platform/Core/WorkerPool.h"

#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace {

std::vector<TextObservation> systemEngine(const Image &image, bool accurate, bool languageCorrection)
{
    auto lines = TextRecognizer::recognize(
        image, accurate ? TextRecognizer::Level::accurate : TextRecognizer::Level::fast, languageCorrection);
    if (!lines)
        throw std::runtime_error("the text recognition engine could not read the image");
    return std::move(*lines);
}

// What in-process recognition runs on: the engine and its abandon delay, the
// threads that run the engine (kept once made, so that their engines, one per
// thread, are loaded once; the slot limiter keeps their number at its slots) and
// the watchdog timers. Created on first use and destroyed when the process ends,
// watchdogs first, then the threads once their calls have come back: an engine
// call that never returns holds up the end of the process, which is why the
// application recognises in worker processes.
class InProcessRecognition
{
public:
    static InProcessRecognition &shared()
    {
        static InProcessRecognition recognition;
        return recognition;
    }

    // The limiter that running calls report to outlives this object.
    InProcessRecognition() : m_threads(OCRSlots::shared().maxInFlight()) {}

    std::mutex lock; // guards engine and timeout
    OCRManager::Engine engine;
    std::chrono::steady_clock::duration timeout = std::chrono::seconds(30);

    WorkerPool &threads() { return m_threads; }
    TimerQueue &watchdogs() { return m_watchdogs; }

private:
    WorkerPool m_threads;
    TimerQueue m_watchdogs; // after the threads, so that it goes first
};

// One in-process request, shared by its engine work and its timer. Whoever answers
// the caller first takes the promise, so the caller is answered exactly once.
class OCRCall
{
public:
    std::future<RecognitionResult> future() { return m_caller->get_future(); }

    void finish(RecognitionResult result)
    {
        if (auto caller = take())
            caller->set_value(std::move(result));
    }

    // The engine call came back; true when the request had been abandoned before.
    bool performReturned()
    {
        std::unique_ptr<std::promise<RecognitionResult>> caller;
        bool wedged;
        {
            std::lock_guard guard(m_lock);
            m_returned = true;
            caller = std::move(m_caller);
            wedged = m_wedged;
        }
        if (caller)
            caller->set_value(std::nullopt);
        return wedged;
    }

    // The timer fired. When the engine has not come back, the request is abandoned:
    // `abandon` records that before the engine's return can be counted against it,
    // and only then is the caller answered, so that the caller finds the
    // abandonment already reported.
    void timeOut(const std::function<void()> &abandon)
    {
        std::unique_ptr<std::promise<RecognitionResult>> caller;
        {
            std::lock_guard guard(m_lock);
            if (m_returned)
                return;
            m_wedged = true;
            caller = std::move(m_caller);
            abandon();
        }
        if (caller)
            caller->set_value(std::nullopt);
    }

private:
    std::unique_ptr<std::promise<RecognitionResult>> take()
    {
        std::lock_guard guard(m_lock);
        return std::move(m_caller);
    }

    std::mutex m_lock; // guards the three fields below
    std::unique_ptr<std::promise<RecognitionResult>> m_caller = std::make_unique<std::promise<RecognitionResult>>();
    bool m_returned = false;
    bool m_wedged = false;
};

} // namespace

OCRManager::OCRManager(Channel channel) : m_channel(channel) {}

void OCRManager::setInProcessEngine(Engine engine)
{
    InProcessRecognition &recognition = InProcessRecognition::shared();
    std::lock_guard guard(recognition.lock);
    recognition.engine = std::move(engine);
}

void OCRManager::setInProcessTimeout(std::chrono::steady_clock::duration timeout)
{
    InProcessRecognition &recognition = InProcessRecognition::shared();
    std::lock_guard guard(recognition.lock);
    recognition.timeout = timeout;
}

RecognitionResult OCRManager::recognize(const Image &image, bool accurate, bool languageCorrection) const
{
    const std::shared_ptr<OCRHelperClient> client =
        m_channel == Channel::backfill ? OCRHelperClient::backfill() : OCRHelperClient::live();
    // A worker failure is not retried in process.
    if (client)
        return client->recognize(image, accurate, languageCorrection);
    return recognizeInProcess(image, accurate, languageCorrection);
}

RecognitionResult OCRManager::recognizeInProcess(const Image &image, bool accurate, bool languageCorrection) const
{
    if (!OCRSlots::shared().acquire())
        return std::nullopt;

    InProcessRecognition &recognition = InProcessRecognition::shared();
    Engine engine;
    std::chrono::steady_clock::duration timeout;
    {
        std::lock_guard guard(recognition.lock);
        engine = recognition.engine ? recognition.engine : Engine(systemEngine);
        timeout = recognition.timeout;
    }

    auto call = std::make_shared<OCRCall>();
    std::future<RecognitionResult> answer = call->future();
    // The work may outlive this call when it is abandoned, so it owns its image.
    recognition.threads().submit([call, engine, image, accurate, languageCorrection] {
        try {
            std::vector<RecognizedLine> lines;
            for (TextObservation &observation : engine(image, accurate, languageCorrection))
                lines.push_back({std::move(observation.text),
                                 {observation.x, observation.y, observation.width, observation.height}});
            call->finish(std::move(lines));
        } catch (const std::exception &error) {
            Console::print(std::string("Failed to perform OCR: ") + error.what());
            call->finish(std::nullopt);
        }
        OCRSlots::shared().release(call->performReturned());
    });
    recognition.watchdogs().schedule(timeout, [call, timeout] {
        call->timeOut([timeout] {
            const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout).count();
            Console::print("OCRManager: Vision perform() exceeded " + std::to_string(seconds) +
                           "s, abandoning request");
            OCRSlots::shared().markWedged();
        });
    });
    return answer.get();
}

#include "OCR/OCRManager.h"

#include "OCR/OCRHelperClient.h"
#include "OCR/OCRSlots.h"
#include "Platform/TimerQueue.h"
#include "Platform/Console.h"

#include <condition_variable>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace {

struct InProcessSettings
{
    std::mutex lock; // guards both fields
    OCRManager::Engine engine;
    std::chrono::steady_clock::duration timeout = std::chrono::seconds(30);
};

InProcessSettings &settings()
{
    static InProcessSettings *holder = new InProcessSettings();
    return *holder;
}

std::vector<TextObservation> systemEngine(const Image &image, bool accurate, bool languageCorrection)
{
    auto lines = TextRecognizer::recognize(
        image, accurate ? TextRecognizer::Level::accurate : TextRecognizer::Level::fast, languageCorrection);
    if (!lines)
        throw std::runtime_error("the text recognition engine could not read the image");
    return std::move(*lines);
}

// The threads that run in-process recognition. A thread is kept once made, so that
// its engines (one per thread) are loaded once; the slot limiter keeps their number
// at two. Never destroyed: an abandoned call may still be running at exit.
class InProcessQueue
{
public:
    static InProcessQueue &shared()
    {
        static InProcessQueue *queue = new InProcessQueue();
        return *queue;
    }

    void submit(std::function<void()> task)
    {
        std::lock_guard guard(m_lock);
        m_tasks.push_back(std::move(task));
        if (m_idle > 0) {
            m_changed.notify_one();
            return;
        }
        std::thread([this] { loop(); }).detach();
    }

private:
    void loop()
    {
        std::unique_lock guard(m_lock);
        for (;;) {
            if (m_tasks.empty()) {
                ++m_idle;
                m_changed.wait(guard, [this] { return !m_tasks.empty(); });
                --m_idle;
            }
            std::function<void()> task = std::move(m_tasks.front());
            m_tasks.pop_front();
            guard.unlock();
            task();
            guard.lock();
        }
    }

    std::mutex m_lock; // guards m_tasks and m_idle
    std::condition_variable m_changed;
    std::deque<std::function<void()>> m_tasks;
    int m_idle = 0;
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

    // The timer fired; true when the engine had not come back and the request is
    // abandoned now.
    bool timeOut()
    {
        std::unique_ptr<std::promise<RecognitionResult>> caller;
        {
            std::lock_guard guard(m_lock);
            if (m_returned)
                return false;
            m_wedged = true;
            caller = std::move(m_caller);
        }
        if (caller)
            caller->set_value(std::nullopt);
        return true;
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
    std::lock_guard guard(settings().lock);
    settings().engine = std::move(engine);
}

void OCRManager::setInProcessTimeout(std::chrono::steady_clock::duration timeout)
{
    std::lock_guard guard(settings().lock);
    settings().timeout = timeout;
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

    Engine engine;
    std::chrono::steady_clock::duration timeout;
    {
        std::lock_guard guard(settings().lock);
        engine = settings().engine ? settings().engine : Engine(systemEngine);
        timeout = settings().timeout;
    }

    auto call = std::make_shared<OCRCall>();
    std::future<RecognitionResult> answer = call->future();
    // The work may outlive this call when it is abandoned, so it owns its image.
    InProcessQueue::shared().submit([call, engine, image, accurate, languageCorrection] {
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
    TimerQueue::utility().schedule(timeout, [call, timeout] {
        if (!call->timeOut())
            return;
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout).count();
        Console::print("OCRManager: Vision perform() exceeded " + std::to_string(seconds) + "s, abandoning request");
        OCRSlots::shared().markWedged();
    });
    return answer.get();
}

#pragma once

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

// A stream of sample buffers with unbounded buffering: the producer yields
// through its continuation, the consumer takes buffers in order until the
// stream finishes (rethrowing the error it finished with) or cancels it.
// Finishing or cancelling runs the termination handler once, on the thread
// that did it.
class AudioBufferStream
{
public:
    class Continuation;

    // Blocks until a buffer arrives; nothing once the stream has finished or
    // was cancelled. Throws the error the stream finished with.
    std::optional<std::vector<float>> next();
    // The consumer is done: the stream ends and its termination handler runs.
    void cancel();
    bool isTerminated() const;

    // A new stream and the continuation that feeds it.
    static std::pair<std::shared_ptr<AudioBufferStream>, std::shared_ptr<Continuation>> make();

    class Continuation
    {
    public:
        explicit Continuation(std::shared_ptr<AudioBufferStream> stream) : m_stream(std::move(stream)) {}
        // Ignored once the stream has ended.
        void yield(std::vector<float> buffer);
        void finish(std::exception_ptr error = nullptr);
        void setOnTermination(std::function<void()> handler);

    private:
        std::shared_ptr<AudioBufferStream> m_stream;
    };

private:
    void terminate(std::exception_ptr error);

    mutable std::mutex m_lock; // guards the fields below
    std::condition_variable m_changed;
    std::deque<std::vector<float>> m_buffers;
    bool m_terminated = false;
    std::exception_ptr m_error;
    std::function<void()> m_onTermination;
};

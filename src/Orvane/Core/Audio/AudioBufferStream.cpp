#include "Orvane/Core/Audio/AudioBufferStream.h"

#include <utility>

std::pair<std::shared_ptr<AudioBufferStream>, std::shared_ptr<AudioBufferStream::Continuation>> AudioBufferStream::make()
{
    auto stream = std::make_shared<AudioBufferStream>();
    return {stream, std::make_shared<Continuation>(stream)};
}

std::optional<std::vector<float>> AudioBufferStream::next()
{
    std::unique_lock lock(m_lock);
    m_changed.wait(lock, [this] { return !m_buffers.empty() || m_terminated; });
    if (!m_buffers.empty()) {
        std::vector<float> buffer = std::move(m_buffers.front());
        m_buffers.pop_front();
        return buffer;
    }
    if (m_error)
        std::rethrow_exception(std::exchange(m_error, nullptr));
    return std::nullopt;
}

void AudioBufferStream::cancel()
{
    {
        std::lock_guard lock(m_lock);
        m_buffers.clear();
    }
    terminate(nullptr);
}

bool AudioBufferStream::isTerminated() const
{
    std::lock_guard lock(m_lock);
    return m_terminated;
}

void AudioBufferStream::terminate(std::exception_ptr error)
{
    std::function<void()> handler;
    {
        std::lock_guard lock(m_lock);
        if (m_terminated)
            return;
        m_terminated = true;
        m_error = error;
        handler = std::move(m_onTermination);
    }
    m_changed.notify_all();
    if (handler)
        handler();
}

void AudioBufferStream::Continuation::yield(std::vector<float> buffer)
{
    {
        std::lock_guard lock(m_stream->m_lock);
        if (m_stream->m_terminated)
            return;
        m_stream->m_buffers.push_back(std::move(buffer));
    }
    m_stream->m_changed.notify_all();
}

void AudioBufferStream::Continuation::finish(std::exception_ptr error)
{
    m_stream->terminate(error);
}

void AudioBufferStream::Continuation::setOnTermination(std::function<void()> handler)
{
    std::lock_guard lock(m_stream->m_lock);
    m_stream->m_onTermination = std::move(handler);
}

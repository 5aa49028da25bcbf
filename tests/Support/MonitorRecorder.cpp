#include "Support/MonitorRecorder.h"

#include <pulse/error.h>
#include <pulse/simple.h>

#include <algorithm>
#include <cmath>

namespace {
constexpr std::size_t blockFrames = 240; // 5 ms at 48 kHz
}

MonitorRecorder::MonitorRecorder(const std::string &source, int sampleRate) : m_sampleRate(sampleRate)
{
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, std::uint32_t(sampleRate), 1};
    pa_buffer_attr buffer{};
    buffer.maxlength = std::uint32_t(-1);
    buffer.fragsize = std::uint32_t(blockFrames * sizeof(float));
    int error = 0;
    pa_simple *connection = pa_simple_new(nullptr, "Lumora tests", PA_STREAM_RECORD, source.c_str(), "Monitor",
                                          &spec, nullptr, &buffer, &error);
    if (!connection) {
        m_error = std::string("cannot record ") + source + ": " + pa_strerror(error);
        return;
    }
    m_thread = std::thread([this, connection] { record(connection); });
}

MonitorRecorder::~MonitorRecorder()
{
    stop();
}

void MonitorRecorder::stop()
{
    m_stopping = true;
    if (m_thread.joinable())
        m_thread.join();
}

void MonitorRecorder::record(void *handle)
{
    auto *connection = static_cast<pa_simple *>(handle);
    std::vector<float> block(blockFrames);
    while (!m_stopping) {
        int error = 0;
        if (pa_simple_read(connection, block.data(), block.size() * sizeof(float), &error) < 0)
            break;
        const Time arrived = std::chrono::steady_clock::now();
        const pa_usec_t latency = pa_simple_get_latency(connection, &error);
        std::lock_guard guard(m_lock);
        m_samples.insert(m_samples.end(), block.begin(), block.end());
        // The block's last sample was heard the recording's latency before it arrived.
        m_anchorIndex = m_samples.size() - 1;
        m_anchorTime = arrived - std::chrono::microseconds(latency == pa_usec_t(-1) ? 0 : latency);
    }
    pa_simple_free(connection);
}

std::vector<float> MonitorRecorder::samples() const
{
    std::lock_guard guard(m_lock);
    return m_samples;
}

MonitorRecorder::Time MonitorRecorder::timeOf(std::size_t index) const
{
    std::lock_guard guard(m_lock);
    const double offset = (double(index) - double(m_anchorIndex)) / m_sampleRate;
    return m_anchorTime + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(offset));
}

std::size_t MonitorRecorder::indexAt(Time time) const
{
    std::lock_guard guard(m_lock);
    const double offset = std::chrono::duration<double>(time - m_anchorTime).count() * m_sampleRate;
    return std::size_t(std::max(0.0, std::ceil(double(m_anchorIndex) + offset)));
}

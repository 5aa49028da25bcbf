#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Records a source of the sound server that PULSE_SERVER names (a sink's monitor:
// what is heard on that sink) as mono float samples, on a thread of its own, from
// construction until stop(). Each sample's capture time is estimated from when its
// block arrived and the recording's latency, for measuring when a sound was heard.
class MonitorRecorder
{
public:
    using Time = std::chrono::steady_clock::time_point;

    explicit MonitorRecorder(const std::string &source, int sampleRate = 48000);
    ~MonitorRecorder();
    MonitorRecorder(const MonitorRecorder &) = delete;
    MonitorRecorder &operator=(const MonitorRecorder &) = delete;

    // Whether the recording started; when not, error() says why.
    bool isRecording() const { return m_error.empty(); }
    const std::string &error() const { return m_error; }
    int sampleRate() const { return m_sampleRate; }

    void stop();
    std::vector<float> samples() const;
    // When the sample at `index` was heard.
    Time timeOf(std::size_t index) const;
    // The index of the first sample heard at or after `time`.
    std::size_t indexAt(Time time) const;

private:
    void record(void *connection);

    int m_sampleRate;
    std::string m_error;
    std::atomic<bool> m_stopping{false};
    mutable std::mutex m_lock; // guards m_samples and the anchor
    std::vector<float> m_samples;
    Time m_anchorTime;            // when the sample at m_anchorIndex was heard
    std::size_t m_anchorIndex = 0;
    std::thread m_thread;
};

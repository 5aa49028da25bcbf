#pragma once

#include "Sonexa/Shared/AppLogger.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

// Collects every line the library logs while it exists.
class LogCapture
{
public:
    LogCapture()
    {
        AppLogger::setSink([this](const AppLogger::Line &line) {
            std::lock_guard guard(m_lock);
            m_lines.push_back(line);
        });
    }
    ~LogCapture() { AppLogger::setSink({}); }

    std::vector<AppLogger::Line> lines() const
    {
        std::lock_guard guard(m_lock);
        return m_lines;
    }
    // The lines whose message starts with `prefix`.
    std::vector<AppLogger::Line> starting(std::string_view prefix) const
    {
        std::vector<AppLogger::Line> found;
        for (const auto &line : lines())
            if (line.message.starts_with(prefix))
                found.push_back(line);
        return found;
    }
    bool has(AppLogger::Level level, std::string_view message) const
    {
        const auto all = lines();
        return std::any_of(all.begin(), all.end(),
                           [&](const AppLogger::Line &line) { return line.level == level && line.message == message; });
    }
    void clear()
    {
        std::lock_guard guard(m_lock);
        m_lines.clear();
    }

private:
    mutable std::mutex m_lock;
    std::vector<AppLogger::Line> m_lines;
};

// Embeddings for the tests, 256 values unless asked otherwise.
namespace TestEmbeddings {

inline std::vector<float> axis(std::size_t index, std::size_t size = 256)
{
    std::vector<float> vector(size, 0.0f);
    vector[index] = 1.0f;
    return vector;
}

inline std::vector<float> of(std::initializer_list<float> leading, std::size_t size = 256)
{
    std::vector<float> vector(size, 0.0f);
    std::copy(leading.begin(), leading.end(), vector.begin());
    return vector;
}

} // namespace TestEmbeddings

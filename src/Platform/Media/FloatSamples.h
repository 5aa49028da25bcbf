#pragma once

#include <cstddef>
#include <span>

// A run of float samples in memory of its own that grows without copying: the
// pages are mapped straight from the system and moved, not copied, when the run
// outgrows them, so a long decode never holds its samples twice. Move-only.
class FloatSamples
{
public:
    FloatSamples() = default;
    ~FloatSamples();
    FloatSamples(FloatSamples &&other) noexcept;
    FloatSamples &operator=(FloatSamples &&other) noexcept;
    FloatSamples(const FloatSamples &) = delete;
    FloatSamples &operator=(const FloatSamples &) = delete;

    // Room for `count` more samples at the end, which the caller fills; they
    // count as part of the run at once. Throws std::bad_alloc.
    float *append(std::size_t count);

    const float *data() const { return m_data; }
    std::size_t size() const { return m_size; }
    bool empty() const { return m_size == 0; }
    std::span<const float> span() const { return {m_data, m_size}; }
    operator std::span<const float>() const { return span(); }
    float operator[](std::size_t index) const { return m_data[index]; }

private:
    void release();

    float *m_data = nullptr;
    std::size_t m_size = 0;
    std::size_t m_capacity = 0; // samples mapped
};

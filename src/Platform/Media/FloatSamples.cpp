#include "Platform/Media/FloatSamples.h"

#include <sys/mman.h>

#include <algorithm>
#include <new>
#include <utility>

namespace {

// The first mapping; each growth doubles it.
constexpr std::size_t initialCapacity = std::size_t(1) << 20;

} // namespace

FloatSamples::~FloatSamples()
{
    release();
}

FloatSamples::FloatSamples(FloatSamples &&other) noexcept
    : m_data(std::exchange(other.m_data, nullptr)), m_size(std::exchange(other.m_size, 0)),
      m_capacity(std::exchange(other.m_capacity, 0))
{
}

FloatSamples &FloatSamples::operator=(FloatSamples &&other) noexcept
{
    if (this != &other) {
        release();
        m_data = std::exchange(other.m_data, nullptr);
        m_size = std::exchange(other.m_size, 0);
        m_capacity = std::exchange(other.m_capacity, 0);
    }
    return *this;
}

void FloatSamples::release()
{
    if (m_data)
        munmap(m_data, m_capacity * sizeof(float));
    m_data = nullptr;
    m_size = m_capacity = 0;
}

float *FloatSamples::append(std::size_t count)
{
    if (count > m_capacity - m_size) {
        std::size_t capacity = std::max(m_capacity, initialCapacity);
        while (capacity - m_size < count)
            capacity *= 2;
        // Untouched pages of an anonymous mapping take no memory, and growing
        // moves the mapped pages instead of copying them.
        void *grown = m_data ? mremap(m_data, m_capacity * sizeof(float), capacity * sizeof(float), MREMAP_MAYMOVE)
                             : mmap(nullptr, capacity * sizeof(float), PROT_READ | PROT_WRITE,
                                    MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (grown == MAP_FAILED)
            throw std::bad_alloc();
        m_data = static_cast<float *>(grown);
        m_capacity = capacity;
    }
    float *start = m_data + m_size;
    m_size += count;
    return start;
}

#pragma once

#include <sys/resource.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <vector>

// Every descriptor the process may still open but `left`, taken for the
// object's lifetime under a lowered limit: opening a file beyond them fails
// with EMFILE ("Too many open files"), in every thread, as when the limit is
// lowered for a while from outside.
class DescriptorsTaken
{
public:
    explicit DescriptorsTaken(std::size_t left = 0)
    {
        ::getrlimit(RLIMIT_NOFILE, &m_saved);
        std::size_t open = 0;
        for (auto entry = std::filesystem::directory_iterator("/proc/self/fd"); entry != std::filesystem::directory_iterator(); ++entry)
            ++open;
        struct rlimit lowered = m_saved;
        lowered.rlim_cur = std::min<rlim_t>(m_saved.rlim_cur, rlim_t(open + 32));
        m_lowered = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
        for (int taken; (taken = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
            m_taken.push_back(taken);
        for (std::size_t i = 0; i < left && !m_taken.empty(); ++i) {
            ::close(m_taken.back());
            m_taken.pop_back();
        }
    }
    ~DescriptorsTaken()
    {
        for (const int taken : m_taken)
            ::close(taken);
        ::setrlimit(RLIMIT_NOFILE, &m_saved);
    }
    DescriptorsTaken(const DescriptorsTaken &) = delete;
    DescriptorsTaken &operator=(const DescriptorsTaken &) = delete;
    // Whether the limit could be lowered (else nothing is taken for sure).
    bool lowered() const { return m_lowered; }

private:
    struct rlimit m_saved{};
    bool m_lowered = false;
    std::vector<int> m_taken;
};

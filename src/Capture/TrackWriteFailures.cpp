#include "Capture/TrackWriteFailures.h"

#include "Platform/Core/Console.h"

TrackWriteFailures::TrackWriteFailures(std::string line) : m_line(std::move(line)) {}

void TrackWriteFailures::record(const std::string &failure)
{
    if (!m_kind.empty() && failure == m_kind) {
        ++m_repeats;
        return;
    }
    printRepeats();
    m_kind = failure;
    m_repeats = 0;
    Console::print(m_line + failure);
}

void TrackWriteFailures::repeat()
{
    if (!m_kind.empty())
        ++m_repeats;
}

void TrackWriteFailures::finish()
{
    printRepeats();
    m_kind.clear();
    m_repeats = 0;
}

void TrackWriteFailures::printRepeats()
{
    if (m_repeats == 0)
        return;
    Console::print(m_line + m_kind + " (" + std::to_string(m_repeats) + " more " +
                   (m_repeats == 1 ? "time" : "times") + ")");
}

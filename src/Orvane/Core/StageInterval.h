#pragma once

#include "Orvane/Utilities/Logging.h"

#include <string>

// A stage's signpost interval, begun on creation and ended when the scope
// ends, also when the prediction inside it throws.
class StageInterval
{
public:
    StageInterval(std::string name, const Logging::Signposter &signposter)
        : m_name(std::move(name)), m_signposter(signposter), m_state(Logging::beginSignpost(m_name, m_signposter))
    {
    }
    ~StageInterval() { Logging::endSignpost(m_name, m_state, m_signposter); }
    StageInterval(const StageInterval &) = delete;
    StageInterval &operator=(const StageInterval &) = delete;

private:
    std::string m_name;
    const Logging::Signposter &m_signposter;
    Logging::SignpostIntervalState m_state;
};

#include "Audio/SpeakerModelStatus.h"

void SpeakerModelStatus::set(State state, const QString &reason)
{
    if (state == m_state && reason == m_reason)
        return;
    m_state = state;
    m_reason = reason;
    emit changed();
}

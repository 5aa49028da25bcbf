#include "Audio/SpeakerModelStatus.h"

void SpeakerModelStatus::set(State state, const QString &reason)
{
    if (state == m_state && reason == m_reason)
        return;
    m_state = state;
    m_reason = reason;
    emit changed();
}

void SpeakerModelStatus::setFiles(Files files, const QString &refusal, const QString &converterCommand)
{
    if (files == m_files && refusal == m_filesRefusal && converterCommand == m_converterCommand)
        return;
    m_files = files;
    m_filesRefusal = refusal;
    m_converterCommand = converterCommand;
    emit changed();
}

#include "OCR/TranscriptionQueue.h"

#include "Platform/Console.h"
#include "Storage/Database.h"

TranscriptionQueue &TranscriptionQueue::shared()
{
    static TranscriptionQueue queue(Database::shared());
    return queue;
}

TranscriptionQueue::TranscriptionQueue(Database &database, QObject *parent) : QObject(parent), m_database(database)
{
}

void TranscriptionQueue::start()
{
    if (m_started)
        return;
    m_started = true;
    Console::print("TranscriptionQueue: Starting queue processor");
    refreshPendingJobCount();
}

std::int64_t TranscriptionQueue::enqueueJob(std::int64_t audioSegmentId, const std::optional<std::string> &modelId,
                                            std::optional<SmartSpeakerMode> speakerMode)
{
    std::optional<std::string> modeText;
    if (speakerMode)
        modeText = SmartSpeakerModes::rawValue(*speakerMode);
    const std::int64_t jobId = m_database.insertTranscriptionJob(audioSegmentId, modelId, modeText);
    if (jobId < 1)
        return jobId;

    std::string line = "TranscriptionQueue: Enqueued job " + std::to_string(jobId) + " for audio segment " +
                       std::to_string(audioSegmentId);
    if (modelId)
        line += " (model: " + *modelId + ")";
    if (modeText)
        line += " (speakers: " + *modeText + ")";
    Console::print(line);
    refreshPendingJobCount();
    return jobId;
}

void TranscriptionQueue::refreshPendingJobCount()
{
    const int count = m_database.getPendingTranscriptionJobCount();
    if (count == m_pendingJobCount)
        return;
    m_pendingJobCount = count;
    emit pendingJobCountChanged(count);
}

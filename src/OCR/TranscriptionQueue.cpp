#include "OCR/TranscriptionQueue.h"

#include "Platform/Console.h"
#include "Storage/Database.h"

TranscriptionQueue &TranscriptionQueue::shared()
{
    static TranscriptionQueue queue(Database::shared());
    return queue;
}

TranscriptionQueue::TranscriptionQueue(Database &database) : m_database(database)
{
}

void TranscriptionQueue::start()
{
    if (m_started)
        return;
    m_started = true;
    Console::print("TranscriptionQueue: Starting queue processor");
    m_pendingJobCount = countPendingJobs();
}

std::int64_t TranscriptionQueue::enqueueJob(std::int64_t audioSegmentId, const std::optional<std::string> &modelId,
                                            const std::optional<std::string> &speakerMode)
{
    const std::int64_t jobId = m_database.insertTranscriptionJob(audioSegmentId, modelId, speakerMode);
    if (jobId < 1)
        return jobId;

    std::string line = "TranscriptionQueue: Enqueued job " + std::to_string(jobId) + " for audio segment " +
                       std::to_string(audioSegmentId);
    if (modelId || speakerMode) {
        line += " (";
        if (modelId)
            line += *modelId;
        if (modelId && speakerMode)
            line += ", ";
        if (speakerMode)
            line += *speakerMode;
        line += ")";
    }
    Console::print(line);
    m_pendingJobCount = countPendingJobs();
    return jobId;
}

int TranscriptionQueue::countPendingJobs() const
{
    return m_database.getPendingTranscriptionJobCount();
}

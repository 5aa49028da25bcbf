#pragma once

#include <cstdint>
#include <optional>
#include <string>

class Database;

// The queue of transcription jobs as the rest of the application sees it: jobs
// are "transcriptionJob" rows with status "pending". This small form keeps the
// rows and the count; the processing of jobs is not part of it yet.
class TranscriptionQueue
{
public:
    static TranscriptionQueue &shared();
    explicit TranscriptionQueue(Database &database);

    // Once per process; later calls return at once.
    void start();

    // The new job's row id, or a value below 1 when the insert failed.
    std::int64_t enqueueJob(std::int64_t audioSegmentId, const std::optional<std::string> &modelId = std::nullopt,
                            const std::optional<std::string> &speakerMode = std::nullopt);

    int pendingJobCount() const { return m_pendingJobCount; }
    bool isStarted() const { return m_started; }

private:
    int countPendingJobs() const;

    Database &m_database;
    bool m_started = false;
    int m_pendingJobCount = 0;
};

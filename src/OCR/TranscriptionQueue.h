#pragma once

#include "OCR/SmartSpeakerMode.h"
#include "Storage/Records.h"

#include <QObject>

#include <cstdint>
#include <optional>
#include <string>

class Database;

// The queue of transcription jobs: "transcriptionJob" rows, taken one at a time
// in the order they were queued. Lives on the main thread; its published state
// is observed through the change signals.
class TranscriptionQueue : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool isProcessing READ isProcessing NOTIFY isProcessingChanged)
    Q_PROPERTY(int pendingJobCount READ pendingJobCount NOTIFY pendingJobCountChanged)
    Q_PROPERTY(double transcriptionProgress READ transcriptionProgress NOTIFY transcriptionProgressChanged)

public:
    static TranscriptionQueue &shared();
    explicit TranscriptionQueue(Database &database, QObject *parent = nullptr);

    // Once per process; later calls return at once.
    void start();

    // The new job's row id, or a value below 1 when the insert failed. Without
    // a model or mode the job follows the settings of the moment it runs.
    std::int64_t enqueueJob(std::int64_t audioSegmentId, const std::optional<std::string> &modelId = std::nullopt,
                            std::optional<SmartSpeakerMode> speakerMode = std::nullopt);

    bool isProcessing() const { return m_isProcessing; }
    // The job being processed, as it was read when it was taken.
    const std::optional<TranscriptionJobRecord> &currentJob() const { return m_currentJob; }
    int pendingJobCount() const { return m_pendingJobCount; }
    // Of the job being processed, 0 to 1; 0 between jobs.
    double transcriptionProgress() const { return m_transcriptionProgress; }
    bool isStarted() const { return m_started; }

signals:
    void isProcessingChanged(bool isProcessing);
    void currentJobChanged();
    void pendingJobCountChanged(int count);
    void transcriptionProgressChanged(double progress);

private:
    void refreshPendingJobCount();

    Database &m_database;
    bool m_started = false;
    bool m_isProcessing = false;
    std::optional<TranscriptionJobRecord> m_currentJob;
    int m_pendingJobCount = 0;
    double m_transcriptionProgress = 0;
};

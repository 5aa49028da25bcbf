#pragma once

#include "OCR/TranscriptionEngine.h"
#include "OCR/TranscriptionJobSteps.h"
#include "Platform/Core/ConfinedFolder.h"
#include "Platform/Core/FailureCause.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

class TranscriptionQueue;

// The steps of one job of a TranscriptionQueue, called on the queue's job
// thread. Main-thread steps go to the main thread through QueuedCall and are
// awaited here until they answer or the queue stops.
class TranscriptionJobRun : public TranscriptionJobSteps
{
public:
    TranscriptionJobRun(TranscriptionQueue &queue, TranscriptionJobRecord job, std::uint64_t generation);
    ~TranscriptionJobRun() override;

    // Processes the recording: none on success, else the failure's default
    // description (for the console) and its message (for the job row).
    std::optional<std::pair<std::string, std::string>> run();
    // The cause of run()'s failure (knownCauseOf): one of the moment is tried
    // again; none when the failure names none. Read once run() has returned.
    std::optional<FailureCause> failureCause() const { return m_failureCause; }

    // Ends every wait of the run at once (any thread), and the decryption,
    // decoding or analysis under way at its next piece; the run then fails.
    void requestStop();
    // While held (any thread), the run halts before its next step: it starts
    // no piece of work and writes nothing until released or stopped.
    void setHeld(bool held);
    // Whether run() found the job's recording gone and so did nothing. Read
    // once run() has returned.
    bool foundRecordingDeleted() const { return m_foundRecordingDeleted; }

    const TranscriptionJobRecord &job() const override { return m_job; }
    SmartSpeakerMode effectiveSpeakerMode() const override;
    std::optional<std::filesystem::path> prepareAudioFile(const std::string &plainPath) override;
    AppTranscriptionResult transcribe(const std::filesystem::path &copy, ProgressBand band) override;
    void setProgress(double progress) override;
    std::optional<std::vector<DiarizationTurn>> diarizeTrack(const std::filesystem::path &copy, const std::string &name) override;
    std::vector<std::string> splitBucketsIntoSpeakers(const std::vector<std::string> &baseSpeakers,
                                                      const std::vector<AppTranscriptionSegment> &segments,
                                                      const std::filesystem::path &copy, SmartSpeakerMode mode) override;
    std::vector<std::string> speakerLabels(const AppTranscriptionResult &result, const std::string &baseSpeaker,
                                           const std::filesystem::path &copy, bool diarize) override;
    void storeRows(const std::vector<AppTranscriptionSegment> &segments, const std::vector<std::string> &labels) override;
    AudioEchoCancellation::SimilarityAnalysis analyzeSimilarity(const std::filesystem::path &micCopy,
                                                                const std::filesystem::path &systemCopy) override;

    // Deletes the job's temporary copies; failures are ignored.
    void cleanupTempFiles();

private:
    // What waits share with the main-thread deliveries that may outlive the run.
    struct Rendezvous
    {
        std::mutex lock;
        std::condition_variable changed;
        bool stopping = false;
        bool held = false;
    };

    // Starts `begin` on the main thread and waits for the value it delivers.
    // Throws TranscriptionJobError::stopped() when the queue stops first.
    template<typename Value>
    Value awaitOnMainThread(std::function<void(std::function<void(Value)> deliver)> begin);

    // The whole track as 16 kHz mono samples, then its turns; throws what
    // loading or diarizing throws, a failure of either for memory or the
    // system as a TranscriptionJobError of its cause (which ends the job).
    std::vector<DiarizationTurn> diarizeSamples(const std::filesystem::path &copy);
    // The track's speaker turns; none when the analysis failed in a way that
    // leaves one label per track (said as "<failed> (<why>)<instead>"). A
    // failure that holds the job back goes on up.
    std::optional<std::vector<DiarizationTurn>> turnsOrNone(const std::filesystem::path &copy, const std::string &failed,
                                                            const std::string &instead);
    void checkStopped() const;
    // The plain track at `plain`, opened from the data root down as a plain
    // file of the root's own alone; none when nothing is there or the path
    // leads out of the root. Throws, saying what was found, when a link or
    // another file's second name stands in its place, or the system's error
    // when it cannot be opened now; the ConfinedFileError is nested in either.
    std::optional<ConfinedFile> openPlainTrack(const std::filesystem::path &plain) const;

    TranscriptionQueue &m_queue;
    const TranscriptionJobRecord m_job;
    const std::uint64_t m_generation;
    std::shared_ptr<Rendezvous> m_rendezvous = std::make_shared<Rendezvous>();
    // Requested with the rendezvous: the work the job thread does itself
    // (decrypting, decoding, analysing) looks at it between its pieces.
    std::stop_source m_stop;
    std::vector<std::filesystem::path> m_tempFiles;
    bool m_storedAPass = false;
    bool m_foundRecordingDeleted = false;
    std::optional<FailureCause> m_failureCause = FailureCause::content;
};

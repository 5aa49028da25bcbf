#pragma once

#include "Capture/FrameOutcome.h"
#include "Capture/RunningApplication.h"
#include "OCR/OCRManager.h"
#include "Platform/Core/Clock.h"
#include "Platform/Core/WorkerPool.h"
#include "Platform/Media/Image.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

class Database;
class ExclusionManager;
class FrameStore;

// The step between the capture tick and the store: decides whether a screen image is
// kept at all (not this program, not an excluded application, not a private browser
// window, not a repeat of the previous image), keeps the segments that record which
// application was in front when, stores the image and its frame row, and starts the
// recognition of its text in the background, on a pool of threads it owns. One image
// at a time: the capture scheduler never calls it twice at once.
class FrameProcessor
{
public:
    FrameProcessor();
    FrameProcessor(Database &database, FrameStore &frameStore, ExclusionManager &exclusions,
                   Clock &clock = Clock::system());
    ~FrameProcessor();
    FrameProcessor(const FrameProcessor &) = delete;
    FrameProcessor &operator=(const FrameProcessor &) = delete;

    // The image is shared, never copied: the stream's newest-frame slot, the store
    // and the recognition all read the same pixels. Whether the frame was stored,
    // and if not, why.
    FrameOutcome processFrame(std::shared_ptr<const Image> image, const std::optional<RunningApplication> &frontmostApp,
                              const std::optional<std::string> &windowTitle);
    FrameOutcome processFrame(Image image, const std::optional<RunningApplication> &frontmostApp,
                              const std::optional<std::string> &windowTitle);

    // Blocks until every recognition started so far has written its result.
    void waitForRecognitions();

    std::int64_t currentSegmentId() const { return m_currentSegmentId; }

    // SHA-256 of a 64 x 64 rendering of the image (RGBA), as 64 lower-case hex digits; a
    // fresh UUID, which equals no other hash, when the rendering cannot be made.
    static std::string computeImageHash(const Image &image);

    // The live path's write of a frame's recognised lines: the store's one
    // recognised-text writer, in place of whatever the frame had before.
    static void storeRecognizedText(Database &database, std::int64_t frameId, const std::vector<RecognizedLine> &lines);

private:
    // What a recognition task needs. Once the processor goes, queued tasks end
    // without recognising: their frames stay pending for the backfill.
    struct Recognition
    {
        explicit Recognition(Database &database) : database(database) {}
        Database &database;
        OCRManager ocrManager{OCRManager::Channel::live};
        std::atomic<bool> stopping{false};
        std::mutex lock; // guards pending
        std::condition_variable finished;
        int pending = 0;

        void runOCR(std::int64_t frameId, const Image &image);
    };

    std::int64_t openSegment(const std::string &bundleId, const std::string &name,
                             const std::optional<std::string> &windowTitle, Clock::SystemTime now);
    void startRecognition(std::int64_t frameId, std::shared_ptr<const Image> image);

    Database &m_database;
    FrameStore &m_frameStore;
    ExclusionManager &m_exclusions;
    Clock &m_clock;
    std::shared_ptr<Recognition> m_recognition;

    std::int64_t m_currentSegmentId = -1;
    std::optional<std::string> m_currentAppBundleId;
    std::optional<std::string> m_currentWindowTitle;
    std::optional<std::string> m_lastFrameHash;
    // Whether frames of an application that could not be identified are being
    // skipped: said once for each such spell.
    bool m_saidUnidentified = false;

    // As many as the live recognition channel takes requests at once; last, so that
    // its threads end before anything they use goes.
    WorkerPool m_recognitionPool{4};
};

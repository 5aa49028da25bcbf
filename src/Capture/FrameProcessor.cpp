#include "Capture/FrameProcessor.h"

#include "Capture/ExclusionManager.h"
#include "Capture/PrivateBrowsingDetector.h"
#include "Platform/Core/Console.h"
#include "Platform/Core/Crypto.h"
#include "Platform/Core/FileIO.h"
#include "Platform/Core/SchedulingPriority.h"
#include "Storage/Database.h"
#include "Storage/FrameStore.h"

#include <algorithm>

namespace {
constexpr const char *ownBundleId = "com.lumora.Lumora";
constexpr int hashSide = 64;
} // namespace

FrameProcessor::FrameProcessor()
    : FrameProcessor(Database::shared(), FrameStore::shared(), ExclusionManager::shared(), Clock::system())
{
}

FrameProcessor::FrameProcessor(Database &database, FrameStore &frameStore, ExclusionManager &exclusions, Clock &clock)
    : m_database(database), m_frameStore(frameStore), m_exclusions(exclusions), m_clock(clock),
      m_recognition(std::make_shared<Recognition>(database))
{
}

FrameProcessor::~FrameProcessor()
{
    m_recognition->stopping = true;
    m_recognitionPool.shutdown();
}

FrameOutcome FrameProcessor::processFrame(Image image, const std::optional<RunningApplication> &frontmostApp,
                                          const std::optional<std::string> &windowTitle)
{
    return processFrame(std::make_shared<const Image>(std::move(image)), frontmostApp, windowTitle);
}

FrameOutcome FrameProcessor::processFrame(std::shared_ptr<const Image> shared,
                                          const std::optional<RunningApplication> &frontmostApp,
                                          const std::optional<std::string> &windowTitle)
{
    if (!shared)
        return FrameOutcome::failed;
    // Storing frames is utility work; the capture tick's threads do nothing else.
    SchedulingPriority::lowerCurrentThreadToUtility();
    const Image &image = *shared;
    const std::optional<std::string> bundleId = frontmostApp ? frontmostApp->bundleIdentifier : std::nullopt;
    if (bundleId) {
        if (*bundleId == ownBundleId) {
            Console::print("Skipping frame - Lumora app is active");
            return FrameOutcome::skippedOwnWindow;
        }
        if (m_exclusions.isExcluded(*bundleId)) {
            Console::print("Skipping frame - App is excluded: " + *bundleId);
            return FrameOutcome::skipped;
        }
        // An application that could not be identified may be an excluded one:
        // none of its frames is stored while that lasts, said once.
        if (frontmostApp->unidentifiedBecause && m_exclusions.hasExclusions()) {
            if (!m_saidUnidentified)
                Console::print("Skipping frames while the app in front cannot be identified and apps are excluded: " +
                               *frontmostApp->unidentifiedBecause);
            m_saidUnidentified = true;
            return FrameOutcome::skipped;
        }
        m_saidUnidentified = false;
        if (m_exclusions.privateBrowsingDetectionEnabled() &&
            PrivateBrowsingDetector::supportedBrowsers().count(*bundleId) &&
            PrivateBrowsingDetector::isPrivateBrowsing(*bundleId, windowTitle.value_or(""))) {
            Console::print("Skipping frame - Private browsing detected: " + *bundleId);
            return FrameOutcome::skipped;
        }
    }

    const std::string hash = computeImageHash(image);
    if (m_lastFrameHash == hash) {
        Console::print("Skipping duplicate frame");
        return FrameOutcome::skipped;
    }
    m_lastFrameHash = hash;

    const Clock::SystemTime now = m_clock.now();
    const std::string appBundleId = bundleId.value_or("unknown");
    const std::string appName =
        (frontmostApp ? frontmostApp->localizedName : std::nullopt).value_or("Unknown");

    // An end the store did not take (said by the store) leaves the segment
    // ending at its frame before: the next frame of the same application
    // writes it again.
    const auto extendSegment = [&] {
        if (!m_database.updateSegmentEndTime(m_currentSegmentId, now))
            Console::print("FrameProcessor: Segment " + std::to_string(m_currentSegmentId) + " keeps its earlier end for now");
    };
    if (m_currentSegmentId >= 1 && m_currentAppBundleId == appBundleId) {
        extendSegment();
    } else {
        if (m_currentSegmentId >= 1)
            extendSegment();
        m_currentSegmentId = openSegment(appBundleId, appName, windowTitle, now);
        m_currentAppBundleId = appBundleId;
        m_currentWindowTitle = windowTitle;
    }

    const std::optional<std::string> path = m_frameStore.saveFrame(image, now);
    if (!path) {
        Console::print("Failed to save frame to disk");
        return FrameOutcome::failed;
    }
    // The size of the JPEG the frame store wrote.
    const int width = int(double(image.width) * FrameStore::scale);
    const int height = int(double(image.height) * FrameStore::scale);

    const std::int64_t frameId = m_database.insertFrame(now, m_currentSegmentId, *path, width, height);
    if (frameId <= 0) {
        Console::print("Failed to insert frame record");
        // No row will ever name the image: it goes now rather than stay for good.
        m_frameStore.deleteFrame(*path);
        return FrameOutcome::failed;
    }
    startRecognition(frameId, std::move(shared));
    return FrameOutcome::stored;
}

std::int64_t FrameProcessor::openSegment(const std::string &bundleId, const std::string &name,
                                         const std::optional<std::string> &windowTitle, Clock::SystemTime now)
{
    const std::int64_t appId = m_database.upsertApp(bundleId, name);
    return m_database.insertSegment(appId, now, windowTitle);
}

void FrameProcessor::startRecognition(std::int64_t frameId, std::shared_ptr<const Image> image)
{
    {
        std::lock_guard guard(m_recognition->lock);
        ++m_recognition->pending;
    }
    // Recognition never delays the tick: it runs on the pool on the full-size image.
    const bool queued = m_recognitionPool.submit([recognition = m_recognition, frameId, image = std::move(image)] {
        SchedulingPriority::lowerCurrentThreadToUtility();
        if (!recognition->stopping)
            recognition->runOCR(frameId, *image);
        std::lock_guard guard(recognition->lock);
        --recognition->pending;
        recognition->finished.notify_all();
    });
    if (!queued) {
        std::lock_guard guard(m_recognition->lock);
        --m_recognition->pending;
    }
}

void FrameProcessor::waitForRecognitions()
{
    std::unique_lock guard(m_recognition->lock);
    m_recognition->finished.wait(guard, [this] { return m_recognition->pending == 0; });
}

void FrameProcessor::Recognition::runOCR(std::int64_t frameId, const Image &image)
{
    const RecognitionResult lines = ocrManager.recognize(image, true, true);
    if (!lines)
        return; // stays "pending" for the backfill

    storeRecognizedText(database, frameId, *lines);
}

void FrameProcessor::storeRecognizedText(Database &database, std::int64_t frameId,
                                         const std::vector<RecognizedLine> &lines)
{
    database.storeRecognizedText(frameId, storedLines(lines), Database::TextOverwrite::always);
}

std::string FrameProcessor::computeImageHash(const Image &image)
{
    if (image.isNull() || image.bytesPerRow < image.width * 4 ||
        image.pixels.size() < std::size_t(image.bytesPerRow) * std::size_t(image.height))
        return FileIO::makeUuidString();
    // Each of the 64 x 64 cells is the mean of every second pixel of every second row
    // it covers: a cheap low-quality rendering, like a small thumbnail drawn without
    // smoothing. Red, green, blue, alpha per pixel, rows top first.
    Bytes pixels(std::size_t(hashSide) * hashSide * 4);
    std::size_t out = 0;
    for (int cellY = 0; cellY < hashSide; ++cellY) {
        const int top = int(std::int64_t(cellY) * image.height / hashSide);
        const int bottom = std::max(top + 1, int(std::int64_t(cellY + 1) * image.height / hashSide));
        for (int cellX = 0; cellX < hashSide; ++cellX) {
            const int left = int(std::int64_t(cellX) * image.width / hashSide);
            const int right = std::max(left + 1, int(std::int64_t(cellX + 1) * image.width / hashSide));
            std::uint64_t sum[4] = {0, 0, 0, 0};
            std::uint64_t count = 0;
            for (int y = top; y < bottom; y += 2) {
                const std::uint8_t *pixel = image.row(y) + std::size_t(left) * 4;
                for (int x = left; x < right; x += 2, pixel += 8) {
                    sum[0] += pixel[0];
                    sum[1] += pixel[1];
                    sum[2] += pixel[2];
                    sum[3] += pixel[3];
                    ++count;
                }
            }
            pixels[out++] = std::uint8_t(sum[2] / count);
            pixels[out++] = std::uint8_t(sum[1] / count);
            pixels[out++] = std::uint8_t(sum[0] / count);
            pixels[out++] = std::uint8_t(sum[3] / count);
        }
    }
    const Crypto::Digest digest = Crypto::sha256(pixels.data(), pixels.size());
    return Crypto::toHex(digest.data(), digest.size());
}

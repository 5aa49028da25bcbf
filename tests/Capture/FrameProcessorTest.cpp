#include "Capture/ExclusionManager.h"
#include "Capture/FrameProcessor.h"
#include "OCR/OCRManager.h"
#include "Platform/Core/FileIO.h"
#include "Platform/Core/UserDefaults.h"
#include "Platform/Services/AppIdentifiers.h"
#include "Security/EncryptionKeyManager.h"
#include "Security/FileEncryptor.h"
#include "Storage/Database.h"
#include "Storage/FrameStore.h"
#include "Storage/Statement.h"
#include "Storage/TimeFormatting.h"
#include "Support/TestSupport.h"
#include "Support/UnreadableFolder.h"

#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>

using namespace std::chrono_literals;

namespace {

RunningApplication app(const std::string &bundleId, const std::string &name)
{
    return {bundleId, name};
}

// A distinct screen per number.
Image screen(int number, int width = 320, int height = 200)
{
    return Image::filled(width, height, std::uint8_t(number * 40), std::uint8_t(255 - number * 30), 90);
}

class FrameProcessorTest : public ::testing::Test
{
protected:
    FrameProcessorTest()
    {
        // Recognition answers what the test sets, by the image's width.
        OCRManager::setInProcessEngine([this](const Image &image, bool, bool) {
            std::lock_guard guard(lock);
            if (image.width == 111)
                throw std::runtime_error("engine broke");
            if (image.width == 222)
                return std::vector<TextObservation>{};
            return answer;
        });
    }

    struct Segment
    {
        std::string bundleId;
        std::string startTime;
        std::string endTime;
        std::optional<std::string> windowTitle;
    };
    std::vector<Segment> segments()
    {
        Statement rows(database, "SELECT a.bundleId, s.startTime, s.endTime, s.windowTitle FROM segment s "
                                 "JOIN app a ON a.id = s.appId ORDER BY s.id");
        std::vector<Segment> result;
        while (rows.next())
            result.push_back({rows.columnText(0), rows.columnText(1), rows.columnText(2), rows.optionalText(3)});
        return result;
    }
    int count(const std::string &sql)
    {
        Statement rows(database, sql);
        return rows.next() ? rows.columnInt(0) : -1;
    }
    std::string at(int seconds) { return TimeFormatting::iso8601(start + std::chrono::seconds(seconds)); }

    TemporaryDirectory root;
    EncryptionKeyManager keys{root.path()};
    FileEncryptor encryptor{keys};
    Database database{root.path() / "db.sqlite", keys};
    FrameStore frameStore{root.path() / "frames", encryptor};
    UserDefaults defaults{(root.path() / "settings.ini").string()};
    ExclusionManager exclusions{defaults};
    ManualClock clock;
    Clock::SystemTime start = clock.now();
    FrameProcessor processor{database, frameStore, exclusions, clock};
    ConsoleCapture console;

    std::mutex lock; // guards answer
    std::vector<TextObservation> answer{{"hello world", 90, 0.1, 0.7, 0.4, 0.05}, {"second line", 80, 0.1, 0.5, 0.3, 0.05}};
};

} // namespace

TEST_F(FrameProcessorTest, SegmentsFollowTheApplicationInFrontAndSkippedFramesTouchNothing)
{
    exclusions.toggleExclusion("com.example.Secret");
    const auto a = app("org.gnome.Terminal", "Terminal");
    // Each says what became of its frame: a Lumora window in front apart
    // from the other skips, since the status tells it to the user.
    EXPECT_EQ(processor.processFrame(screen(1), a, "shell"), FrameOutcome::stored);
    clock.advance(5s);
    EXPECT_EQ(processor.processFrame(screen(2), app("com.example.Secret", "Secret"), "s"), FrameOutcome::skipped);
    clock.advance(5s);
    // The same image as the last admitted one.
    EXPECT_EQ(processor.processFrame(screen(1), a, "shell"), FrameOutcome::skipped);
    clock.advance(5s);
    EXPECT_EQ(processor.processFrame(screen(3), a, "other title"), FrameOutcome::stored);
    clock.advance(5s);
    EXPECT_EQ(processor.processFrame(screen(4), app("org.mozilla.firefox", "Firefox"), "News"), FrameOutcome::stored);
    clock.advance(5s);
    EXPECT_EQ(processor.processFrame(screen(5), a, "shell"), FrameOutcome::stored);
    EXPECT_EQ(processor.processFrame(screen(6), app("com.lumora.Lumora", "Lumora"), std::nullopt),
              FrameOutcome::skippedOwnWindow);
    processor.waitForRecognitions();

    EXPECT_EQ(console.lines(), (std::vector<std::string>{"Skipping frame - App is excluded: com.example.Secret",
                                                         "Skipping duplicate frame",
                                                         "Skipping frame - Lumora app is active"}));
    const std::vector<Segment> stored = segments();
    ASSERT_EQ(stored.size(), 3u);
    EXPECT_EQ(stored[0].bundleId, "org.gnome.Terminal");
    EXPECT_EQ(stored[0].startTime, at(0));
    EXPECT_EQ(stored[0].endTime, at(20)); // closed by the first frame of the next application
    EXPECT_EQ(stored[0].windowTitle, "shell");
    EXPECT_EQ(stored[1].bundleId, "org.mozilla.firefox");
    EXPECT_EQ(stored[1].startTime, at(20));
    EXPECT_EQ(stored[1].endTime, at(25));
    EXPECT_EQ(stored[2].bundleId, "org.gnome.Terminal");
    EXPECT_EQ(stored[2].startTime, at(25));
    EXPECT_EQ(count("SELECT COUNT(*) FROM frame"), 4);
    EXPECT_EQ(count("SELECT COUNT(*) FROM app"), 2);
}

TEST_F(FrameProcessorTest, FramesWithoutAnApplicationShareAnUnknownSegment)
{
    processor.processFrame(screen(1), std::nullopt, std::nullopt);
    processor.processFrame(screen(2), RunningApplication{std::nullopt, "Nameless"}, std::nullopt);
    processor.waitForRecognitions();
    const std::vector<Segment> stored = segments();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].bundleId, "unknown");
    EXPECT_EQ(stored[0].windowTitle, std::nullopt);
    Statement name(database, "SELECT name FROM app");
    ASSERT_TRUE(name.next());
    EXPECT_EQ(name.columnText(0), "Unknown");
}

TEST_F(FrameProcessorTest, PrivateWindowsAreDroppedOnlyWhileTheSwitchIsOn)
{
    const auto safari = app("com.apple.Safari", "Safari");
    processor.processFrame(screen(1), safari, "Private Browsing");
    EXPECT_TRUE(console.contains("Skipping frame - Private browsing detected: com.apple.Safari"));
    EXPECT_EQ(count("SELECT COUNT(*) FROM frame"), 0);

    exclusions.setPrivateBrowsingEnabled(false);
    console.clear();
    processor.processFrame(screen(1), safari, "Private Browsing");
    processor.waitForRecognitions();
    EXPECT_TRUE(console.lines().empty());
    EXPECT_EQ(count("SELECT COUNT(*) FROM frame"), 1);
}

TEST_F(FrameProcessorTest, StoresTheFrameAtFourFifthsOfItsSize)
{
    processor.processFrame(screen(1, 1001, 1001), app("org.gnome.Terminal", "Terminal"), std::nullopt);
    processor.waitForRecognitions();
    const std::optional<FrameRecord> frame = database.getLatestFrame();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->width, 800);
    EXPECT_EQ(frame->height, 800);
    EXPECT_EQ(frame->createdAt, at(0));
    EXPECT_TRUE(frameStore.imageExists(frame->imagePath));
    const std::optional<Image> stored = frameStore.loadImage(frame->imagePath);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->width, 800);
}

TEST_F(FrameProcessorTest, RecognitionWritesTextBoundsAndStatusOrLeavesTheFramePending)
{
    const auto a = app("org.gnome.Terminal", "Terminal");
    processor.processFrame(screen(1), a, std::nullopt);
    processor.processFrame(screen(2, 222), a, std::nullopt); // no text
    processor.processFrame(screen(3, 111), a, std::nullopt); // recognition fails
    processor.waitForRecognitions();

    Statement statuses(database, "SELECT ocrStatus FROM frame ORDER BY id");
    std::vector<std::string> found;
    while (statuses.next())
        found.push_back(statuses.columnText(0));
    EXPECT_EQ(found, (std::vector<std::string>{"done", "empty", "pending"}));
    EXPECT_EQ(count("SELECT COUNT(*) FROM ocrContent"), 1);
    Statement text(database, "SELECT text FROM ocrContent");
    ASSERT_TRUE(text.next());
    EXPECT_EQ(text.columnText(0), "hello world second line");
    const auto bounds = database.getOcrBounds(1);
    ASSERT_EQ(bounds.size(), 2u);
    EXPECT_EQ(bounds[0].text, "hello world");
    EXPECT_DOUBLE_EQ(bounds[0].bounds.y, 0.7);
    EXPECT_DOUBLE_EQ(bounds[0].bounds.maxX(), 0.5);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ocrBounds"), 2);
}

TEST_F(FrameProcessorTest, RecognisingAFrameAgainLeavesOnlyItsNewestTextInTheIndex)
{
    processor.processFrame(screen(1), app("org.gnome.Terminal", "Terminal"), std::nullopt);
    processor.waitForRecognitions();
    const std::int64_t frameId = database.getLatestFrame()->id;
    ASSERT_EQ(count("SELECT COUNT(*) FROM ocrFts WHERE ocrFts MATCH 'hello'"), 1);

    FrameProcessor::storeRecognizedText(database, frameId, {{"replacement words", {0.2, 0.2, 0.5, 0.05}}});
    EXPECT_EQ(count("SELECT COUNT(*) FROM ocrFts WHERE ocrFts MATCH 'hello'"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ocrFts WHERE ocrFts MATCH 'replacement'"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ocrBounds"), 1);
    EXPECT_EQ(database.getFrame(frameId)->ocrStatus, "done");

    FrameProcessor::storeRecognizedText(database, frameId, {});
    EXPECT_EQ(count("SELECT COUNT(*) FROM ocrFts WHERE ocrFts MATCH 'replacement'"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ocrBounds"), 0);
    EXPECT_EQ(database.getFrame(frameId)->ocrStatus, "empty");
}

TEST_F(FrameProcessorTest, AFrameWhoseRowIsRefusedLeavesNoImageBehind)
{
    ASSERT_TRUE(database.execute("CREATE TRIGGER refuseFrame BEFORE INSERT ON frame BEGIN SELECT RAISE(ABORT, 'full'); END"));
    processor.processFrame(screen(1), app("org.gnome.Terminal", "Terminal"), std::nullopt);
    processor.waitForRecognitions();
    EXPECT_TRUE(console.contains("Failed to insert frame record"));
    EXPECT_EQ(count("SELECT COUNT(*) FROM frame"), 0);
    int files = 0;
    for (const auto &entry : std::filesystem::recursive_directory_iterator(root.path() / "frames"))
        files += entry.is_regular_file() ? 1 : 0;
    EXPECT_EQ(files, 0);
}

// While apps are excluded, an app in front that could not be identified,
// because the folder of desktop entries that names it could not be looked
// into, may be an excluded one: none of its frames is stored (said once), and
// once the folder can be read again it is identified and decided on as itself.
TEST_F(FrameProcessorTest, AnAppThatCouldNotBeIdentifiedIsNotStoredWhileAppsAreExcluded)
{
    TemporaryDirectory applications;
    FileIO::writeFile(applications.path() / "org.example.Secret.desktop",
                      bytesOf("[Desktop Entry]\nName=Secret\nStartupWMClass=SecretApp\n"));
    exclusions.toggleExclusion("org.example.Secret");
    const auto inFront = [&] {
        const std::optional<AppIdentifiers::Identity> identity =
            AppIdentifiers::resolve("secretapp", "SecretApp", {applications.path()});
        RunningApplication application{identity->bundleIdentifier, identity->name};
        application.unidentifiedBecause = identity->unreadPlace;
        return application;
    };
    {
        UnreadableFolder unreadable(applications.path());
        ASSERT_TRUE(unreadable.isHeld()) << unreadable.why();
        for (int number = 1; number <= 3; ++number) {
            EXPECT_EQ(processor.processFrame(screen(number), inFront(), "secret plans"), FrameOutcome::skipped);
            clock.advance(5s);
        }
    }
    EXPECT_EQ(processor.processFrame(screen(4), inFront(), "secret plans"), FrameOutcome::skipped);
    processor.waitForRecognitions();
    EXPECT_EQ(console.lines(),
              (std::vector<std::string>{"Skipping frames while the app in front cannot be identified and apps are "
                                        "excluded: " +
                                            applications.path().string() + " cannot be opened: Permission denied",
                                        "Skipping frame - App is excluded: org.example.Secret"}));
    EXPECT_EQ(count("SELECT COUNT(*) FROM frame"), 0);

    // Without exclusions, nothing is left out for it.
    exclusions.toggleExclusion("org.example.Secret");
    {
        UnreadableFolder unreadable(applications.path());
        EXPECT_EQ(processor.processFrame(screen(5), inFront(), "plans"), FrameOutcome::stored);
    }
    processor.waitForRecognitions();
    EXPECT_EQ(count("SELECT COUNT(*) FROM frame"), 1);
}

#include "Support/FakeHub.h"
#include "Sonexa/Shared/Download/HubTestSupport.h"

#include "Audio/SpeakerDiarizer.h"
#include "Platform/Core/Clock.h"
#include "Platform/Core/ConfinedFolder.h"
#include "Platform/Core/ExceptionDescription.h"
#include "Platform/Core/RetryPause.h"
#include "Sonexa/Diarizer/Core/DiarizerManager.h"
#include "Support/CodedDiarizerAudio.h"
#include "Support/ConverterScripts.h"
#include "Support/DiarizerTestModels.h"
#include "Support/TestSupport.h"
#include "Sonexa/SonexaTestSupport.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QObject>
#include <QThread>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>

namespace fs = std::filesystem;

namespace {

const std::string repository = "SonexaLabs/speaker-diarization-coreml";

// 20 s in which voice 4 speaks before voice 9 in the first chunk, and voice 9
// comes back alone in the second.
std::vector<float> twoVoices()
{
    CodedDiarizerAudio audio(20 * 16000);
    audio.speak(0, 0, 4, 20, 200).speak(0, 1, 9, 250, 500).speak(1, 2, 9, 30, 300);
    return audio.samples();
}

// 10 s in which voice 9 speaks first and voice 4 after it.
std::vector<float> twoVoicesReversed()
{
    CodedDiarizerAudio audio(10 * 16000);
    audio.speak(0, 0, 9, 20, 200).speak(0, 1, 4, 250, 500);
    return audio.samples();
}

class SpeakerDiarizerTest : public testing::Test
{
protected:
    SpeakerDiarizerTest()
    {
        m_environment.set("XDG_DATA_HOME", (m_folder.path() / "data").string());
        m_environment.set("REGISTRY_URL", m_hub.baseURL());
    }

    void serveModels()
    {
        for (const auto &[path, content] : DiarizerTestModels::repositoryFiles(m_folder.path() / "scratch"))
            m_hub.addFile(repository, path, {content, "\"" + path + "\""});
    }

    std::size_t modelDownloads() const
    {
        std::size_t count = 0;
        for (const auto &entry : m_hub.log())
            if (entry.path.starts_with("/" + repository + "/resolve/") && entry.status == 200)
                ++count;
        return count;
    }

    // Diarizes and waits for the outcome on the application's thread.
    SpeakerDiarization::Outcome diarize(SpeakerDiarization &diarizer, std::vector<float> samples)
    {
        std::optional<SpeakerDiarization::Outcome> outcome;
        QThread *deliveredOn = nullptr;
        diarizer.diarize(std::move(samples), &m_context, [&](SpeakerDiarization::Outcome result) {
            deliveredOn = QThread::currentThread();
            outcome = std::move(result);
        });
        EXPECT_TRUE(waitUntil([&] { return outcome.has_value(); }, std::chrono::seconds(60)));
        EXPECT_EQ(deliveredOn, m_application.thread());
        return outcome.value_or(SpeakerDiarization::Outcome{});
    }

    static std::vector<std::string> clustersOf(const std::vector<DiarizationTurn> &turns)
    {
        std::vector<std::string> clusters;
        for (const auto &turn : turns)
            clusters.push_back(turn.cluster);
        return clusters;
    }

    int m_argc = 1;
    char m_name[16] = "AudioTests";
    char *m_argv[2] = {m_name, nullptr};
    QCoreApplication m_application{m_argc, m_argv};
    QObject m_context;
    CleanHubEnvironment m_environment;
    TemporaryDirectory m_folder;
    FakeHub m_hub;
};

TEST_F(SpeakerDiarizerTest, FetchesTheModelsOnceAndNumbersEveryTrackFromOne)
{
    serveModels();
    SpeakerDiarizer diarizer;

    const SpeakerDiarization::Outcome first = diarize(diarizer, twoVoices());
    ASSERT_FALSE(first.error);
    const std::size_t downloads = modelDownloads();
    EXPECT_GT(downloads, 0u);
    EXPECT_EQ(clustersOf(first.turns), (std::vector<std::string>{"1", "2", "2"}));

    const SpeakerDiarization::Outcome second = diarize(diarizer, twoVoicesReversed());
    ASSERT_FALSE(second.error);
    EXPECT_EQ(modelDownloads(), downloads);
    // Voice 9 now speaks first and so is speaker 1 of this track.
    EXPECT_EQ(clustersOf(second.turns), (std::vector<std::string>{"1", "2"}));
}

TEST_F(SpeakerDiarizerTest, ReleasedModelsAreLoadedAgainFromTheCacheForTheNextTrack)
{
    serveModels();
    int fetches = 0;
    SpeakerDiarizer diarizer([&] {
        ++fetches;
        return DiarizerModels::download();
    });
    const SpeakerDiarization::Outcome first = diarize(diarizer, twoVoices());
    ASSERT_FALSE(first.error);
    const std::size_t downloads = modelDownloads();

    diarizer.releaseModels();
    const SpeakerDiarization::Outcome second = diarize(diarizer, twoVoices());
    ASSERT_FALSE(second.error);
    EXPECT_EQ(fetches, 2);
    EXPECT_EQ(modelDownloads(), downloads);
    EXPECT_EQ(clustersOf(second.turns), clustersOf(first.turns));
}

TEST_F(SpeakerDiarizerTest, TurnsCarryTheSegmentsOfAFreshPipelineWidened)
{
    serveModels();
    SpeakerDiarizer diarizer;
    const SpeakerDiarization::Outcome outcome = diarize(diarizer, twoVoices());
    ASSERT_FALSE(outcome.error);

    DiarizerManager reference(DiarizerConfig::defaultConfig());
    reference.initialize(DiarizerModels::download());
    const DiarizationResult expected = reference.performCompleteDiarization(twoVoices(), 16000, 0, {});

    ASSERT_EQ(outcome.turns.size(), expected.segments.size());
    for (std::size_t i = 0; i < outcome.turns.size(); ++i) {
        SCOPED_TRACE(i);
        const DiarizationTurn &turn = outcome.turns[i];
        const TimedSpeakerSegment &segment = expected.segments[i];
        EXPECT_EQ(turn.start, double(segment.startTimeSeconds));
        EXPECT_EQ(turn.end, double(segment.endTimeSeconds));
        EXPECT_EQ(turn.cluster, segment.speakerId);
        EXPECT_EQ(turn.embedding, segment.embedding);
        EXPECT_EQ(turn.quality, segment.qualityScore);
    }
    // The second chunk's turn starts on its own frame grid, as a float time.
    EXPECT_EQ(outcome.turns[2].start, double(CodedDiarizerAudio::frameTime(1, 30)));
    EXPECT_GT(outcome.turns[0].quality, 0.0f);
}

TEST_F(SpeakerDiarizerTest, AFailedFetchIsSaidOnceAndTriedAgainOnlyWhenAsked)
{
    // The repository is not there: its listing answers 404.
    m_hub.script(FakeHub::treePath(repository, ""), {{404, R"({"error":"Repository not found"})"}});
    ConsoleCapture console;
    SpeakerDiarizer diarizer;
    const SpeakerDiarization::Outcome failed = diarize(diarizer, twoVoices());
    ASSERT_TRUE(failed.error);
    EXPECT_TRUE(failed.turns.empty());
    const auto log = m_hub.log();
    EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const FakeHub::Logged &entry) { return entry.status == 404; }));
    EXPECT_TRUE(waitUntil([&] { return diarizer.modelStatus().state() == SpeakerModelStatus::State::unavailable; }));
    EXPECT_FALSE(diarizer.modelStatus().reason().isEmpty());

    // Later tracks fail at once, without a word to the hub and without saying it again.
    serveModels();
    for (int track = 0; track < 2; ++track)
        EXPECT_TRUE(diarize(diarizer, twoVoices()).error);
    EXPECT_EQ(m_hub.log().size(), log.size());
    EXPECT_EQ(console.linesStartingWith("SpeakerDiarizer: speaker models unavailable (").size(), 1u);

    // The user asks: the models are fetched now and used from then on.
    diarizer.retryModels();
    EXPECT_TRUE(waitUntil([&] { return diarizer.modelStatus().state() == SpeakerModelStatus::State::loaded; },
                          std::chrono::seconds(60)));
    EXPECT_GT(modelDownloads(), 0u);
    const SpeakerDiarization::Outcome retried = diarize(diarizer, twoVoices());
    ASSERT_FALSE(retried.error);
    EXPECT_EQ(clustersOf(retried.turns), (std::vector<std::string>{"1", "2", "2"}));
}

// Converted models that were damaged since (one cut short), or that are in
// the former form: every track's failure, which a job's line shows, says which
// model, why (the former form as such, not a file it lacks) and how to convert
// them again over that folder with a command that works pasted into a shell
// from any folder, not only the first one's; the hub is not asked.
TEST_F(SpeakerDiarizerTest, DamagedModelsAreRefusedWithTheReasonInEveryTracksFailure)
{
    const fs::path cache = DiarizerModels::defaultModelsDirectory();
    const struct
    {
        const char *name;
        std::function<void()> write;
        std::string model;
        std::string why;
    } cases[] = {
        {"cut short",
         [&] {
             DiarizerTestModels::writeModels(cache);
             const fs::path weights = cache / "wespeaker_v2.mlmodelc" / "weights.safetensors";
             fs::resize_file(weights, fs::file_size(weights) - 16);
         },
         "wespeaker_v2.mlmodelc", ""},
        {"former form",
         [&] {
             for (const char *model : {"pyannote_segmentation.mlmodelc", "wespeaker_v2.mlmodelc"}) {
                 fs::create_directories(cache / model);
                 std::ofstream(cache / model / "model.pt") << "an archive";
             }
         },
         "pyannote_segmentation.mlmodelc", "is in the former form"},
    };
    const std::string command = DiarizerModels::convertCommand(cache, DiarizerModels::Replacing::yes);
    EXPECT_NE(command.find(" --output "), std::string::npos) << command;
    expectPastedCommandStarts(command, "convert-speaker-models");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(cache);
        c.write();
        ConsoleCapture console;
        SpeakerDiarizer diarizer;
        const std::optional<std::string> refusal = diarizer.modelFilesRefusal();
        ASSERT_TRUE(refusal);
        EXPECT_NE(refusal->find(c.model), std::string::npos) << *refusal;
        EXPECT_NE(refusal->find(c.why), std::string::npos) << *refusal;
        EXPECT_FALSE(diarizer.hasModelFiles());

        const SpeakerDiarization::Outcome first = diarize(diarizer, twoVoices());
        ASSERT_TRUE(first.error);
        const std::string reason = describeException(first.error);
        EXPECT_TRUE(reason.starts_with(c.model + " in " + cache.string() + " does not load: ")) << reason;
        EXPECT_NE(reason.find(c.why), std::string::npos) << reason;
        EXPECT_TRUE(reason.ends_with("; convert the models again with " + command + ".")) << reason;
        EXPECT_EQ(reason.find('\n'), std::string::npos) << reason;
        // The log's line names the same command.
        EXPECT_EQ(console.linesStartingWith("SpeakerDiarizer: speaker models unavailable (" + reason +
                                            "); transcripts keep one label per track until models are converted with " +
                                            command + " or loading")
                      .size(),
                  1u);

        const SpeakerDiarization::Outcome second = diarize(diarizer, twoVoices());
        ASSERT_TRUE(second.error);
        EXPECT_EQ(describeException(second.error), "speaker models unavailable: " + reason);
        EXPECT_TRUE(m_hub.log().empty());
    }
}

// Speaker models larger than the memory the process can have are refused
// before either is read, and every line says it is memory, with both figures:
// nothing was fetched, so nothing says a download failed.
TEST_F(SpeakerDiarizerTest, ModelsTooLargeForTheMemoryAreRefusedSayingSo)
{
    DiarizerTestModels::writeProgramModels(DiarizerModels::defaultModelsDirectory());
    SpeakerDiarizer diarizer({}, {}, [] {
        MemoryBudget budget;
        budget.machineBytes = 8'000'000'000;
        budget.availableBytes = 100'000'000;
        return budget;
    });
    LogCapture logged;
    ConsoleCapture console;
    const std::optional<std::string> refusal = diarizer.modelFilesRefusal();
    ASSERT_TRUE(refusal);
    EXPECT_TRUE(refusal->starts_with("the speaker models do not fit in the memory there is: needs ")) << *refusal;
    EXPECT_TRUE(refusal->ends_with("; this machine can give 100 MB")) << *refusal;

    const SpeakerDiarization::Outcome outcome = diarize(diarizer, twoVoices());
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(describeException(outcome.error), *refusal);
    EXPECT_TRUE(logged.starting("Download failed").empty());
    const std::vector<AppLogger::Line> said = logged.starting("Not loaded, too large for the memory there is: needs ");
    ASSERT_EQ(said.size(), 1u);
    const std::vector<std::string> printed = console.lines();
    EXPECT_TRUE(std::none_of(printed.begin(), printed.end(),
                             [](const std::string &line) { return line.find("Download failed") != std::string::npos; }));
    EXPECT_EQ(console.linesStartingWith("SpeakerDiarizer: speaker models unavailable (" + *refusal + ")").size(), 1u);
    EXPECT_TRUE(m_hub.log().empty());
}

// The hub's models are compiled for another platform: whole, but without an
// archive this system loads. They are fetched once and kept; models put into
// the folder while the program runs (as the converter does) serve the next
// track, and the hub is not asked again.
TEST_F(SpeakerDiarizerTest, ModelsThatDoNotLoadAreFetchedOnceAndConvertedOnesAreUsedByTheNextTrack)
{
    for (const char *model : {"pyannote_segmentation.mlmodelc", "wespeaker_v2.mlmodelc"}) {
        m_hub.addFile(repository, std::string(model) + "/coremldata.bin", {"compiled", "\"c\""});
        m_hub.addFile(repository, std::string(model) + "/model.mil", {"program", "\"m\""});
    }
    SpeakerDiarizer diarizer;
    EXPECT_TRUE(diarize(diarizer, twoVoices()).error);
    const std::size_t requests = m_hub.log().size();
    // Each model's file was fetched once: nothing was purged and fetched again.
    std::size_t programFetches = 0;
    for (const auto &entry : m_hub.log())
        programFetches += entry.method == "GET" && entry.path.ends_with("/model.mil");
    EXPECT_EQ(programFetches, 2u);
    EXPECT_TRUE(diarize(diarizer, twoVoices()).error);
    EXPECT_EQ(m_hub.log().size(), requests);

    const fs::path cache = DiarizerModels::defaultModelsDirectory();
    for (const char *model : {"pyannote_segmentation.mlmodelc", "wespeaker_v2.mlmodelc"})
        fs::remove_all(cache / model);
    DiarizerTestModels::writeModels(cache);
    const SpeakerDiarization::Outcome converted = diarize(diarizer, twoVoices());
    ASSERT_FALSE(converted.error);
    EXPECT_EQ(clustersOf(converted.turns), (std::vector<std::string>{"1", "2", "2"}));
    EXPECT_EQ(m_hub.log().size(), requests);
    EXPECT_TRUE(waitUntil([&] { return diarizer.modelStatus().state() == SpeakerModelStatus::State::loaded; }));
}

// Models that could not be read now (a read error) are no fault of their
// files: the failure is said without advice to convert them, the next track
// within the pause fails at once without a load, and once the pause is over
// the models are loaded again, the folder unchanged.
TEST_F(SpeakerDiarizerTest, ModelsThatCannotBeReadNowAreTriedAgainAfterAPause)
{
    const fs::path cache = DiarizerModels::defaultModelsDirectory();
    DiarizerTestModels::writeModels(cache);
    ManualClock clock;
    std::atomic<int> fetches = 0;
    std::atomic<bool> faulty = true;
    ConsoleCapture console;
    SpeakerDiarizer diarizer(
        [&] {
            ++fetches;
            if (faulty)
                throw ConfinedFileError(ConfinedFileError::Kind::unreadable, cache / "wespeaker_v2.mlmodelc", "weights.safetensors",
                                        "cannot be read: Input/output error", EIO);
            return DiarizerModels::load(cache / "pyannote_segmentation.mlmodelc", cache / "wespeaker_v2.mlmodelc");
        },
        cache, {}, clock);
    EXPECT_TRUE(diarize(diarizer, twoVoices()).error);
    EXPECT_TRUE(diarize(diarizer, twoVoices()).error);
    EXPECT_EQ(fetches, 1);
    const std::vector<std::string> said = console.linesStartingWith("SpeakerDiarizer: speaker models unavailable (");
    ASSERT_EQ(said.size(), 1u);
    EXPECT_NE(said[0].find("Input/output error"), std::string::npos) << said[0];
    EXPECT_NE(said[0].find("loading is tried again in 10 s"), std::string::npos) << said[0];
    EXPECT_EQ(said[0].find("onvert"), std::string::npos) << said[0];

    faulty = false;
    clock.advance(RetryPause::first);
    const SpeakerDiarization::Outcome loaded = diarize(diarizer, twoVoices());
    ASSERT_FALSE(loaded.error);
    EXPECT_EQ(fetches, 2);
    EXPECT_EQ(clustersOf(loaded.turns), (std::vector<std::string>{"1", "2", "2"}));
}

// Speaker models that could not be fetched because the hub did not answer
// are no fault of the folder: the failure says when loading is tried again,
// with no advice to convert; a track within the pause fails at once without a
// word to the hub, and once the pause is over the next track asks the hub,
// which has come back, and is diarized.
TEST_F(SpeakerDiarizerTest, ModelsTheHubDidNotAnswerForAreFetchedAfterAPause)
{
    serveModels();
    m_hub.goDown();
    ManualClock clock;
    ConsoleCapture console;
    SpeakerDiarizer diarizer({}, {}, {}, clock);
    EXPECT_TRUE(diarize(diarizer, twoVoices()).error);
    const std::vector<std::string> said = console.linesStartingWith("SpeakerDiarizer: speaker models unavailable (");
    ASSERT_EQ(said.size(), 1u);
    EXPECT_NE(said[0].find("tried again in " + RetryPause::shown(RetryPause::first)), std::string::npos) << said[0];
    EXPECT_EQ(said[0].find("onvert"), std::string::npos) << said[0];

    m_hub.comeBack();
    EXPECT_TRUE(diarize(diarizer, twoVoices()).error);
    EXPECT_TRUE(m_hub.log().empty());

    clock.advance(RetryPause::first);
    const SpeakerDiarization::Outcome fetched = diarize(diarizer, twoVoices());
    ASSERT_FALSE(fetched.error) << describeException(fetched.error);
    EXPECT_GT(modelDownloads(), 0u);
    EXPECT_EQ(clustersOf(fetched.turns), (std::vector<std::string>{"1", "2", "2"}));
    EXPECT_TRUE(waitUntil([&] { return diarizer.modelStatus().state() == SpeakerModelStatus::State::loaded; }));
}

// A hub whose listing Lumora refuses (folders nested deeper than it may
// walk, a name longer than it keeps) is refused for what it listed: every
// track fails with the content's cause, so that jobs keep one label per track
// and complete, the line says so, and the hub is asked for the listing once,
// however long the tracks keep coming, until a retry is asked for.
TEST_F(SpeakerDiarizerTest, AListingTheHubMadeTooLargeKeepsOneLabelPerTrackAndIsAskedForOnce)
{
    std::string deep = "pyannote_segmentation.mlmodelc";
    for (int depth = 0; depth < 34; ++depth)
        deep += "/d";
    const struct
    {
        const char *name;
        std::string path;
        const char *said;
    } cases[] = {
        {"nested 34 deep", deep + "/weights.bin", "nests folders more than 32 deep"},
        {"a name of 70000 bytes", "pyannote_segmentation.mlmodelc/" + std::string(70000, 'n'), "holds a string of more than"},
    };
    for (const auto &test : cases) {
        SCOPED_TRACE(test.name);
        FakeHub hub;
        m_environment.set("REGISTRY_URL", hub.baseURL());
        m_environment.set("XDG_DATA_HOME", (m_folder.path() / test.name).string());
        hub.addFile(repository, "config.json", {"{}", "\"c\""});
        hub.addFile(repository, test.path, {"x", "\"x\""});
        const auto listings = [&hub] {
            const auto log = hub.log();
            return std::count_if(log.begin(), log.end(),
                                 [](const FakeHub::Logged &entry) { return entry.path.find("/tree/main") != std::string::npos; });
        };
        ManualClock clock;
        ConsoleCapture console;
        SpeakerDiarizer diarizer({}, {}, {}, clock);
        const SpeakerDiarization::Outcome first = diarize(diarizer, twoVoices());
        ASSERT_TRUE(first.error);
        EXPECT_EQ(knownCauseOf(first.error), FailureCause::content) << describeException(first.error);
        EXPECT_NE(describeException(first.error).find(test.said), std::string::npos) << describeException(first.error);
        const auto asked = listings();
        EXPECT_GT(asked, 0);

        for (int track = 0; track < 3; ++track) {
            clock.advance(RetryPause::longest);
            const SpeakerDiarization::Outcome later = diarize(diarizer, twoVoices());
            ASSERT_TRUE(later.error);
            EXPECT_EQ(knownCauseOf(later.error), FailureCause::content) << describeException(later.error);
        }
        EXPECT_EQ(listings(), asked);
        const std::vector<std::string> said = console.linesStartingWith("SpeakerDiarizer: speaker models unavailable (");
        ASSERT_EQ(said.size(), 1u);
        EXPECT_NE(said[0].find("transcripts keep one label per track until"), std::string::npos) << said[0];
    }
}

// A load whose failure names no cause is tried again after a pause a few
// times, each track keeping one label per track meanwhile, then kept like a
// refusal: never promoted to a failure of the moment that jobs wait on.
TEST_F(SpeakerDiarizerTest, ALoadFailureThatNamesNoCauseIsTriedABoundedFewTimes)
{
    ManualClock clock;
    std::atomic<int> fetches = 0;
    ConsoleCapture console;
    SpeakerDiarizer diarizer(
        [&]() -> DiarizerModels {
            ++fetches;
            throw std::runtime_error("the loader gave up");
        },
        m_folder.path() / "models", {}, clock);
    for (int track = 0; track < 6; ++track) {
        const SpeakerDiarization::Outcome outcome = diarize(diarizer, twoVoices());
        ASSERT_TRUE(outcome.error);
        EXPECT_EQ(knownCauseOf(outcome.error), std::nullopt) << describeException(outcome.error);
        clock.advance(RetryPause::longest);
    }
    EXPECT_EQ(fetches, 3);
    const std::vector<std::string> said = console.linesStartingWith("SpeakerDiarizer: speaker models unavailable (");
    ASSERT_EQ(said.size(), 3u);
    for (const std::string &line : said)
        EXPECT_NE(line.find("transcripts keep one label per track"), std::string::npos) << line;
    EXPECT_NE(said.back().find("until models are converted"), std::string::npos) << said.back();
}

TEST_F(SpeakerDiarizerTest, CallsMadeAtOnceRunOneAfterTheOther)
{
    DiarizerTestModels::writeModels(m_folder.path() / "models");
    std::mutex lock;
    std::condition_variable released;
    bool open = false;
    int fetches = 0;
    SpeakerDiarizer diarizer([&] {
        std::unique_lock guard(lock);
        ++fetches;
        released.wait(guard, [&] { return open; });
        return DiarizerModels::load(m_folder.path() / "models" / "pyannote_segmentation.mlmodelc",
                                    m_folder.path() / "models" / "wespeaker_v2.mlmodelc");
    });

    std::vector<std::vector<std::string>> finished;
    for (auto samples : {twoVoices(), twoVoicesReversed()})
        diarizer.diarize(samples, &m_context, [&](SpeakerDiarization::Outcome outcome) {
            EXPECT_FALSE(outcome.error);
            finished.push_back(clustersOf(outcome.turns));
        });
    // Both calls returned at once, while the first is held in its model fetch.
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard guard(lock);
        return fetches == 1;
    }));
    EXPECT_TRUE(finished.empty());
    {
        std::lock_guard guard(lock);
        open = true;
    }
    released.notify_all();

    ASSERT_TRUE(waitUntil([&] { return finished.size() == 2; }, std::chrono::seconds(60)));
    // The second call waited for the first: it found the models fetched.
    EXPECT_EQ(fetches, 1);
    EXPECT_EQ(finished[0], (std::vector<std::string>{"1", "2", "2"}));
    EXPECT_EQ(finished[1], (std::vector<std::string>{"1", "2"}));
}

} // namespace

// A quit stops a long diarization after the chunk under way, well before the
// track's end, and its completion never runs; a model call that outlasts the
// wait is left running and said to be, for the process to end without it.
TEST_F(SpeakerDiarizerTest, AShutdownStopsTheTrackUnderWayWithinItsLimit)
{
    DiarizerTestModels::writeModels(m_folder.path() / "models", DiarizerTestModels::ModelCost::realSize);
    struct Case
    {
        const char *name;
        bool holdFetch; // the worker stays in the model fetch, as in a model call that cannot be cut short
        bool stopsInTime;
    };
    for (const Case &test : {Case{"diarizing", false, true}, Case{"in a model call", true, false}}) {
        SCOPED_TRACE(test.name);
        std::mutex lock;
        std::condition_variable released;
        bool fetched = false;
        bool open = !test.holdFetch;
        SpeakerDiarizer diarizer([&] {
            std::unique_lock guard(lock);
            fetched = true;
            released.wait(guard, [&] { return open; });
            return DiarizerModels::load(m_folder.path() / "models" / "pyannote_segmentation.mlmodelc",
                                        m_folder.path() / "models" / "wespeaker_v2.mlmodelc");
        });
        // An hour of one voice: 360 chunks of a real model's cost, far longer than the wait.
        CodedDiarizerAudio audio(3600 * 16000);
        audio.speak(0, 0, 4, 20, 500);
        bool completed = false;
        diarizer.diarize(audio.samples(), &m_context, [&](SpeakerDiarization::Outcome) { completed = true; });
        ASSERT_TRUE(waitUntil([&] {
            std::lock_guard guard(lock);
            return fetched;
        }));
        // Into the chunks, or held in the fetch.
        QThread::msleep(300);

        QElapsedTimer stopping;
        stopping.start();
        // A chunk of the model's work runs several times longer under a sanitizer.
        EXPECT_EQ(diarizer.shutDownWithin(timeForLiveProgram(std::chrono::milliseconds(1000))), test.stopsInTime);
        EXPECT_LT(stopping.elapsed(), timeForLiveProgram(std::chrono::milliseconds(1500)).count());
        EXPECT_EQ(diarizer.stillRunning(), !test.stopsInTime);
        {
            std::lock_guard guard(lock);
            open = true;
        }
        released.notify_all();
        diarizer.shutDown();
        // A completion posted by mistake would arrive meanwhile.
        waitUntil([] { return false; }, std::chrono::milliseconds(200));
        EXPECT_FALSE(completed);
    }
}

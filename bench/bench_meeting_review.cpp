// The meeting review window on an hour-long two-track meeting (two sealed
// 60-minute tracks, 1,000 screenshots, 5,000 transcript rows): the time from
// opening the window until it is drawn, and one keystroke in the transcript
// search until the list is drawn again.
#include "Audio/MemoryAudioOutput.h"
#include "OCR/ModelManager.h"
#include "OCR/TranscriptionQueue.h"
#include "Platform/Core/ConfinedFolder.h"
#include "Platform/Core/UserDefaults.h"
#include "Platform/Media/Image.h"
#include "Security/EncryptionKeyManager.h"
#include "Security/FileEncryptor.h"
#include "Storage/ChunkManager.h"
#include "Storage/Database.h"
#include "Storage/DatabaseMeetingReviewStore.h"
#include "Storage/DatabaseTimelineStore.h"
#include "Storage/FrameStore.h"
#include "Storage/Statement.h"
#include "Storage/TimeFormatting.h"
#include "Support/AudioSignal.h"
#include "Views/FrameImageLoader.h"
#include "Views/MeetingDetailView.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QListView>
#include <QTemporaryDir>
#include <QThreadPool>

#include <stdexcept>
#include <benchmark/benchmark.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

constexpr int trackSeconds = 3600;
constexpr int frameCount = 1000;
constexpr int rowCount = 5000;

QApplication &application()
{
    static int argc = 1;
    static char name[] = "bench_meeting_review";
    static char *argv[] = {name, nullptr};
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static QApplication app(argc, argv);
    return app;
}

const std::array<const char *, 12> words{"budget", "schedule", "review",   "customer", "release", "design",
                                         "café",   "meeting",  "quarter", "numbers",  "plan",    "team"};

struct Meeting
{
    Meeting()
        : keys(folder()), encryptor(keys), frameStore(folder() / "frames", encryptor),
          chunkManager(folder() / "chunks", frameStore, encryptor), database(folder() / "db.sqlite", keys),
          timelineStore(database), loader(frameStore, timelineStore, chunkManager),
          defaults((folder() / "settings.ini").string()), queue(database), models(folder(), defaults), reviewStore(database)
    {
        const std::filesystem::path audio = folder() / "audio";
        std::filesystem::create_directories(audio);
        const std::filesystem::path cache = LUMORA_BENCH_AUDIO_DIR;
        for (const auto &[suffix, frequency] : {std::pair{"-mic.m4a", 440}, std::pair{"-system.m4a", 660}}) {
            const std::filesystem::path made = cache / (std::string("hour") + suffix);
            if (!AudioSignal::makeFileOnce(made,
                                           "sine=frequency=" + std::to_string(frequency) + ":duration=" +
                                               std::to_string(trackSeconds),
                                           "-ac 1 -ar 48000 -c:a aac -b:a 64k"))
                std::abort();
            const std::filesystem::path track = audio / (std::string("meeting") + suffix);
            std::filesystem::copy_file(made, track);
            encryptor.sealInFolder(ConfinedFolder(track.parent_path()), track.filename());
        }

        const auto start = *TimeFormatting::parseIso8601("2025-03-07T15:00:00Z");
        Statement insert(database, "INSERT INTO audioSegment (startTime, endTime, audioPath, duration, source, status, "
                                   "isMeeting) VALUES (?, ?, ?, ?, 'meeting:both:headphones', 'completed', 1)");
        insert.bind(1, TimeFormatting::iso8601(start))
            .bind(2, TimeFormatting::iso8601(start + std::chrono::seconds(trackSeconds)))
            .bind(3, (audio / "meeting-mic.m4a").string())
            .bind(4, double(trackSeconds));
        recordingId = insert.insert();

        // One stored picture that every screenshot row names.
        const std::optional<std::string> picture = frameStore.saveFrame(Image::filled(1440, 900, 40, 90, 160), start);
        if (!database.execute("BEGIN"))
            throw std::runtime_error("a statement of the bench store failed");
        for (int i = 0; i < frameCount; ++i) {
            Statement frame(database, "INSERT INTO frame (createdAt, imagePath, width, height, ocrStatus) "
                                      "VALUES (?, ?, 1152, 720, 'done')");
            frame.bind(1, TimeFormatting::iso8601(start + std::chrono::seconds(i * trackSeconds / frameCount)))
                .bind(2, picture.value_or(""));
            if (!frame.run())
                throw std::runtime_error("a statement of the bench store failed");
        }
        for (int i = 0; i < rowCount; ++i) {
            Statement row(database, "INSERT INTO transcript (audioSegmentId, startOffset, endOffset, text, speaker) "
                                    "VALUES (?, ?, ?, ?, ?)");
            std::string text = "We went over the ";
            for (int w = 0; w < 8; ++w)
                text += std::string(words[static_cast<std::size_t>((i * 7 + w * 3) % words.size())]) + " ";
            text += "and agreed on the next steps.";
            const double at = i * double(trackSeconds) / rowCount;
            row.bind(1, recordingId).bind(2, at).bind(3, at + 0.7).bind(4, text).bind(5, i % 3 ? "You" : "Others 2");
            if (!row.run())
                throw std::runtime_error("a statement of the bench store failed");
        }
        if (!database.execute("COMMIT"))
            throw std::runtime_error("a statement of the bench store failed");
    }

    MeetingDetailServices services()
    {
        MeetingDetailServices result;
        result.store = &reviewStore;
        result.queue = &queue;
        result.models = &models;
        result.defaults = &defaults;
        result.encryptor = &encryptor;
        result.frames = &loader;
        result.output = &output;
        return result;
    }

    std::filesystem::path folder() const { return root.path().toStdString(); }

    QTemporaryDir root;
    EncryptionKeyManager keys;
    FileEncryptor encryptor;
    FrameStore frameStore;
    ChunkManager chunkManager;
    Database database;
    DatabaseTimelineStore timelineStore;
    FrameImageLoader loader;
    UserDefaults defaults;
    TranscriptionQueue queue;
    ModelManager models;
    MemoryAudioOutput output;
    DatabaseMeetingReviewStore reviewStore;
    std::int64_t recordingId = 0;
};

Meeting &meeting()
{
    application();
    static Meeting instance;
    return instance;
}

// Opens the window (as showMeeting does: the view created, sized and shown) and
// draws it.
double openToDrawn(std::unique_ptr<MeetingDetailView> &view)
{
    Meeting &m = meeting();
    const AudioSegmentRecord recording = *m.database.getAudioSegment(m.recordingId);
    QElapsedTimer timer;
    timer.start();
    view = std::make_unique<MeetingDetailView>(recording, std::nullopt, m.services());
    view->resize(1000, 600);
    view->show();
    view->repaint();
    const double ms = timer.nsecsElapsed() / 1e6;
    if (view->transcripts().size() != rowCount || view->frames().size() != frameCount)
        std::abort();
    return ms;
}

// Runs the event loop until the view's tracks are loaded into its player; the
// milliseconds since `opened` started.
double untilAudioLoaded(MeetingDetailView &view, const QElapsedTimer &opened)
{
    while (view.isAudioLoading())
        QApplication::processEvents(QEventLoop::AllEvents, 5);
    if (view.duration() < trackSeconds - 1)
        std::abort();
    return opened.nsecsElapsed() / 1e6;
}

void BM_ShowMeetingToDrawn(benchmark::State &state)
{
    // The fixture (store, sealed tracks) is built before any clock starts, so
    // that the first opening's audio time is the view's alone.
    meeting();
    double slowest = 0;
    double slowestAudio = 0;
    for (auto _ : state) {
        std::unique_ptr<MeetingDetailView> view;
        QElapsedTimer opened;
        opened.start();
        const double ms = openToDrawn(view);
        slowest = std::max(slowest, ms);
        state.SetIterationTime(ms / 1000.0);
        slowestAudio = std::max(slowestAudio, untilAudioLoaded(*view, opened));
        QThreadPool::globalInstance()->waitForDone();
        QApplication::processEvents();
    }
    state.counters["slowest_ms"] = slowest;
    state.counters["audio_ready_ms"] = slowestAudio;
    std::printf("showMeeting to window drawn (2 x 60 min sealed, %d frames, %d rows): slowest %.1f ms (target 300 ms); "
                "audio ready after %.1f ms\n",
                frameCount, rowCount, slowest, slowestAudio);
}
BENCHMARK(BM_ShowMeetingToDrawn)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

void BM_SearchKeystroke(benchmark::State &state)
{
    std::unique_ptr<MeetingDetailView> view;
    {
        QElapsedTimer opened;
        opened.start();
        openToDrawn(view);
        untilAudioLoaded(*view, opened);
    }
    QThreadPool::globalInstance()->waitForDone();
    QApplication::processEvents();
    auto *list = view->findChild<QListView *>(QStringLiteral("transcriptList"));
    const std::array<QString, 6> typed{"b", "bu", "bud", "budg", "budge", "budget"};
    double slowest = 0;
    std::size_t next = 0;
    for (auto _ : state) {
        const QString query = typed[next++ % typed.size()];
        QElapsedTimer timer;
        timer.start();
        view->setTranscriptQuery(query);
        list->viewport()->repaint();
        const double ms = timer.nsecsElapsed() / 1e6;
        slowest = std::max(slowest, ms);
        state.SetIterationTime(ms / 1000.0);
    }
    state.counters["matches"] = static_cast<double>(view->search().matchIds().size());
    state.counters["slowest_ms"] = slowest;
    std::printf("one search keystroke over %d rows until drawn: slowest %.2f ms (target 16 ms)\n", rowCount, slowest);
}
BENCHMARK(BM_SearchKeystroke)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(60);

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::fflush(stdout);
    std::_Exit(0);
}

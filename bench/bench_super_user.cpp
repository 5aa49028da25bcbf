// The super user workspace on an encrypted store: the model loading the lists
// (1,000 meetings, 500 contacts), selecting a meeting of 5,000 transcript rows,
// and importing a 100 MB audio file (time and peak of extra resident memory
// against the file's size), refusing a 2 GB file named ".mp3" that is not
// audio (peak of extra resident memory, goal at most 64 MB); and the window opening over those lists until it is
// drawn (target 300 ms) and drawing the 5,000-row meeting once selected (target 150 ms).
#include "OCR/TranscriptionQueue.h"
#include "Platform/Core/Clock.h"
#include "Platform/Core/UserDefaults.h"
#include "Security/EncryptionKeyManager.h"
#include "Security/FileEncryptor.h"
#include "Storage/Database.h"
#include "Storage/DatabaseWorkspaceStore.h"
#include "Storage/Statement.h"
#include "Support/AudioSignal.h"
#include "Views/SuperUserView.h"
#include "Views/SuperUserViewModel.h"

#include "Support/ProcessMemory.h"

#include <QApplication>
#include <QEventLoop>

#include <stdexcept>
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

namespace {

namespace fs = std::filesystem;

constexpr int meetingCount = 1000;
constexpr int contactCount = 500;
constexpr int bigMeetingRows = 5000;

struct Fixture
{
    fs::path root;
    std::unique_ptr<EncryptionKeyManager> keys;
    std::unique_ptr<Database> database;
    std::unique_ptr<FileEncryptor> encryptor;
    std::unique_ptr<TranscriptionQueue> queue;
    std::unique_ptr<DatabaseWorkspaceStore> store;
    std::unique_ptr<ManualClock> clock;
    std::unique_ptr<UserDefaults> defaults;
    std::unique_ptr<SuperUserViewModel> model;
    std::int64_t bigMeeting = 0;
    fs::path audioFile;
};

std::string isoMinutesAfter(int minutes)
{
    char text[32];
    std::snprintf(text, sizeof text, "2025-%02d-%02dT%02d:%02d:00Z", 1 + minutes / (28 * 24 * 60) % 12,
                  1 + minutes / (24 * 60) % 28, minutes / 60 % 24, minutes % 60);
    return text;
}

void fillStore(Fixture &f)
{
    Database &db = *f.database;
    Database::Transaction transaction(db);
    Statement meeting(db, "INSERT INTO audioSegment (startTime, endTime, audioPath, duration, source, status, "
                          "isMeeting, meetingApp) VALUES (?, ?, ?, 1800, 'meeting:mic', 'completed', 1, 'Zoom')");
    for (int i = 0; i < meetingCount; ++i) {
        meeting.reset();
        meeting.bind(1, isoMinutesAfter(i * 90)).bind(2, isoMinutesAfter(i * 90 + 30))
            .bind(3, "/data/audio/" + std::to_string(i) + "-mic.m4a");
        const std::int64_t id = meeting.insert();
        if (i == meetingCount / 2)
            f.bigMeeting = id;
        if (i % 2 == 0)
            if (!db.execute("INSERT INTO superMeetingSummary (audioSegmentId, meetingName, summary, actionItems) VALUES (" +
                       std::to_string(id) + ", 'Meeting " + std::to_string(i) + "', 'Summary', '{}')"))
                throw std::runtime_error("a statement of the bench store failed");
    }
    Statement contact(db, "INSERT INTO superAttendee (name, title, organization) VALUES (?, 'Engineer', 'Acme')");
    std::vector<std::int64_t> contacts;
    for (int i = 0; i < contactCount; ++i) {
        contact.reset();
        contact.bind(1, "Contact " + std::to_string(i));
        contacts.push_back(contact.insert());
    }
    Statement line(db, "INSERT INTO transcript (audioSegmentId, startOffset, endOffset, text, speaker) "
                       "VALUES (?, ?, ?, ?, 'Others')");
    for (int i = 0; i < bigMeetingRows; ++i) {
        line.reset();
        line.bind(1, f.bigMeeting).bind(2, i * 2.0).bind(3, i * 2.0 + 1.8)
            .bind(4, "This is sentence number " + std::to_string(i) + " of a long and winding meeting.");
        const std::int64_t id = line.insert();
        if (i % 5 == 0)
            db.attributeTranscript(id, contacts[std::size_t(i) % contacts.size()]);
    }
    for (int i = 0; i < 12; ++i)
        db.linkAttendeeToMeeting(f.bigMeeting, contacts[std::size_t(i)]);
    transaction.commit();
}

Fixture &fixture()
{
    static Fixture f = [] {
        Fixture made;
        char pattern[] = "/tmp/lumora-bench-XXXXXX";
        made.root = ::mkdtemp(pattern);
        made.keys = std::make_unique<EncryptionKeyManager>(made.root);
        made.database = std::make_unique<Database>(made.root / "db.sqlite", *made.keys);
        made.encryptor = std::make_unique<FileEncryptor>(*made.keys);
        made.queue = std::make_unique<TranscriptionQueue>(*made.database);
        made.store = std::make_unique<DatabaseWorkspaceStore>(*made.database);
        made.clock = std::make_unique<ManualClock>();
        made.defaults = std::make_unique<UserDefaults>((made.root / "settings.ini").string());
        made.model = std::make_unique<SuperUserViewModel>(SuperUserViewModel::Services{
            *made.store, *made.queue, *made.encryptor, *made.clock, made.root / "data", *made.defaults});
        fillStore(made);
        // About 100 MB: 16-bit stereo at 48 kHz for 546 seconds.
        made.audioFile = made.root / "long call.wav";
        if (!AudioSignal::makeFile(made.audioFile, "sine=frequency=440:duration=546", "-ac 2 -ar 48000 -c:a pcm_s16le"))
            made.audioFile.clear();
        return made;
    }();
    return f;
}

void BM_loadData(benchmark::State &state)
{
    SuperUserViewModel &model = *fixture().model;
    for (auto _ : state)
        model.loadData();
    state.counters["meetings"] = double(model.meetings().size());
    state.counters["contacts"] = double(model.attendees().size());
}

void BM_selectMeeting(benchmark::State &state)
{
    Fixture &f = fixture();
    const AudioSegmentRecord meeting = *f.database->getAudioSegment(f.bigMeeting);
    for (auto _ : state)
        f.model->selectMeeting(meeting);
    state.counters["rows"] = double(f.model->meetingTranscripts().size());
    state.counters["attributions"] = double(f.model->attributions().size());
}

void BM_importAudio100MB(benchmark::State &state)
{
    Fixture &f = fixture();
    if (f.audioFile.empty()) {
        state.SkipWithError("the ffmpeg command could not make the audio file");
        return;
    }
    const double fileBytes = double(fs::file_size(f.audioFile));
    double extra = 0;
    for (auto _ : state) {
        state.PauseTiming();
        f.clock->advance(std::chrono::seconds(1)); // a new file name each time
        ProcessMemory::resetPeakResident();
        const double before = ProcessMemory::statusKiB("VmRSS");
        state.ResumeTiming();
        // The main thread sleeps in its event loop until the import's result arrives.
        QEventLoop loop;
        QObject::connect(f.model.get(), &SuperUserViewModel::isImportingAudioChanged, &loop, [&] {
            if (!f.model->isImportingAudio())
                loop.quit();
        });
        f.model->importAudio(f.audioFile);
        loop.exec();
        state.PauseTiming();
        extra = (ProcessMemory::statusKiB("VmHWM") - before) * 1024;
        if (!f.model->importStatus().starts_with("Imported")) {
            state.SkipWithError(f.model->importStatus().c_str());
            return;
        }
        fs::remove_all(f.root / "data" / "audio");
        state.ResumeTiming();
    }
    state.counters["file_MB"] = fileBytes / 1e6;
    state.counters["extra_MiB"] = extra / (1024 * 1024);
    state.counters["extra_of_file"] = extra / fileBytes;
}

void BM_refuseNonAudio2GB(benchmark::State &state)
{
    Fixture &f = fixture();
    // Sparse: two gigabytes of zeros that take no room on the disk.
    const fs::path file = f.root / "not-audio.mp3";
    {
        std::ofstream sparse(file, std::ios::binary);
        sparse.seekp((std::int64_t(2) << 30) - 1);
        sparse.put('\0');
    }
    double extra = 0;
    for (auto _ : state) {
        state.PauseTiming();
        ProcessMemory::resetPeakResident();
        const double before = ProcessMemory::statusKiB("VmRSS");
        state.ResumeTiming();
        QEventLoop loop;
        QObject::connect(f.model.get(), &SuperUserViewModel::isImportingAudioChanged, &loop, [&] {
            if (!f.model->isImportingAudio())
                loop.quit();
        });
        f.model->importAudio(file);
        loop.exec();
        state.PauseTiming();
        extra = (ProcessMemory::statusKiB("VmHWM") - before) * 1024;
        if (!f.model->importStatus().starts_with("Import failed")) {
            state.SkipWithError(("a file that is not audio was imported: " + f.model->importStatus()).c_str());
            return;
        }
        state.ResumeTiming();
    }
    fs::remove(file);
    state.counters["extra_MiB"] = extra / (1024 * 1024);
}

std::unique_ptr<SuperUserViewModel> windowModel()
{
    Fixture &f = fixture();
    return std::make_unique<SuperUserViewModel>(
        SuperUserViewModel::Services{*f.store, *f.queue, *f.encryptor, *f.clock, f.root / "data", *f.defaults});
}

// Until the window's content is on screen: shown, its lists loaded, painted once.
void drawn(QWidget &window)
{
    QCoreApplication::processEvents();
    window.repaint();
}

void BM_openWindow(benchmark::State &state)
{
    int rows = 0;
    for (auto _ : state) {
        auto view = std::make_unique<SuperUserView>(windowModel);
        view->resize(1200, 760);
        view->show();
        drawn(*view);
        rows = int(view->model().meetings().size() + view->model().attendees().size());
        state.PauseTiming();
        view.reset();
        QCoreApplication::processEvents();
        state.ResumeTiming();
    }
    state.counters["rows"] = rows;
    state.counters["target_ms"] = 300;
}

void BM_drawBigMeeting(benchmark::State &state)
{
    Fixture &f = fixture();
    const AudioSegmentRecord big = *f.database->getAudioSegment(f.bigMeeting);
    const AudioSegmentRecord other = *f.database->getAudioSegment(f.bigMeeting + 1);
    SuperUserView view(windowModel);
    view.resize(1200, 760);
    view.show();
    drawn(view);
    double rows = 0;
    for (auto _ : state) {
        view.model().selectMeeting(big);
        drawn(view);
        state.PauseTiming();
        rows = double(view.model().meetingTranscripts().size());
        view.model().selectMeeting(other);
        drawn(view);
        state.ResumeTiming();
    }
    state.counters["rows"] = rows;
    state.counters["target_ms"] = 150;
}

BENCHMARK(BM_loadData)->Unit(benchmark::kMillisecond)->MinTime(1);
BENCHMARK(BM_selectMeeting)->Unit(benchmark::kMillisecond)->MinTime(1);
BENCHMARK(BM_openWindow)->Unit(benchmark::kMillisecond)->MinTime(1)->UseRealTime();
BENCHMARK(BM_drawBigMeeting)->Unit(benchmark::kMillisecond)->MinTime(1)->UseRealTime();
BENCHMARK(BM_importAudio100MB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_refuseNonAudio2GB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    // The window is drawn off screen unless a display is named.
    if (!std::getenv("QT_QPA_PLATFORM") && !std::getenv("DISPLAY"))
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    fixture();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    fs::remove_all(fixture().root);
    return 0;
}

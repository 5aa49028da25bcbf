// The workspace's Markdown and what is built on it: the Markdown of one meeting
// of 5,000 rows (target 20 ms), the export of 1,000 meetings of 500 rows each
// into a folder on an encrypted store (target 10 s), and the cap of a 5 MB
// transcript before it goes to the chat-completion service (target 100 ms).
#include "OCR/TranscriptionQueue.h"
#include "Platform/Core/Clock.h"
#include "Platform/Core/UserDefaults.h"
#include "Security/EncryptionKeyManager.h"
#include "Security/FileEncryptor.h"
#include "Storage/Database.h"
#include "Storage/DatabaseWorkspaceStore.h"
#include "Storage/Statement.h"
#include "Views/ChatCompletionClient.h"
#include "Views/SuperUserViewModel.h"

#include <QCoreApplication>
#include <QEventLoop>

#include <stdexcept>
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

namespace {

namespace fs = std::filesystem;

constexpr int exportedMeetings = 1000;
constexpr int rowsPerExportedMeeting = 500;
constexpr int bigMeetingRows = 5000;

std::string sentence(int i)
{
    return "This is sentence number " + std::to_string(i) + " of a long and winding meeting about the budget.";
}

// Speakers change every few rows, as they do in a conversation.
const char *speakerOf(int i)
{
    static const char *const speakers[] = {"You", "Others", "Speaker 1", "Speaker 2"};
    return speakers[(i / 3) % 4];
}

void BM_markdownOf5000Rows(benchmark::State &state)
{
    AudioSegmentRecord meeting;
    meeting.id = 1;
    meeting.startTime = "2025-03-03T13:05:00Z";
    meeting.meetingApp = "Zoom";
    meeting.duration = 10000;
    std::vector<TranscriptRecord> rows;
    std::map<std::int64_t, std::string> attributions;
    for (int i = 0; i < bigMeetingRows; ++i) {
        TranscriptRecord row;
        row.id = i + 1;
        row.startOffset = i * 2.0;
        row.endOffset = i * 2.0 + 1.8;
        row.text = sentence(i);
        row.speaker = speakerOf(i);
        rows.push_back(std::move(row));
        if (i % 7 == 0)
            attributions[i + 1] = "Contact " + std::to_string(i % 50);
    }
    std::size_t bytes = 0;
    for (auto _ : state) {
        const std::string markdown =
            SuperUserViewModel::formatTranscriptAsMarkdown(meeting, rows, attributions, std::string("Dana"));
        bytes = markdown.size();
        benchmark::DoNotOptimize(markdown.data());
    }
    state.counters["markdown_KB"] = double(bytes) / 1e3;
}

void BM_export1000Meetings(benchmark::State &state)
{
    char pattern[] = "/tmp/lumora-bench-export-XXXXXX";
    const fs::path root = ::mkdtemp(pattern);
    {
        EncryptionKeyManager keys(root);
        Database database(root / "db.sqlite", keys);
        FileEncryptor encryptor(keys);
        TranscriptionQueue queue(database);
        DatabaseWorkspaceStore store(database);
        ManualClock clock;
        UserDefaults defaults((root / "settings.ini").string());
        {
            Database::Transaction transaction(database);
            Statement meeting(database, "INSERT INTO audioSegment (startTime, endTime, audioPath, duration, source, "
                                        "status, isMeeting, meetingApp) VALUES (?, ?, ?, 1000, 'meeting:mic', "
                                        "'completed', 1, 'Zoom')");
            Statement line(database, "INSERT INTO transcript (audioSegmentId, startOffset, endOffset, text, speaker) "
                                     "VALUES (?, ?, ?, ?, ?)");
            for (int m = 0; m < exportedMeetings; ++m) {
                char start[32];
                std::snprintf(start, sizeof start, "2025-%02d-%02dT%02d:%02d:00Z", 1 + m / 400, 1 + m / 16 % 25,
                              m / 2 % 8 + 8, m % 2 * 30);
                meeting.reset();
                meeting.bind(1, std::string(start)).bind(2, std::string(start)).bind(3, "/a/" + std::to_string(m));
                const std::int64_t id = meeting.insert();
                for (int i = 0; i < rowsPerExportedMeeting; ++i) {
                    line.reset();
                    line.bind(1, id).bind(2, i * 2.0).bind(3, i * 2.0 + 1.8).bind(4, sentence(i))
                        .bind(5, std::string(speakerOf(i)));
                    if (!line.run())
                        throw std::runtime_error("a statement of the bench store failed");
                }
            }
            transaction.commit();
        }
        const fs::path folder = root / "export";
        fs::create_directories(folder);
        defaults.set("super_export_folder", folder.string());
        SuperUserViewModel model(SuperUserViewModel::Services{store, queue, encryptor, clock, root / "data",
                                                              defaults});
        for (auto _ : state) {
            // The main thread sleeps in its event loop until the export reports its end.
            QEventLoop loop;
            QObject::connect(&model, &SuperUserViewModel::isExportingChanged, &loop, [&] {
                if (!model.isExporting())
                    loop.quit();
            });
            model.exportAllMeetings();
            loop.exec();
        }
        state.SetLabel(model.exportProgress());
        state.counters["files"] = double(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
    }
    fs::remove_all(root);
}

void BM_cap5MBTranscript(benchmark::State &state)
{
    // Mostly plain text with an emoji sequence now and then, about 5 MB.
    std::string transcript;
    for (int i = 0; transcript.size() < 5'000'000; ++i) {
        transcript += sentence(i);
        transcript += i % 10 == 0 ? " \U0001F469\u200D\U0001F4BB\n" : "\n";
    }
    std::size_t sent = 0;
    for (auto _ : state) {
        const std::string capped = ChatCompletionClient::capTranscript(transcript);
        sent = capped.size();
        benchmark::DoNotOptimize(capped.data());
    }
    state.counters["in_MB"] = double(transcript.size()) / 1e6;
    state.counters["sent_KB"] = double(sent) / 1e3;
}

BENCHMARK(BM_markdownOf5000Rows)->Unit(benchmark::kMillisecond)->MinTime(1);
BENCHMARK(BM_export1000Meetings)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_cap5MBTranscript)->Unit(benchmark::kMillisecond)->MinTime(1);

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

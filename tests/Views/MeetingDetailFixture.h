#pragma once

#include "../OCR/CatalogueScan.h"
#include "FramePreviewTestFixture.h"

#include "Audio/MemoryAudioOutput.h"
#include "OCR/ModelManager.h"
#include "OCR/TranscriptionQueue.h"
#include "Platform/Core/ConfinedFolder.h"
#include "Platform/Core/StopSignal.h"
#include "Platform/Core/UserDefaults.h"
#include "Storage/DatabaseMeetingReviewStore.h"
#include "Storage/Statement.h"
#include "Support/AudioSignal.h"
#include "Views/MeetingDetailView.h"

#include <unicode/locid.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <memory>
#include <thread>

// A data root for the review window: a store with recordings, transcript rows
// and frames, sealed audio tracks made with FFmpeg, a queue on the store, a model
// catalogue with a scripted downloader, and a sound output in memory.
class MeetingDetailFixture : public StoredFramesFixture
{
    ScopedEnvironment m_timeZone{"TZ", "America/New_York"};

protected:
    MeetingDetailFixture()
    {
        UErrorCode status = U_ZERO_ERROR;
        icu::Locale::setDefault(icu::Locale("en_US"), status);
        writeSpeechModelFiles(ModelManager::modelsDirectory(root.path()) / downloadedModel);
        models = std::make_unique<ModelManager>(root.path(), defaults, [this](const std::string &id,
                                                                              const std::filesystem::path &base,
                                                                              const std::string &,
                                                                              const std::function<void(const Progress &)> &,
                                                                              const StopSignal &cancel) {
            // A transfer that runs until it is cancelled, then fails as the hub client does.
            while (downloadRunsUntilCancelled && !cancel.isRequested())
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            if (cancel.isRequested())
                throw std::runtime_error("The download was cancelled");
            if (!downloadSucceeds)
                throw std::runtime_error("The network is down");
            const std::filesystem::path folder = base / "models" / id;
            writeSpeechModelFiles(folder);
            return folder;
        });
        EXPECT_TRUE(waitForScan(*models));
    }
    ~MeetingDetailFixture() override { views.clear(); }

    // The catalogue's default model is on disk; "openai_whisper-small.en" is not.
    static constexpr const char *downloadedModel = "openai_whisper-base.en";

    MeetingDetailServices services()
    {
        MeetingDetailServices result;
        result.store = &reviewStore;
        result.queue = &queue;
        result.models = models.get();
        result.defaults = &defaults;
        result.encryptor = &encryptor;
        result.dataRoot = root.path();
        result.frames = &loader;
        result.output = &output;
        result.reloadDelay = std::chrono::milliseconds(20);
        return result;
    }

    // A recording row; its id.
    std::int64_t insertRecording(const std::string &start, std::optional<std::string> end, const std::string &path,
                                 std::optional<double> duration, const std::string &source = "meeting:both:headphones")
    {
        Statement insert(database, "INSERT INTO audioSegment (startTime, endTime, audioPath, duration, source, status, "
                                   "isMeeting) VALUES (?, ?, ?, ?, ?, 'completed', 1)");
        insert.bind(1, start).bind(2, end).bind(3, path).bind(4, duration).bind(5, source);
        return insert.insert();
    }

    std::int64_t insertRow(std::int64_t recording, double start, double end, const std::string &text,
                           const std::string &speaker = "You")
    {
        Statement insert(database, "INSERT INTO transcript (audioSegmentId, startOffset, endOffset, text, speaker) "
                                   "VALUES (?, ?, ?, ?, ?)");
        insert.bind(1, recording).bind(2, start).bind(3, end).bind(4, text).bind(5, speaker);
        return insert.insert();
    }

    AudioSegmentRecord recording(std::int64_t id) { return *database.getAudioSegment(id); }

    // The first column of the first row `sql` answers, as text; "<none>" without one.
    std::string scalarText(const std::string &sql)
    {
        Statement query(database, sql);
        return query && query.next() ? query.columnText(0) : std::string("<none>");
    }

    // A sealed track "<stem>-mic.m4a.enc" (and "-system" beside it when asked)
    // of `seconds` of a tone; the plain path of the microphone track.
    // The day folder of the data root's "audio" folder where recordings lie.
    std::filesystem::path recordingsFolder() const { return root.path() / "audio/2025/03/07"; }

    std::string sealedMeeting(const std::string &stem, double seconds = 2.0, bool withSystem = true)
    {
        const std::filesystem::path folder = recordingsFolder();
        std::filesystem::create_directories(folder);
        const auto make = [&](const std::string &suffix, int frequency) {
            const std::filesystem::path path = folder / (stem + suffix);
            EXPECT_TRUE(AudioSignal::makeFile(path,
                                              "sine=frequency=" + std::to_string(frequency) + ":duration=" +
                                                  std::to_string(seconds),
                                              "-ac 1 -ar 48000 -c:a aac"));
            encryptor.sealInFolder(ConfinedFolder(path.parent_path()), path.filename());
        };
        make("-mic.m4a", 440);
        if (withSystem)
            make("-system.m4a", 660);
        return (folder / (stem + "-mic.m4a")).string();
    }

    // A view on the recording, shown as the window shows it; its audio still loading.
    MeetingDetailView &show(std::int64_t id, std::optional<double> seekTo = std::nullopt)
    {
        views.push_back(std::make_unique<MeetingDetailView>(recording(id), seekTo, services()));
        MeetingDetailView &view = *views.back();
        view.resize(1000, 600);
        view.show();
        return view;
    }

    // The same once its audio is loaded.
    MeetingDetailView &open(std::int64_t id, std::optional<double> seekTo = std::nullopt)
    {
        MeetingDetailView &view = show(id, seekTo);
        EXPECT_TRUE(waitFor([&] { return !view.isAudioLoading(); }));
        return view;
    }

    UserDefaults defaults{(root.path() / "settings.ini").string()};
    TranscriptionQueue queue{database};
    DatabaseMeetingReviewStore reviewStore{database};
    bool downloadSucceeds = true;
    // Read by the catalogue's worker.
    std::atomic<bool> downloadRunsUntilCancelled = false;
    std::unique_ptr<ModelManager> models;
    MemoryAudioOutput output;
    std::vector<std::unique_ptr<MeetingDetailView>> views;
};

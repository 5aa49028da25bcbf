#include "InMemorySearchStore.h"

#include "Platform/Core/DateFormatting.h"
#include "Storage/TimeFormatting.h"

#include <QApplication>
#include <QElapsedTimer>

#include <gtest/gtest.h>
#include <unicode/locid.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>

namespace {

template<typename Row, typename Key>
std::vector<Row> newestFirst(std::vector<Row> rows, Key key, std::optional<std::string> before, int limit)
{
    if (before)
        std::erase_if(rows, [&](const Row &row) { return !(key(row) < *before); });
    std::stable_sort(rows.begin(), rows.end(), [&](const Row &a, const Row &b) { return key(a) > key(b); });
    if (rows.size() > std::size_t(limit))
        rows.resize(std::size_t(limit));
    return rows;
}

template<typename Row, typename Key>
std::vector<Row> onLocalDay(const std::vector<Row> &rows, Key key, TimePoint date)
{
    std::vector<Row> day;
    for (const Row &row : rows) {
        const auto time = TimeFormatting::parseIso8601(key(row));
        if (time && DateFormatting::localDay(*time) == DateFormatting::localDay(date))
            day.push_back(row);
    }
    return newestFirst(day, key, std::nullopt, 1 << 30);
}

const auto createdAt = [](const FrameRecord &frame) { return frame.createdAt; };
const auto startTime = [](const AudioSegmentRecord &recording) { return recording.startTime; };
const auto timestamp = [](const StarredMomentRecord &moment) { return moment.timestamp; };

// Every test runs with the same locale and time zone, and with an application
// object for the event loop and the windows.
class ViewsEnvironment : public testing::Environment
{
public:
    void SetUp() override
    {
        setenv("TZ", "Europe/Berlin", 1);
        tzset();
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        UErrorCode status = U_ZERO_ERROR;
        icu::Locale::setDefault(icu::Locale("en_US"), status);
        static int argc = 1;
        static char name[] = "ViewsTests";
        static char *argv[] = {name, nullptr};
        m_application = std::make_unique<QApplication>(argc, argv);
    }
    void TearDown() override { m_application.reset(); }

private:
    std::unique_ptr<QApplication> m_application;
};

[[maybe_unused]] testing::Environment *const environment = testing::AddGlobalTestEnvironment(new ViewsEnvironment);

} // namespace

int InMemorySearchStore::frameCount()
{
    return static_cast<int>(frames.size());
}

std::vector<std::string> InMemorySearchStore::getDistinctApps()
{
    return apps;
}

std::vector<SearchResult> InMemorySearchStore::searchFrames(const std::string &query, bool sortByRecent, int limit,
                                                           const std::set<std::string> &includedApps)
{
    frameSearches.push_back({query, sortByRecent, limit, includedApps});
    return frameHits;
}

std::vector<TranscriptSearchResult> InMemorySearchStore::searchTranscripts(const std::string &query, int)
{
    transcriptSearches.push_back(query);
    return transcriptHits;
}

std::vector<FrameRecord> InMemorySearchStore::getFramesInRange(TimePoint start, TimePoint end, int limit)
{
    const std::string from = TimeFormatting::iso8601(start);
    const std::string to = TimeFormatting::iso8601(end);
    std::vector<FrameRecord> inRange;
    for (const FrameRecord &frame : frames) {
        if (frame.createdAt >= from && frame.createdAt <= to)
            inRange.push_back(frame);
    }
    return newestFirst(inRange, createdAt, std::nullopt, limit);
}

std::vector<FrameRecord> InMemorySearchStore::getRecentFrames(int limit)
{
    return newestFirst(frames, createdAt, std::nullopt, limit);
}

std::vector<FrameRecord> InMemorySearchStore::getFramesBefore(const std::string &text, int limit)
{
    return newestFirst(frames, createdAt, text, limit);
}

std::vector<FrameRecord> InMemorySearchStore::getFramesAfter(const std::string &text, int limit)
{
    std::vector<FrameRecord> newer;
    for (const FrameRecord &frame : frames) {
        if (frame.createdAt > text)
            newer.push_back(frame);
    }
    std::stable_sort(newer.begin(), newer.end(),
                     [](const FrameRecord &a, const FrameRecord &b) { return a.createdAt < b.createdAt; });
    if (newer.size() > std::size_t(limit))
        newer.resize(std::size_t(limit));
    return newer;
}

std::optional<FrameRecord> InMemorySearchStore::getFrame(std::int64_t id)
{
    ++frameReads;
    for (const FrameRecord &frame : frames) {
        if (frame.id == id)
            return frame;
    }
    return std::nullopt;
}

std::vector<AudioSegmentRecord> InMemorySearchStore::getAudioSegments(const std::optional<std::string> &before,
                                                                     int limit)
{
    return newestFirst(recordings, startTime, before, limit);
}

std::vector<AudioSegmentRecord> InMemorySearchStore::getAudioSegmentsOnDayOf(TimePoint date)
{
    ++recordingDayLoads;
    return onLocalDay(recordings, startTime, date);
}

std::vector<StarredMomentRecord> InMemorySearchStore::getStarredMoments(const std::optional<std::string> &before,
                                                                       int limit)
{
    return newestFirst(starred, timestamp, before, limit);
}

std::vector<StarredMomentRecord> InMemorySearchStore::getStarredMomentsOnDayOf(TimePoint date)
{
    return onLocalDay(starred, timestamp, date);
}

std::optional<TranscriptionJobRecord> InMemorySearchStore::latestTranscriptionJob(std::int64_t audioSegmentId)
{
    const auto found = jobs.find(audioSegmentId);
    return found == jobs.end() ? std::nullopt : std::optional(found->second);
}

void InMemorySearchStore::deleteStarredMoment(std::int64_t id)
{
    std::erase_if(starred, [&](const StarredMomentRecord &moment) { return moment.id == id; });
}

TimePoint utc(const std::string &iso8601)
{
    const auto time = TimeFormatting::parseIso8601(iso8601);
    if (!time)
        throw std::invalid_argument("not a time: " + iso8601);
    return *time;
}

FrameRecord frameAt(std::int64_t id, TimePoint time)
{
    FrameRecord frame;
    frame.id = id;
    frame.createdAt = TimeFormatting::iso8601(time);
    frame.imagePath = "2026/03/02/" + std::to_string(id) + ".jpg";
    frame.ocrStatus = "done";
    frame.appName = "Terminal";
    return frame;
}

std::vector<FrameRecord> framesEveryFiveSeconds(int count, TimePoint newest)
{
    std::vector<FrameRecord> frames;
    for (int i = 1; i <= count; ++i)
        frames.push_back(frameAt(i, newest - std::chrono::seconds(5 * (count - i))));
    return frames;
}

bool processEventsUntil(const std::function<bool()> &done)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > 2000)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

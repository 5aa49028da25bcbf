#include "Views/SearchViewModel.h"

#include "Platform/Core/Console.h"
#include "Platform/Core/QueuedCall.h"
#include "Storage/TimeFormatting.h"

#include <QMetaObject>

#include <algorithm>
#include <charconv>
#include <limits>
#include <map>

SearchViewModel::SearchViewModel(QObject *parent) : SearchViewModel(SearchStore::shared(), Clock::system(), parent) {}

SearchViewModel::SearchViewModel(SearchStore &store, Clock &clock, QObject *parent)
    : QObject(parent), m_store(store), m_clock(clock)
{
    loadInitialState();
}

SearchViewModel::~SearchViewModel() = default;

void SearchViewModel::loadInitialState()
{
    countFrames();
    loadAvailableApps();
    loadRecentTimeline();
}

template<typename T>
void SearchViewModel::assign(T &field, T value, void (SearchViewModel::*changed)())
{
    field = std::move(value);
    emit(this->*changed)();
}

// --- Published fields written by the views -------------------------------------

void SearchViewModel::setSearchQuery(const std::string &query)
{
    assign(m_searchQuery, query, &SearchViewModel::searchQueryChanged);
}

void SearchViewModel::setSelectedTab(ViewTab tab)
{
    assign(m_selectedTab, tab, &SearchViewModel::selectedTabChanged);
}

void SearchViewModel::setResultFilter(ResultFilter filter)
{
    assign(m_resultFilter, filter, &SearchViewModel::resultFilterChanged);
}

void SearchViewModel::setSortOrder(SortOrder order)
{
    assign(m_sortOrder, order, &SearchViewModel::sortOrderChanged);
}

void SearchViewModel::setSelectedApps(std::set<std::string> apps)
{
    assign(m_selectedApps, std::move(apps), &SearchViewModel::selectedAppsChanged);
}

void SearchViewModel::setMeetingDateFilter(std::optional<TimePoint> day)
{
    assign(m_meetingDateFilter, day, &SearchViewModel::meetingDateFilterChanged);
    loadMeetings();
}

void SearchViewModel::setStarredDateFilter(std::optional<TimePoint> day)
{
    assign(m_starredDateFilter, day, &SearchViewModel::starredDateFilterChanged);
    loadStarred();
}

// --- Derived values ------------------------------------------------------------

bool SearchViewModel::showScreenshots() const
{
    return m_resultFilter == ResultFilter::all || m_resultFilter == ResultFilter::screens;
}

bool SearchViewModel::showTranscripts() const
{
    return m_resultFilter == ResultFilter::all || m_resultFilter == ResultFilter::transcripts;
}

bool SearchViewModel::hasFilteredResults() const
{
    return (showScreenshots() && !m_searchResults.empty()) || (showTranscripts() && !m_transcriptResults.empty());
}

std::vector<SearchResultGroup> SearchViewModel::visibleGroups() const
{
    const std::size_t count = std::min<std::size_t>(std::max(m_displayedGroupCount, 0), m_groupedSearchResults.size());
    return {m_groupedSearchResults.begin(), m_groupedSearchResults.begin() + static_cast<std::ptrdiff_t>(count)};
}

bool SearchViewModel::hasMoreGroups() const
{
    return static_cast<std::size_t>(std::max(m_displayedGroupCount, 0)) < m_groupedSearchResults.size();
}

namespace {

// "%.2f" with a decimal point whatever the process locale.
std::string twoDecimals(double value)
{
    char text[64];
    const auto end = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, 2).ptr;
    return std::string(text, end);
}

std::string counted(std::size_t count, const char *noun)
{
    return std::to_string(count) + noun + (count == 1 ? "" : "s");
}

} // namespace

std::string SearchViewModel::formattedCaptureTime() const
{
    // Every frame stands for one 5-second capture tick.
    const double minutes = m_totalFrameCount * 5.0 / 60.0;
    const double hours = minutes / 60.0;
    if (hours / 24.0 >= 1.0)
        return twoDecimals(hours / 24.0) + " days";
    if (hours >= 1.0)
        return twoDecimals(hours) + " hours";
    return twoDecimals(minutes) + " minutes";
}

std::string SearchViewModel::resultSummary() const
{
    if (!hasFilteredResults())
        return "Total time captured: " + formattedCaptureTime();

    std::vector<std::string> parts;
    if (showScreenshots() && !m_searchResults.empty()) {
        const std::size_t groups = m_groupedSearchResults.size();
        const std::size_t hits = m_searchResults.size();
        if (groups < hits)
            parts.push_back(counted(groups, " session") + " (" + std::to_string(hits) + " total)");
        else
            parts.push_back(counted(hits, " screenshot"));
    }
    if (showTranscripts() && !m_transcriptResults.empty())
        parts.push_back(counted(m_transcriptResults.size(), " transcript"));

    std::string summary;
    for (const std::string &part : parts)
        summary += (summary.empty() ? "" : ", ") + part;
    return summary;
}

// --- Search --------------------------------------------------------------------

void SearchViewModel::loadMoreGroups()
{
    if (static_cast<std::size_t>(std::max(m_displayedGroupCount, 0)) < m_groupedSearchResults.size())
        assign(m_displayedGroupCount, m_displayedGroupCount + groupPageSize,
               &SearchViewModel::displayedGroupCountChanged);
}

void SearchViewModel::loadAvailableApps()
{
    assign(m_availableApps, m_store.getDistinctApps(), &SearchViewModel::availableAppsChanged);
}

void SearchViewModel::countFrames()
{
    assign(m_totalFrameCount, m_store.frameCount(), &SearchViewModel::totalFrameCountChanged);
}

void SearchViewModel::clearSearchResults()
{
    assign(m_searchResults, {}, &SearchViewModel::searchResultsChanged);
    assign(m_groupedSearchResults, {}, &SearchViewModel::groupedSearchResultsChanged);
    assign(m_displayedGroupCount, int(groupPageSize), &SearchViewModel::displayedGroupCountChanged);
    assign(m_transcriptResults, {}, &SearchViewModel::transcriptResultsChanged);
    assign(m_selectedSearchResultId, {}, &SearchViewModel::selectedSearchResultIdChanged);
}

void SearchViewModel::performSearch()
{
    if (SearchText::trimmed(m_searchQuery).empty()) {
        clearSearchResults();
        return;
    }
    assign(m_isLoading, true, &SearchViewModel::isLoadingChanged);
    assign(m_displayedGroupCount, int(groupPageSize), &SearchViewModel::displayedGroupCountChanged);
    m_currentKeywords = SearchText::words(m_searchQuery);

    // The search starts on a later turn of the main thread, so that the view
    // can show the loading state first. Searches are never cancelled (only
    // the quit stops them): each publishes its own results and the last to
    // publish stays.
    QMetaObject::invokeMethod(this, &SearchViewModel::runSearch, Qt::QueuedConnection);
}

void SearchViewModel::runSearch()
{
    // The store splits and quotes the words itself, so it gets the text as typed.
    const std::string query = m_searchQuery;
    const bool sortByRecent = m_sortOrder == SortOrder::recent;
    const std::set<std::string> apps = m_selectedApps;
    const std::vector<std::string> keywords = m_currentKeywords;
    ++m_searchesRunning;

    // Full-text queries can take long on a large store, so they run on the
    // search queue; their results are published together on the main thread,
    // in the order the searches started.
    // Once the quit has stopped the searches, one still queued (or the
    // transcript half of the one under way) leaves the store alone.
    m_searchQueue.post([this, store = &m_store, query, sortByRecent, apps, keywords] {
        if (m_searchesStopped)
            return;
        std::vector<SearchResultItem> hits;
        for (const SearchResult &result : store->searchFrames(query, sortByRecent, searchHitLimit, apps))
            hits.push_back(SearchResultItem::fromSearchResult(result, keywords));
        if (m_searchesStopped)
            return;
        std::vector<TranscriptResultItem> transcripts;
        for (const TranscriptSearchResult &result : store->searchTranscripts(query, transcriptHitLimit))
            transcripts.push_back(TranscriptResultItem::fromSearchResult(result));

        QueuedCall::post(this, [this, hits = std::move(hits), transcripts = std::move(transcripts)]() mutable {
            std::vector<SearchResultGroup> groups = groupSearchResults(hits);
            assign(m_searchResults, std::move(hits), &SearchViewModel::searchResultsChanged);
            assign(m_groupedSearchResults, std::move(groups), &SearchViewModel::groupedSearchResultsChanged);
            assign(m_transcriptResults, std::move(transcripts), &SearchViewModel::transcriptResultsChanged);
            if (--m_searchesRunning == 0)
                assign(m_isLoading, false, &SearchViewModel::isLoadingChanged);
            assign(m_selectedSearchResultId, {}, &SearchViewModel::selectedSearchResultIdChanged);
        });
    });
}

bool SearchViewModel::stopSearches(std::chrono::steady_clock::time_point deadline)
{
    m_searchesStopped = true;
    return m_searchQueue.stopBy(deadline);
}

std::vector<SearchResultGroup> SearchViewModel::groupSearchResults(const std::vector<SearchResultItem> &items)
{
    struct Keyed
    {
        SearchResultGroup group;
        std::optional<TimeFormatting::TimePoint> time; // the representative's
    };
    std::vector<Keyed> keyed;
    std::map<std::string, std::size_t> positionOfKey;

    for (const SearchResultItem &item : items) {
        const auto time = TimeFormatting::parseIso8601(item.createdAt);
        std::string key;
        if (item.chunkId) {
            key = "chunk-" + std::to_string(*item.chunkId);
        } else if (time) {
            // Whole 10-minute spans since the epoch (truncated toward zero), so
            // spans start at :00, :10, :20 … of every UTC hour.
            const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(time->time_since_epoch()).count();
            key = "time-" + std::to_string(seconds / 600);
        } else {
            key = "frame-" + std::to_string(item.id);
        }

        const auto [found, inserted] = positionOfKey.try_emplace(key, keyed.size());
        if (inserted)
            keyed.push_back({SearchResultGroup{key, item, {}, 0}, time});
        SearchResultGroup &group = keyed[found->second].group;
        group.allResults.push_back(item);
        group.matchCount = static_cast<int>(group.allResults.size());
    }

    // Newest representative first; undated ones last. Equal times keep the order
    // in which their groups first appeared among the hits.
    std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed &a, const Keyed &b) {
        if (a.time && b.time)
            return *a.time > *b.time;
        return a.time.has_value() && !b.time.has_value();
    });

    std::vector<SearchResultGroup> groups;
    groups.reserve(keyed.size());
    for (Keyed &entry : keyed)
        groups.push_back(std::move(entry.group));
    return groups;
}

void SearchViewModel::refresh()
{
    countFrames();
    if (!SearchText::trimmed(m_searchQuery).empty()) {
        performSearch();
    } else {
        // The groups, transcript hits and group count of the last search stay.
        assign(m_searchResults, {}, &SearchViewModel::searchResultsChanged);
        assign(m_selectedSearchResultId, {}, &SearchViewModel::selectedSearchResultIdChanged);
        loadRecentTimeline();
    }
    loadMeetings();
    assign(m_refreshID, QUuid::createUuid(), &SearchViewModel::refreshIDChanged);
}

void SearchViewModel::reloadAfterDeletion()
{
    const std::optional<SearchResultItem> shown = m_selectedFrame;
    countFrames();
    loadAvailableApps();
    if (!SearchText::trimmed(m_searchQuery).empty())
        performSearch();
    else
        clearSearchResults(); // a last search's rows may name deleted frames
    const std::optional<TimePoint> shownAt = shown ? TimeFormatting::parseIso8601(shown->createdAt) : std::nullopt;
    if (shownAt)
        loadTimelineAround(*shownAt, shown->id);
    else
        loadRecentTimeline();
    loadMeetings();
    loadStarred();
    assign(m_refreshID, QUuid::createUuid(), &SearchViewModel::refreshIDChanged);
}

void SearchViewModel::jumpToLatest()
{
    countFrames();
    loadRecentTimeline();
    assign(m_refreshID, QUuid::createUuid(), &SearchViewModel::refreshIDChanged);
}

// --- Timeline window -------------------------------------------------------------

int SearchViewModel::loadThreshold(int frameCount)
{
    if (frameCount >= 200)
        return 50;
    if (frameCount < 20)
        return 5;
    return frameCount / 4;
}

std::vector<SearchResultItem> SearchViewModel::items(const std::vector<FrameRecord> &frames,
                                                     const std::vector<std::string> &keywords) const
{
    std::vector<SearchResultItem> result;
    result.reserve(frames.size());
    for (const FrameRecord &frame : frames)
        result.push_back(SearchResultItem::fromFrame(frame, keywords));
    return result;
}

void SearchViewModel::setTimeline(std::vector<SearchResultItem> frames)
{
    assign(m_timelineFrames, std::move(frames), &SearchViewModel::timelineFramesChanged);
}

void SearchViewModel::updateSelectedFrame()
{
    std::optional<SearchResultItem> frame;
    if (m_timelineIndex >= 0 && static_cast<std::size_t>(m_timelineIndex) < m_timelineFrames.size())
        frame = m_timelineFrames[static_cast<std::size_t>(m_timelineIndex)];
    assign(m_selectedFrame, std::move(frame), &SearchViewModel::selectedFrameChanged);
}

void SearchViewModel::loadRecentTimeline()
{
    const TimePoint now = m_clock.now();
    std::vector<FrameRecord> frames =
        m_store.getFramesInRange(now - std::chrono::seconds(recentSpanSeconds), now, recentFrameLimit);
    if (frames.empty())
        frames = m_store.getRecentFrames(latestFramesFallback);
    // The recent window carries no search words: the preview outlines nothing.
    setTimeline(items(frames, {}));
    assign(m_timelineIndex, 0, &SearchViewModel::timelineIndexChanged);
    updateSelectedFrame();
}

int SearchViewModel::loadOlderFrames()
{
    if (m_timelineFrames.empty())
        return 0;
    const std::vector<FrameRecord> older = m_store.getFramesBefore(m_timelineFrames.back().createdAt, timelinePageSize);
    if (older.empty())
        return 0;

    std::vector<SearchResultItem> frames = m_timelineFrames;
    for (SearchResultItem &item : items(older, m_currentKeywords))
        frames.push_back(std::move(item));
    int removed = 0;
    if (frames.size() > maxTimelineFrames) {
        removed = static_cast<int>(frames.size()) - maxTimelineFrames;
        frames.erase(frames.begin(), frames.begin() + removed);
    }
    setTimeline(std::move(frames));
    if (removed > 0)
        assign(m_timelineIndex, std::max(m_timelineIndex - removed, 0), &SearchViewModel::timelineIndexChanged);
    Console::print("Loaded " + std::to_string(older.size()) + " older frames, total: " +
                   std::to_string(m_timelineFrames.size()));
    return removed;
}

int SearchViewModel::loadNewerFrames()
{
    if (m_timelineFrames.empty())
        return 0;
    std::vector<FrameRecord> newer = m_store.getFramesAfter(m_timelineFrames.front().createdAt, timelinePageSize);
    if (newer.empty())
        return 0;

    std::reverse(newer.begin(), newer.end());
    std::vector<SearchResultItem> frames = items(newer, m_currentKeywords);
    frames.insert(frames.end(), m_timelineFrames.begin(), m_timelineFrames.end());
    if (frames.size() > maxTimelineFrames)
        frames.resize(maxTimelineFrames);
    setTimeline(std::move(frames));
    Console::print("Loaded " + std::to_string(newer.size()) + " newer frames, total: " +
                   std::to_string(m_timelineFrames.size()));
    return static_cast<int>(newer.size());
}

void SearchViewModel::navigateTimeline(int step)
{
    if (m_timelineFrames.empty())
        return;
    const int count = static_cast<int>(m_timelineFrames.size());
    const int threshold = loadThreshold(count);
    // 64-bit so that no step, however large, wraps around.
    long long target = static_cast<long long>(m_timelineIndex) + step;

    // Loads keep the target on the frame it pointed to before them.
    if (step > 0 && target >= count - threshold)
        target -= loadOlderFrames();
    else if (step < 0 && target <= threshold)
        target += loadNewerFrames();

    const long long last = static_cast<long long>(m_timelineFrames.size()) - 1;
    assign(m_timelineIndex, static_cast<int>(std::clamp(target, 0LL, last)), &SearchViewModel::timelineIndexChanged);
    updateSelectedFrame();
}

void SearchViewModel::loadTimelineAround(TimePoint date, std::optional<std::int64_t> targetFrameId)
{
    std::optional<FrameRecord> anchor;
    if (targetFrameId)
        anchor = m_store.getFrame(*targetFrameId);
    const std::string anchorText =
        anchor ? anchor->createdAt : TimeFormatting::iso8601(std::chrono::time_point_cast<TimePoint::duration>(date));

    std::vector<FrameRecord> newer = m_store.getFramesAfter(anchorText, framesAroundAnchor);
    const std::vector<FrameRecord> older = m_store.getFramesBefore(anchorText, framesAroundAnchor);
    std::reverse(newer.begin(), newer.end());
    if (anchor)
        newer.push_back(*anchor);
    newer.insert(newer.end(), older.begin(), older.end());
    setTimeline(items(newer, m_currentKeywords));

    int position = 0;
    const auto byId = targetFrameId ? std::find_if(m_timelineFrames.begin(), m_timelineFrames.end(),
                                                   [&](const SearchResultItem &item) { return item.id == *targetFrameId; })
                                    : m_timelineFrames.end();
    if (byId != m_timelineFrames.end()) {
        position = static_cast<int>(byId - m_timelineFrames.begin());
    } else {
        // The first of the frames closest to the date.
        auto best = std::chrono::system_clock::duration::max();
        for (std::size_t i = 0; i < m_timelineFrames.size(); ++i) {
            const auto time = TimeFormatting::parseIso8601(m_timelineFrames[i].createdAt);
            if (!time)
                continue;
            const auto distance = *time > date ? *time - date : date - *time;
            if (distance < best) {
                best = distance;
                position = static_cast<int>(i);
            }
        }
    }
    assign(m_timelineIndex, position, &SearchViewModel::timelineIndexChanged);
    updateSelectedFrame();
}

void SearchViewModel::selectSearchResult(const SearchResultItem &item)
{
    assign(m_selectedSearchResultId, std::optional<std::int64_t>(item.id),
           &SearchViewModel::selectedSearchResultIdChanged);
    // A hit whose time cannot be read stays chosen but does not move the window.
    if (const auto time = TimeFormatting::parseIso8601(item.createdAt))
        loadTimelineAround(*time, item.id);
}

void SearchViewModel::selectFrameFromTimeline(const FrameRecord &frame)
{
    const auto held = std::find_if(m_timelineFrames.begin(), m_timelineFrames.end(),
                                   [&](const SearchResultItem &item) { return item.id == frame.id; });
    if (held != m_timelineFrames.end()) {
        assign(m_timelineIndex, static_cast<int>(held - m_timelineFrames.begin()),
               &SearchViewModel::timelineIndexChanged);
        updateSelectedFrame();
        return;
    }
    if (const auto time = TimeFormatting::parseIso8601(frame.createdAt))
        loadTimelineAround(*time, frame.id);
}

// --- Meetings and Starred pages --------------------------------------------------

namespace {
// The status of a recording whose job completed with a note: the track the
// note names as left out ("Transcribed without the <track>: why").
std::string completedWithNoteStatus(const std::string &note)
{
    static constexpr std::string_view leftOut = "Transcribed without the ";
    const std::size_t end = note.find(':');
    if (note.starts_with(leftOut) && end != std::string::npos)
        return "completed without the " + note.substr(leftOut.size(), end - leftOut.size());
    return "completed without a side";
}
} // namespace

std::string SearchViewModel::meetingStatus(const AudioSegmentRecord &meeting) const
{
    const auto job = m_meetingJobStatuses.find(meeting.id);
    return job == m_meetingJobStatuses.end() ? meeting.status : job->second;
}

void SearchViewModel::readMeetingJobStatuses(const std::vector<AudioSegmentRecord> &meetings)
{
    for (const AudioSegmentRecord &meeting : meetings) {
        m_meetingJobStatuses.erase(meeting.id);
        if (meeting.status != "completed")
            continue;
        const std::optional<TranscriptionJobRecord> job = m_store.latestTranscriptionJob(meeting.id);
        if (!job)
            continue;
        if (job->status == "pending" || job->status == "running")
            m_meetingJobStatuses[meeting.id] = job->status;
        else if (job->status == "completed" && job->errorMessage && !job->errorMessage->empty())
            m_meetingJobStatuses[meeting.id] = completedWithNoteStatus(*job->errorMessage);
    }
}

void SearchViewModel::loadMeetings()
{
    m_meetingJobStatuses.clear();
    if (!m_meetingDateFilter) {
        std::vector<AudioSegmentRecord> page = m_store.getAudioSegments(std::nullopt, meetingsPageSize);
        const bool full = page.size() == meetingsPageSize;
        readMeetingJobStatuses(page);
        assign(m_meetings, std::move(page), &SearchViewModel::meetingsChanged);
        assign(m_hasMoreMeetings, full, &SearchViewModel::hasMoreMeetingsChanged);
        return;
    }
    std::vector<AudioSegmentRecord> day = m_store.getAudioSegmentsOnDayOf(*m_meetingDateFilter);
    readMeetingJobStatuses(day);
    assign(m_meetings, std::move(day), &SearchViewModel::meetingsChanged);
    assign(m_hasMoreMeetings, false, &SearchViewModel::hasMoreMeetingsChanged);
}

void SearchViewModel::loadMoreMeetings()
{
    if (!m_hasMoreMeetings || m_meetingDateFilter || m_meetings.empty())
        return;
    const std::vector<AudioSegmentRecord> page = m_store.getAudioSegments(m_meetings.back().startTime, meetingsPageSize);
    readMeetingJobStatuses(page);
    std::vector<AudioSegmentRecord> meetings = m_meetings;
    meetings.insert(meetings.end(), page.begin(), page.end());
    assign(m_meetings, std::move(meetings), &SearchViewModel::meetingsChanged);
    // A full page leaves "more" set, so the next request may come back empty.
    if (page.size() < meetingsPageSize)
        assign(m_hasMoreMeetings, false, &SearchViewModel::hasMoreMeetingsChanged);
}

void SearchViewModel::loadStarred()
{
    if (!m_starredDateFilter) {
        std::vector<StarredMomentRecord> page = m_store.getStarredMoments(std::nullopt, meetingsPageSize);
        const bool full = page.size() == meetingsPageSize;
        assign(m_starredMoments, std::move(page), &SearchViewModel::starredMomentsChanged);
        assign(m_hasMoreStarred, full, &SearchViewModel::hasMoreStarredChanged);
        return;
    }
    assign(m_starredMoments, m_store.getStarredMomentsOnDayOf(*m_starredDateFilter),
           &SearchViewModel::starredMomentsChanged);
    assign(m_hasMoreStarred, false, &SearchViewModel::hasMoreStarredChanged);
}

void SearchViewModel::loadMoreStarred()
{
    if (!m_hasMoreStarred || m_starredDateFilter || m_starredMoments.empty())
        return;
    const std::vector<StarredMomentRecord> page =
        m_store.getStarredMoments(m_starredMoments.back().timestamp, meetingsPageSize);
    std::vector<StarredMomentRecord> moments = m_starredMoments;
    moments.insert(moments.end(), page.begin(), page.end());
    assign(m_starredMoments, std::move(moments), &SearchViewModel::starredMomentsChanged);
    if (page.size() < meetingsPageSize)
        assign(m_hasMoreStarred, false, &SearchViewModel::hasMoreStarredChanged);
}

void SearchViewModel::deleteStarredMoment(const StarredMomentRecord &moment)
{
    m_store.deleteStarredMoment(moment.id);
    // Rebuilt from the first page (or the chosen day): pages asked for earlier drop out.
    loadStarred();
}

#pragma once

#include "Platform/Core/Clock.h"
#include "Platform/Core/SerialQueue.h"
#include "Storage/SearchStore.h"
#include "Views/SearchModels.h"

#include <QObject>
#include <QUuid>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

// The search window's one state object: the query and the user's choices, the
// screen-text and transcript searches with their grouping and paging, the sliding
// timeline window around the moment being looked at, and the pages of the
// Meetings and Starred tabs. Lives on the main thread and calls the store there,
// except for the full-text searches, which run on a queue of its own.
// Each published field has a change signal, sent on every assignment.
class SearchViewModel : public QObject
{
    Q_OBJECT

public:
    using TimePoint = std::chrono::system_clock::time_point;

    static constexpr int groupPageSize = 20;
    static constexpr int searchHitLimit = 500;
    static constexpr int transcriptHitLimit = 100;
    static constexpr int meetingsPageSize = 50;
    static constexpr int recentSpanSeconds = 4 * 60 * 60;
    static constexpr int recentFrameLimit = 1000;
    static constexpr int latestFramesFallback = 500;
    static constexpr int timelinePageSize = 500;
    static constexpr int maxTimelineFrames = 2000;
    static constexpr int framesAroundAnchor = 250;

    // A model over the application's store (SearchStore::shared()) and the real clock.
    explicit SearchViewModel(QObject *parent = nullptr);
    // A model over the given store and clock. Creating it counts the frames, loads
    // the application names and loads the recent timeline.
    SearchViewModel(SearchStore &store, Clock &clock, QObject *parent = nullptr);
    ~SearchViewModel() override;

    // Published fields.
    const std::string &searchQuery() const { return m_searchQuery; }
    void setSearchQuery(const std::string &query);
    ViewTab selectedTab() const { return m_selectedTab; }
    void setSelectedTab(ViewTab tab);
    ResultFilter resultFilter() const { return m_resultFilter; }
    void setResultFilter(ResultFilter filter);
    const std::vector<SearchResultItem> &searchResults() const { return m_searchResults; }
    const std::vector<SearchResultGroup> &groupedSearchResults() const { return m_groupedSearchResults; }
    int displayedGroupCount() const { return m_displayedGroupCount; }
    const std::vector<TranscriptResultItem> &transcriptResults() const { return m_transcriptResults; }
    std::optional<std::int64_t> selectedSearchResultId() const { return m_selectedSearchResultId; }
    const std::vector<SearchResultItem> &timelineFrames() const { return m_timelineFrames; }
    int timelineIndex() const { return m_timelineIndex; }
    bool isLoading() const { return m_isLoading; }
    SortOrder sortOrder() const { return m_sortOrder; }
    void setSortOrder(SortOrder order);
    int totalFrameCount() const { return m_totalFrameCount; }
    QUuid refreshID() const { return m_refreshID; }
    const std::optional<SearchResultItem> &selectedFrame() const { return m_selectedFrame; }
    const std::set<std::string> &selectedApps() const { return m_selectedApps; }
    void setSelectedApps(std::set<std::string> apps);
    const std::vector<AudioSegmentRecord> &meetings() const { return m_meetings; }
    // The status a Meetings row shows: the recording's, except that a completed
    // recording whose transcription is still queued or under way shows that
    // job's status ("pending", "running"), and one whose transcription
    // completed with a track left out says so ("completed without the system
    // audio track").
    std::string meetingStatus(const AudioSegmentRecord &meeting) const;
    bool hasMoreMeetings() const { return m_hasMoreMeetings; }
    std::optional<TimePoint> meetingDateFilter() const { return m_meetingDateFilter; }
    // Every assignment, the same day or none included, reloads the Meetings list.
    void setMeetingDateFilter(std::optional<TimePoint> day);
    const std::vector<StarredMomentRecord> &starredMoments() const { return m_starredMoments; }
    bool hasMoreStarred() const { return m_hasMoreStarred; }
    std::optional<TimePoint> starredDateFilter() const { return m_starredDateFilter; }
    // Every assignment, the same day or none included, reloads the Starred list.
    void setStarredDateFilter(std::optional<TimePoint> day);
    const std::vector<std::string> &availableApps() const { return m_availableApps; }

    // The words of the last non-empty search.
    const std::vector<std::string> &currentKeywords() const { return m_currentKeywords; }

    // Derived values.
    bool showScreenshots() const;
    bool showTranscripts() const;
    bool hasFilteredResults() const;
    std::vector<SearchResultGroup> visibleGroups() const;
    bool hasMoreGroups() const;
    std::string formattedCaptureTime() const;
    std::string resultSummary() const;

    // Search and results.
    void loadMoreGroups();
    void loadAvailableApps();
    void refresh();
    // After recorded data was deleted: every list, count and the timeline are
    // read again, so nothing deleted stays; the timeline keeps its place where
    // the frame it showed is still there, else the nearest.
    void reloadAfterDeletion();
    void jumpToLatest();
    // Clears the results for a blank query; otherwise starts a search that
    // publishes on a later turn of the event loop.
    void performSearch();
    // The quit's step before the store closes: a search under way ends at its
    // next step, and the ones queued behind it never reach the store. Whether
    // the search queue had ended by `deadline`.
    bool stopSearches(std::chrono::steady_clock::time_point deadline);

    // Timeline window.
    void selectSearchResult(const SearchResultItem &item);
    void selectFrameFromTimeline(const FrameRecord &frame);
    void navigateTimeline(int step);
    void loadTimelineAround(TimePoint date, std::optional<std::int64_t> targetFrameId);

    // Meetings and Starred pages.
    void loadMeetings();
    void loadMoreMeetings();
    void loadStarred();
    void loadMoreStarred();
    void deleteStarredMoment(const StarredMomentRecord &moment);

    // Hits grouped by video chunk, else by 10-minute UTC span, else by frame,
    // newest group first; undated groups last.
    static std::vector<SearchResultGroup> groupSearchResults(const std::vector<SearchResultItem> &items);
    // How near an end of a window of `frameCount` frames a step loads the next page.
    static int loadThreshold(int frameCount);

signals:
    void searchQueryChanged();
    void selectedTabChanged();
    void resultFilterChanged();
    void searchResultsChanged();
    void groupedSearchResultsChanged();
    void displayedGroupCountChanged();
    void transcriptResultsChanged();
    void selectedSearchResultIdChanged();
    void timelineFramesChanged();
    void timelineIndexChanged();
    void isLoadingChanged();
    void sortOrderChanged();
    void totalFrameCountChanged();
    void refreshIDChanged();
    void selectedFrameChanged();
    void selectedAppsChanged();
    void meetingsChanged();
    void hasMoreMeetingsChanged();
    void meetingDateFilterChanged();
    void starredMomentsChanged();
    void hasMoreStarredChanged();
    void starredDateFilterChanged();
    void availableAppsChanged();

private:
    template<typename T>
    void assign(T &field, T value, void (SearchViewModel::*changed)());

    void loadInitialState();
    void countFrames();
    void clearSearchResults();
    void runSearch();
    void loadRecentTimeline();
    // Each returns how many frames it put in front (newer) or cut from the front (older).
    int loadOlderFrames();
    int loadNewerFrames();
    void setTimeline(std::vector<SearchResultItem> frames);
    void updateSelectedFrame();
    std::vector<SearchResultItem> items(const std::vector<FrameRecord> &frames,
                                        const std::vector<std::string> &keywords) const;

    SearchStore &m_store;
    Clock &m_clock;

    std::string m_searchQuery;
    ViewTab m_selectedTab = ViewTab::search;
    ResultFilter m_resultFilter = ResultFilter::all;
    std::vector<SearchResultItem> m_searchResults;
    std::vector<SearchResultGroup> m_groupedSearchResults;
    int m_displayedGroupCount = groupPageSize;
    std::vector<TranscriptResultItem> m_transcriptResults;
    std::optional<std::int64_t> m_selectedSearchResultId;
    std::vector<SearchResultItem> m_timelineFrames;
    int m_timelineIndex = 0;
    bool m_isLoading = false;
    SortOrder m_sortOrder = SortOrder::recent;
    int m_totalFrameCount = 0;
    QUuid m_refreshID = QUuid::createUuid();
    std::optional<SearchResultItem> m_selectedFrame;
    std::set<std::string> m_selectedApps;
    std::vector<AudioSegmentRecord> m_meetings;
    // The job statuses that meetingStatus() shows, by recording id, read with the meetings.
    std::map<std::int64_t, std::string> m_meetingJobStatuses;
    void readMeetingJobStatuses(const std::vector<AudioSegmentRecord> &meetings);
    bool m_hasMoreMeetings = true;
    std::optional<TimePoint> m_meetingDateFilter;
    std::vector<StarredMomentRecord> m_starredMoments;
    bool m_hasMoreStarred = true;
    std::optional<TimePoint> m_starredDateFilter;
    std::vector<std::string> m_availableApps;
    std::vector<std::string> m_currentKeywords;
    int m_searchesRunning = 0; // started and not yet published
    // Set by stopSearches(); read by the searches on the queue.
    std::atomic<bool> m_searchesStopped{false};
    // Last, so that running searches end before anything else goes.
    SerialQueue m_searchQueue;
};

#pragma once

#include "Platform/Core/Clock.h"
#include "Storage/Records.h"
#include "Views/SearchModels.h"

#include <QWidget>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

class FrameImageLoader;
class FramePreviewView;
class KeyboardScrollView;
class MeetingsListView;
class NavigationControlsBar;
class NavigationState;
class QLabel;
class QLineEdit;
class QComboBox;
class QPushButton;
class QScrollArea;
class QStackedWidget;
class QToolButton;
class TimelineStore;
class QVBoxLayout;
class SearchResultRow;
class SearchStore;
class SearchViewModel;
class StarredListView;
class TimelineView;
class TranscriptResultRow;

// The search window's content: the Search, Meetings and Starred tabs with the
// search field, filters and results on the left, the frame preview with its
// controls bar on the right, the timeline strip below and the date-time popover.
// It owns the window's search model and navigation state for its whole life;
// every control sets a field of the model or calls one of its operations.
class SearchView : public QWidget
{
    Q_OBJECT

public:
    using TimePoint = std::chrono::system_clock::time_point;
    using ShowMeeting = std::function<void(const AudioSegmentRecord &, std::optional<double> seekTo)>;

    // What the view works on; the application's store, clock, frame loader and
    // meeting review window unless a test gives others.
    struct Services
    {
        SearchStore &store;
        Clock &clock;
        TimelineStore &timeline;
        FrameImageLoader &loader;
        ShowMeeting showMeeting;
    };

    enum class ContentState { searching, noResults, idle, results };

    explicit SearchView(QWidget *parent = nullptr);
    explicit SearchView(Services services, QWidget *parent = nullptr);
    ~SearchView() override;

    SearchViewModel &viewModel() const { return *m_viewModel; }
    NavigationState &navigationState() const { return *m_navigationState; }

    bool showTimeline() const { return m_showTimeline; }
    void setShowTimeline(bool show);
    bool showDatePicker() const { return m_showDatePicker; }
    void setShowDatePicker(bool show);
    bool timelineHasFocus() const { return m_timelineHasFocus; }
    bool isSearchFieldFocused() const;
    void setSearchFieldFocused(bool focused);

    // What the Search tab shows below its filters.
    ContentState contentState() const;
    static ContentState contentState(bool isLoading, bool hasFilteredResults, const std::string &query,
                                     bool noScreenHits, bool noTranscriptHits);

    // The user's actions.
    void submitSearch();
    void clearQuery();
    void chooseTab(ViewTab tab);
    // Nothing for "All Apps".
    void chooseApp(const std::optional<std::string> &name);
    void chooseSortOrder(SortOrder order);
    void chooseResultFilter(ResultFilter filter);
    void selectScreenHit(const SearchResultGroup &group);
    void openTranscriptHit(const TranscriptResultItem &hit);
    void openRecording(const AudioSegmentRecord &recording);
    void showStarredMoment(const StarredMomentRecord &moment);
    void focusTimeline();

    // "All Apps", or "Apps (2)" for two chosen names.
    static QString appMenuText(const std::set<std::string> &selectedApps);
    // A frame of the timeline window as the strip takes it.
    static FrameRecord frameRecord(const SearchResultItem &item);

    // The parts, for the window and for tests.
    QLineEdit *searchField() const { return m_searchField; }
    QToolButton *clearButton() const { return m_clearButton; }
    QToolButton *appMenuButton() const { return m_appMenuButton; }
    QToolButton *resultFilterButton() const { return m_resultFilterButton; }
    QComboBox *sortPicker() const { return m_sortPicker; }
    QLabel *summaryLabel() const { return m_summaryLabel; }
    QLabel *idleCaptureLabel() const { return m_idleCaptureLabel; }
    QScrollArea *resultsArea() const { return m_resultsArea; }
    std::vector<SearchResultRow *> resultRows() const;
    std::vector<TranscriptResultRow *> transcriptRows() const;
    QLabel *screenshotsHeader() const { return m_screenshotsHeader; }
    QLabel *transcriptsHeader() const { return m_transcriptsHeader; }
    QPushButton *loadMoreButton() const { return m_loadMoreButton; }
    FramePreviewView *preview() const { return m_preview; }
    QWidget *previewPlaceholder() const { return m_placeholder; }
    NavigationControlsBar *controlsBar() const { return m_controlsBar; }
    KeyboardScrollView *keyboardView() const { return m_keyboardView; }
    TimelineView *timeline() const { return m_timeline; }
    QWidget *datePopover() const { return m_datePopover; }
    MeetingsListView *meetingsList() const { return m_meetingsList; }
    StarredListView *starredList() const { return m_starredList; }
    QWidget *rightPane() const { return m_rightPane; }

protected:
    void showEvent(QShowEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QPoint datePopoverPosition(QSize size) const;
    static Services applicationServices();

    QWidget *buildLeftPane();
    QWidget *buildHeaderRow(QWidget *parent);
    QWidget *buildSearchTab(QWidget *parent);
    QWidget *buildRightPane();
    void connectModel();

    void updateSearchRow();
    void updateFilterLabels();
    void updateSummary();
    void updateContentState();
    void updateTabs();
    void updateRightPane();
    void updateControlsBar();
    void updateTimeline();
    void updateSelectionMarks(bool scroll);
    void scheduleResultsRebuild();
    void rebuildResults();
    void scheduleListsUpdate();
    void updateLists();
    void checkLoadMoreRow();
    void setTimelineHasFocus(bool focused);
    void handleNotification(const QString &name);
    std::optional<TimePoint> selectedFrameTime() const;

    Services m_services;
    SearchViewModel *m_viewModel = nullptr;
    NavigationState *m_navigationState = nullptr;

    bool m_showTimeline = true;
    bool m_showDatePicker = false;
    bool m_timelineHasFocus = true;
    bool m_hasAppeared = false;
    bool m_rebuildPending = false;
    bool m_listsUpdatePending = false;
    bool m_loadMoreWasInView = false;

    // Left pane.
    std::vector<QToolButton *> m_tabButtons;
    QStackedWidget *m_tabPages = nullptr;
    QVBoxLayout *m_meetingsHolder = nullptr;
    QVBoxLayout *m_starredHolder = nullptr;
    MeetingsListView *m_meetingsList = nullptr;
    StarredListView *m_starredList = nullptr;
    QLineEdit *m_searchField = nullptr;
    QToolButton *m_clearButton = nullptr;
    QToolButton *m_appMenuButton = nullptr;
    QToolButton *m_resultFilterButton = nullptr;
    QComboBox *m_sortPicker = nullptr;
    QWidget *m_summaryRow = nullptr;
    QLabel *m_summaryLabel = nullptr;
    QStackedWidget *m_contentStack = nullptr;
    QWidget *m_searchingPage = nullptr;
    QWidget *m_noResultsPage = nullptr;
    QWidget *m_idlePage = nullptr;
    QLabel *m_idleCaptureLabel = nullptr;
    QScrollArea *m_resultsArea = nullptr;
    QVBoxLayout *m_resultsLayout = nullptr;
    QLabel *m_screenshotsHeader = nullptr;
    QLabel *m_transcriptsHeader = nullptr;
    QPushButton *m_loadMoreButton = nullptr;
    QWidget *m_loadMoreRow = nullptr;
    std::vector<SearchResultRow *> m_resultRows;
    std::vector<TranscriptResultRow *> m_transcriptRows;

    // Right pane, strip and popover.
    QWidget *m_rightPane = nullptr;
    QVBoxLayout *m_previewSlot = nullptr;
    QWidget *m_placeholder = nullptr;
    FramePreviewView *m_preview = nullptr;
    NavigationControlsBar *m_controlsBar = nullptr;
    QWidget *m_filterRow = nullptr;
    KeyboardScrollView *m_keyboardView = nullptr;
    QVBoxLayout *m_outerLayout = nullptr;
    QWidget *m_timelineDivider = nullptr;
    QWidget *m_timelinePane = nullptr;
    TimelineView *m_timeline = nullptr;
    QWidget *m_datePopover = nullptr;
};

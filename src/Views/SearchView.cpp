#include "Views/SearchView.h"

#include "App/AppDelegate.h"
#include "App/NotificationCenter.h"
#include "Storage/SearchStore.h"
#include "Storage/TimeFormatting.h"
#include "Storage/TimelineStore.h"
#include "Views/BusyIndicator.h"
#include "Views/FrameImageLoader.h"
#include "Views/FramePreviewView.h"
#include "Views/MeetingDetailWindowController.h"
#include "Views/NavigationState.h"
#include "Views/PopoverStyle.h"
#include "Views/SearchDateTimePicker.h"
#include "Views/SearchKeyboardNavigation.h"
#include "Views/SearchMeetingsList.h"
#include "Views/SearchResultRows.h"
#include "Views/SearchStarredList.h"
#include "Views/SearchStyle.h"
#include "Views/SymbolImage.h"
#include "Views/SearchViewModel.h"
#include "Views/TimelineView.h"

#include <QButtonGroup>
#include <QCoreApplication>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QSplitter>
#include <QStackedWidget>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdio>

using SearchStyle::TextStyle;

namespace {

constexpr const char *meetingListChanged = "com.lumora.meetingListChanged";
constexpr const char *starredListChanged = "com.lumora.starredListChanged";

// A pane whose empty parts take clicks: a click that none of its buttons takes
// reaches onClick.
class ClickArea : public QWidget
{
public:
    using QWidget::QWidget;
    std::function<void()> onClick;

protected:
    void mousePressEvent(QMouseEvent *event) override
    {
        if (event->button() == Qt::LeftButton && onClick)
            onClick();
        event->accept();
    }
};

// The right pane, with the keyboard catcher behind everything it shows.
class RightPane : public ClickArea
{
public:
    using ClickArea::ClickArea;
    QWidget *behind = nullptr;

protected:
    void resizeEvent(QResizeEvent *event) override
    {
        ClickArea::resizeEvent(event);
        if (behind) {
            behind->setGeometry(rect());
            behind->lower();
        }
    }
};

QString countedHeader(const char *title, std::size_t count)
{
    char text[64];
    std::snprintf(text, sizeof text, "%s (%lld)", title, static_cast<long long>(count));
    return QString::fromUtf8(text);
}

QWidget *centredColumn(QWidget *parent, int spacing, const std::vector<QWidget *> &items)
{
    auto *page = new QWidget(parent);
    auto *layout = new QVBoxLayout(page);
    layout->addStretch(1);
    layout->setSpacing(spacing);
    for (QWidget *item : items) {
        item->setParent(page);
        layout->addWidget(item, 0, Qt::AlignHCenter);
    }
    layout->addStretch(1);
    return page;
}

// The label of a filter menu: its symbol, its text and a small "chevron.down"
// after the text, on a rounded background (menuButtonStyle).
class MenuLabelButton : public QToolButton
{
public:
    static constexpr int chevronSize = 8;
    static constexpr int chevronGap = 4;

    explicit MenuLabelButton(QWidget *parent) : QToolButton(parent)
    {
        setPopupMode(QToolButton::InstantPopup);
        setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
        setIconSize(QSize(14, 14));
    }

protected:
    void paintEvent(QPaintEvent *event) override
    {
        QToolButton::paintEvent(event);
        const QPixmap chevron = SymbolImage::pixmap("chevron.down", SearchStyle::primary(), chevronSize, devicePixelRatioF());
        QPainter painter(this);
        painter.drawPixmap(QPoint(width() - 10 - chevronSize, (height() - chevronSize) / 2), chevron);
    }
};

QString menuButtonStyle(bool tinted)
{
    const QColor background = tinted ? SearchStyle::tinted(SearchStyle::accent(), 0.2) : SearchStyle::controlBackground();
    // The right padding holds the chevron that MenuLabelButton draws.
    return QStringLiteral("QToolButton { background-color: rgba(%1, %2, %3, %4); border: none; border-radius: 6px;"
                          " padding: 6px %5px 6px 10px; } QToolButton::menu-indicator { image: none; }")
        .arg(background.red())
        .arg(background.green())
        .arg(background.blue())
        .arg(background.alpha())
        .arg(10 + MenuLabelButton::chevronGap + MenuLabelButton::chevronSize);
}

QIcon symbolIcon(const char *name, const QColor &color)
{
    return SymbolImage::tintedIcon(name, color);
}

void showMeetingInReviewWindow(const AudioSegmentRecord &recording, std::optional<double> seekTo)
{
    MeetingDetailWindowController::shared().showMeeting(recording, seekTo);
}

} // namespace

// ---------------------------------------------------------------------------
// Construction

SearchView::SearchView(QWidget *parent) : SearchView(applicationServices(), parent) {}

SearchView::Services SearchView::applicationServices()
{
    return Services{SearchStore::shared(), Clock::system(), TimelineStore::shared(), FrameImageLoader::shared(),
                    showMeetingInReviewWindow};
}

SearchView::SearchView(Services services, QWidget *parent) : QWidget(parent), m_services(std::move(services))
{
    if (!m_services.showMeeting)
        m_services.showMeeting = showMeetingInReviewWindow;
    m_viewModel = new SearchViewModel(m_services.store, m_services.clock, this);
    m_navigationState = new NavigationState(this);

    m_outerLayout = new QVBoxLayout(this);
    m_outerLayout->setContentsMargins(0, 0, 0, 0);
    m_outerLayout->setSpacing(0);

    auto *toolbar = new QToolBar(this);
    toolbar->setObjectName(QStringLiteral("toolbar"));
    QAction *toggle = toolbar->addAction(symbolIcon("timeline.selection", SearchStyle::primary()), QString());
    toggle->setObjectName(QStringLiteral("toggleTimeline"));
    toggle->setToolTip(QStringLiteral("Toggle Timeline"));
    connect(toggle, &QAction::triggered, this, [this] { setShowTimeline(!m_showTimeline); });
    m_outerLayout->addWidget(toolbar);

    auto *split = new QSplitter(Qt::Horizontal, this);
    split->setChildrenCollapsible(false);
    QWidget *left = buildLeftPane();
    left->setParent(split);
    split->addWidget(left);
    split->addWidget(buildRightPane());
    split->setStretchFactor(0, 0);
    split->setStretchFactor(1, 1);
    m_outerLayout->addWidget(split, 1);

    connectModel();
    connect(&NotificationCenter::shared(), &NotificationCenter::posted, this, &SearchView::handleNotification);

    setShowTimeline(true);
    updateSearchRow();
    updateFilterLabels();
    updateSummary();
    updateContentState();
    updateTabs();
    updateRightPane();
    rebuildResults();

    // The left pane is ideally 350 wide, at least 300 and at most 450, and in
    // any case as wide as its filter row needs to show its labels whole (in a
    // font wider than the system's, "Screens & Transcripts" alone takes 200).
    m_filterRow->ensurePolished();
    const int needed = std::max(300, m_filterRow->minimumSizeHint().width());
    QWidget *leftPane = split->widget(0);
    leftPane->setMinimumWidth(needed);
    leftPane->setMaximumWidth(std::max(450, needed));
    split->setSizes({std::max(350, needed), 800});
}

SearchView::~SearchView()
{
    delete m_datePopover; // a top-level popup, not a child
}

QWidget *SearchView::buildLeftPane()
{
    auto *pane = new QWidget(this);
    pane->setMinimumWidth(300);
    pane->setMaximumWidth(450);
    auto *stack = new QVBoxLayout(pane);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(0);
    stack->addWidget(buildHeaderRow(pane));

    m_tabPages = new QStackedWidget(pane);
    m_tabPages->addWidget(buildSearchTab(m_tabPages));
    for (QVBoxLayout **holder : {&m_meetingsHolder, &m_starredHolder}) {
        auto *page = new QWidget(m_tabPages);
        *holder = new QVBoxLayout(page);
        (*holder)->setContentsMargins(0, 0, 0, 0);
        m_tabPages->addWidget(page);
    }
    stack->addWidget(m_tabPages, 1);
    return pane;
}

QWidget *SearchView::buildHeaderRow(QWidget *parent)
{
    auto *row = new QWidget(parent);
    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(12, 10, 12, 6);
    layout->setSpacing(8);

    // The segmented "View" picker.
    auto *segments = new QWidget(row);
    segments->setObjectName(QStringLiteral("viewPicker"));
    segments->setAccessibleName(QStringLiteral("View"));
    auto *segmentLayout = new QHBoxLayout(segments);
    segmentLayout->setContentsMargins(0, 0, 0, 0);
    segmentLayout->setSpacing(0);
    auto *group = new QButtonGroup(segments);
    const std::pair<ViewTab, const char *> tabs[] = {
        {ViewTab::search, "Search"}, {ViewTab::meetings, "Meetings"}, {ViewTab::starred, "Starred"}};
    for (const auto &[tab, title] : tabs) {
        auto *button = new QToolButton(segments);
        button->setText(QString::fromLatin1(title));
        button->setObjectName(QStringLiteral("tab") + QString::fromLatin1(title));
        button->setCheckable(true);
        button->setToolButtonStyle(Qt::ToolButtonTextOnly);
        group->addButton(button);
        segmentLayout->addWidget(button);
        connect(button, &QToolButton::clicked, this, [this, tab = tab] { chooseTab(tab); });
        m_tabButtons.push_back(button);
    }
    layout->addWidget(segments);

    auto *refresh = new QToolButton(row);
    refresh->setObjectName(QStringLiteral("refreshButton"));
    refresh->setAutoRaise(true);
    refresh->setIcon(symbolIcon("arrow.clockwise", SearchStyle::primary()));
    refresh->setToolTip(QStringLiteral("Refresh \u2014 show the latest captures and meetings (F5 or Ctrl+R)"));
    connect(refresh, &QToolButton::clicked, this, [this] { m_viewModel->refresh(); });
    layout->addWidget(refresh);
    layout->addStretch(1);
    return row;
}

QWidget *SearchView::buildSearchTab(QWidget *parent)
{
    auto *page = new QWidget(parent);
    auto *stack = new QVBoxLayout(page);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(0);

    // The search row.
    auto *searchRow = new RoundedBox(page, 0);
    searchRow->setFill(SearchStyle::controlBackground());
    auto *searchLayout = new QHBoxLayout(searchRow);
    searchLayout->setContentsMargins(12, 8, 12, 8);
    searchLayout->addWidget(PopoverStyle::symbol("magnifyingglass", SearchStyle::secondary(), searchRow));
    m_searchField = new QLineEdit(searchRow);
    m_searchField->setObjectName(QStringLiteral("searchField"));
    m_searchField->setFrame(false);
    m_searchField->setPlaceholderText(QStringLiteral("Search your screen history..."));
    m_searchField->setFont(SearchStyle::font(TextStyle::title3));
    m_searchField->setStyleSheet(QStringLiteral("QLineEdit { background: transparent; }"));
    connect(m_searchField, &QLineEdit::textEdited, this,
            [this](const QString &text) { m_viewModel->setSearchQuery(text.toStdString()); });
    connect(m_searchField, &QLineEdit::returnPressed, this, &SearchView::submitSearch);
    searchLayout->addWidget(m_searchField, 1);
    m_clearButton = new QToolButton(searchRow);
    m_clearButton->setObjectName(QStringLiteral("clearButton"));
    m_clearButton->setAutoRaise(true);
    m_clearButton->setIcon(symbolIcon("xmark.circle.fill", SearchStyle::secondary()));
    connect(m_clearButton, &QToolButton::clicked, this, &SearchView::clearQuery);
    searchLayout->addWidget(m_clearButton);
    stack->addWidget(searchRow);

    // The filter row.
    auto *filterRow = new QWidget(page);
    m_filterRow = filterRow;
    auto *filterLayout = new QHBoxLayout(filterRow);
    filterLayout->setContentsMargins(12, 6, 12, 6);
    filterLayout->setSpacing(8);

    m_appMenuButton = new MenuLabelButton(filterRow);
    m_appMenuButton->setObjectName(QStringLiteral("appMenu"));
    auto *appMenu = new QMenu(m_appMenuButton);
    connect(appMenu, &QMenu::aboutToShow, this, [this, appMenu] {
        // Built at each opening from the model's names and choices.
        appMenu->clear();
        const std::set<std::string> &selected = m_viewModel->selectedApps();
        QAction *all = appMenu->addAction(QStringLiteral("All Apps"));
        all->setCheckable(true);
        all->setChecked(selected.empty());
        connect(all, &QAction::triggered, this, [this] { chooseApp(std::nullopt); });
        appMenu->addSeparator();
        for (const std::string &name : m_viewModel->availableApps()) {
            // Application names come from other programs: never mnemonics or markup.
            QString text = QString::fromStdString(name);
            text.replace(QLatin1Char('&'), QStringLiteral("&&"));
            QAction *item = appMenu->addAction(text);
            item->setCheckable(true);
            item->setChecked(selected.count(name) > 0);
            connect(item, &QAction::triggered, this, [this, name] { chooseApp(name); });
        }
    });
    m_appMenuButton->setMenu(appMenu);
    filterLayout->addWidget(m_appMenuButton);

    m_resultFilterButton = new MenuLabelButton(filterRow);
    m_resultFilterButton->setObjectName(QStringLiteral("resultFilterMenu"));
    auto *filterMenu = new QMenu(m_resultFilterButton);
    connect(filterMenu, &QMenu::aboutToShow, this, [this, filterMenu] {
        filterMenu->clear();
        for (ResultFilter filter : ResultFilters::allCases) {
            QAction *item = filterMenu->addAction(QString::fromStdString(ResultFilters::text(filter)).replace(
                QLatin1Char('&'), QStringLiteral("&&")));
            item->setCheckable(true);
            item->setChecked(m_viewModel->resultFilter() == filter);
            connect(item, &QAction::triggered, this, [this, filter] { chooseResultFilter(filter); });
        }
    });
    m_resultFilterButton->setMenu(filterMenu);
    filterLayout->addWidget(m_resultFilterButton);
    filterLayout->addStretch(1);

    m_sortPicker = new QComboBox(filterRow);
    m_sortPicker->setObjectName(QStringLiteral("sortPicker"));
    m_sortPicker->setAccessibleName(QStringLiteral("Sort"));
    m_sortPicker->setFixedWidth(130);
    m_sortPicker->addItem(QStringLiteral("Most Recent"));
    m_sortPicker->addItem(QStringLiteral("Most Relevant"));
    connect(m_sortPicker, &QComboBox::activated, this,
            [this](int index) { chooseSortOrder(index == 1 ? SortOrder::relevant : SortOrder::recent); });
    filterLayout->addWidget(m_sortPicker);
    stack->addWidget(filterRow);
    stack->addWidget(PopoverStyle::divider(page));

    // The summary line.
    m_summaryRow = new QWidget(page);
    auto *summaryLayout = new QVBoxLayout(m_summaryRow);
    summaryLayout->setContentsMargins(0, 0, 0, 0);
    summaryLayout->setSpacing(0);
    m_summaryLabel = SearchStyle::label(QString(), TextStyle::caption, m_summaryRow, SearchStyle::secondary());
    m_summaryLabel->setObjectName(QStringLiteral("summary"));
    m_summaryLabel->setContentsMargins(12, 8, 12, 8);
    summaryLayout->addWidget(m_summaryLabel);
    summaryLayout->addWidget(PopoverStyle::divider(m_summaryRow));
    stack->addWidget(m_summaryRow);

    // The content area.
    m_contentStack = new QStackedWidget(page);
    auto *searchingLabel = SearchStyle::label(QStringLiteral("Searching..."), TextStyle::body, nullptr);
    m_searchingPage = centredColumn(m_contentStack, 8, {new BusyIndicator(20, nullptr), searchingLabel});
    m_searchingPage->setObjectName(QStringLiteral("searchingState"));

    auto *noResultsImage = PopoverStyle::symbol("magnifyingglass", SearchStyle::secondary(), nullptr, 34);
    m_noResultsPage = centredColumn(
        m_contentStack, 8,
        {noResultsImage, SearchStyle::label(QStringLiteral("No results found"), TextStyle::headline, nullptr),
         SearchStyle::label(QStringLiteral("Try different search terms"), TextStyle::caption, nullptr,
                            SearchStyle::secondary())});
    m_noResultsPage->setObjectName(QStringLiteral("noResultsState"));

    auto *logo = new QLabel;
    {
        QPixmap faded(80, 80);
        faded.fill(Qt::transparent);
        QPainter painter(&faded);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.setOpacity(0.8);
        const QImage image = AppDelegate::menuBarIcon().scaled(80, 80, Qt::KeepAspectRatio, Qt::SmoothTransformation);
        painter.drawImage(QPoint((80 - image.width()) / 2, (80 - image.height()) / 2), image);
        painter.end();
        logo->setPixmap(faded);
    }
    m_idleCaptureLabel = SearchStyle::label(QString(), TextStyle::caption2, nullptr, SearchStyle::secondary());
    m_idleCaptureLabel->setObjectName(QStringLiteral("totalCaptured"));
    m_idleCaptureLabel->setContentsMargins(0, 4, 0, 0);
    m_idlePage = centredColumn(
        m_contentStack, 12,
        {logo, SearchStyle::label(QStringLiteral("Search your screen history"), TextStyle::headline, nullptr),
         SearchStyle::label(QStringLiteral("Type a query and press Enter"), TextStyle::caption, nullptr,
                            SearchStyle::secondary()),
         m_idleCaptureLabel});
    m_idlePage->setObjectName(QStringLiteral("idleState"));

    m_resultsArea = new QScrollArea(m_contentStack);
    m_resultsArea->setObjectName(QStringLiteral("resultsList"));
    m_resultsArea->setWidgetResizable(true);
    m_resultsArea->setFrameShape(QFrame::NoFrame);
    m_resultsArea->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_resultsArea->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    auto *listContent = new QWidget;
    m_resultsLayout = new QVBoxLayout(listContent);
    m_resultsLayout->setSpacing(8);
    m_resultsLayout->setContentsMargins(12, 12, 12, 12);
    m_resultsArea->setWidget(listContent);
    connect(m_resultsArea->verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { checkLoadMoreRow(); });
    connect(m_resultsArea->verticalScrollBar(), &QScrollBar::rangeChanged, this, [this] {
        QTimer::singleShot(0, this, [this] { checkLoadMoreRow(); });
    });

    for (QWidget *state : {m_searchingPage, m_noResultsPage, m_idlePage, static_cast<QWidget *>(m_resultsArea)})
        m_contentStack->addWidget(state);
    stack->addWidget(m_contentStack, 1);
    return page;
}

QWidget *SearchView::buildRightPane()
{
    auto *pane = new RightPane(this);
    pane->setObjectName(QStringLiteral("rightPane"));
    pane->setMinimumWidth(400);
    pane->onClick = [this] { focusTimeline(); };
    m_rightPane = pane;

    m_keyboardView = new KeyboardScrollView(pane);
    m_keyboardView->setObjectName(QStringLiteral("keyboardView"));
    pane->behind = m_keyboardView;
    // The step is read each time a key or the wheel acts.
    m_keyboardView->onLeftArrow = [this] { m_viewModel->navigateTimeline(m_navigationState->scrollMagnitude()); };
    m_keyboardView->onRightArrow = [this] { m_viewModel->navigateTimeline(-m_navigationState->scrollMagnitude()); };
    m_keyboardView->onUpArrow = [this] { m_navigationState->increaseMagnitude(); };
    m_keyboardView->onDownArrow = [this] { m_navigationState->decreaseMagnitude(); };
    m_keyboardView->onRefresh = [this] { m_viewModel->refresh(); };
    m_keyboardView->onScroll = [this](double delta) {
        const int step = m_navigationState->scrollMagnitude();
        m_viewModel->navigateTimeline(delta > 0 ? step : -step);
    };
    m_keyboardView->scrollEnabled = m_timelineHasFocus;

    auto *stack = new QVBoxLayout(pane);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(0);
    m_previewSlot = new QVBoxLayout;
    m_previewSlot->setContentsMargins(0, 0, 0, 0);
    m_placeholder = centredColumn(pane, 8,
                                  {PopoverStyle::symbol("photo", SearchStyle::secondary(), nullptr, 48),
                                   SearchStyle::label(QStringLiteral("Select a result to preview"), TextStyle::body,
                                                      nullptr, SearchStyle::secondary())});
    m_placeholder->setObjectName(QStringLiteral("previewPlaceholder"));
    m_previewSlot->addWidget(m_placeholder);
    stack->addLayout(m_previewSlot, 1);
    stack->addWidget(PopoverStyle::divider(pane));
    m_controlsBar = new NavigationControlsBar(*m_navigationState, [this] { m_viewModel->jumpToLatest(); }, pane);
    connect(m_controlsBar, &NavigationControlsBar::showDatePickerChanged, this,
            [this](bool show) { setShowDatePicker(show); });
    stack->addWidget(m_controlsBar);
    return pane;
}

void SearchView::connectModel()
{
    SearchViewModel *model = m_viewModel;
    connect(model, &SearchViewModel::searchQueryChanged, this, [this] {
        updateSearchRow();
        updateContentState();
    });
    connect(model, &SearchViewModel::selectedTabChanged, this, &SearchView::updateTabs);
    connect(model, &SearchViewModel::resultFilterChanged, this, [this] {
        updateFilterLabels();
        updateSummary();
        updateContentState();
        scheduleResultsRebuild();
    });
    for (auto signal : {&SearchViewModel::searchResultsChanged, &SearchViewModel::groupedSearchResultsChanged,
                        &SearchViewModel::displayedGroupCountChanged, &SearchViewModel::transcriptResultsChanged}) {
        connect(model, signal, this, [this] {
            updateSummary();
            updateContentState();
            scheduleResultsRebuild();
        });
    }
    connect(model, &SearchViewModel::refreshIDChanged, this, &SearchView::scheduleResultsRebuild);
    connect(model, &SearchViewModel::selectedSearchResultIdChanged, this, [this] { updateSelectionMarks(true); });
    connect(model, &SearchViewModel::isLoadingChanged, this, &SearchView::updateContentState);
    connect(model, &SearchViewModel::totalFrameCountChanged, this, &SearchView::updateSummary);
    connect(model, &SearchViewModel::sortOrderChanged, this, &SearchView::updateFilterLabels);
    connect(model, &SearchViewModel::selectedAppsChanged, this, &SearchView::updateFilterLabels);
    connect(model, &SearchViewModel::timelineFramesChanged, this, [this] {
        updateTimeline();
        updateControlsBar();
    });
    connect(model, &SearchViewModel::timelineIndexChanged, this, &SearchView::updateControlsBar);
    connect(model, &SearchViewModel::selectedFrameChanged, this, [this] {
        updateRightPane();
        updateTimeline();
    });
    for (auto signal : {&SearchViewModel::meetingsChanged, &SearchViewModel::hasMoreMeetingsChanged,
                        &SearchViewModel::meetingDateFilterChanged, &SearchViewModel::starredMomentsChanged,
                        &SearchViewModel::hasMoreStarredChanged, &SearchViewModel::starredDateFilterChanged})
        connect(model, signal, this, &SearchView::scheduleListsUpdate);
}

// ---------------------------------------------------------------------------
// Flags

void SearchView::setShowTimeline(bool show)
{
    m_showTimeline = show;
    if (!show) {
        // Hiding removes the strip; showing makes a new one, which loads its recordings again.
        delete m_timelineDivider;
        delete m_timelinePane;
        m_timelineDivider = nullptr;
        m_timelinePane = nullptr;
        m_timeline = nullptr;
        return;
    }
    if (m_timelinePane)
        return;
    m_timelineDivider = PopoverStyle::divider(this);
    auto *pane = new ClickArea(this);
    pane->setObjectName(QStringLiteral("timelinePane"));
    pane->onClick = [this] { focusTimeline(); };
    auto *layout = new QVBoxLayout(pane);
    layout->setContentsMargins(0, 0, 0, 0);
    m_timeline = new TimelineView(m_services.timeline, m_services.loader, m_services.clock, pane);
    // 150 high, unless the strip's rows in this style need more: its footer
    // never lies over the thumbnails.
    pane->setFixedHeight(std::max(150, m_timeline->minimumSizeHint().height()));
    m_timeline->onSelectFrame = [this](const FrameRecord &frame) {
        setTimelineHasFocus(true);
        setSearchFieldFocused(false);
        m_viewModel->selectFrameFromTimeline(frame);
    };
    layout->addWidget(m_timeline);
    m_timelinePane = pane;
    m_outerLayout->addWidget(m_timelineDivider);
    m_outerLayout->addWidget(m_timelinePane);
    updateTimeline();
}

void SearchView::setShowDatePicker(bool show)
{
    if (show == m_showDatePicker)
        return;
    m_showDatePicker = show;
    m_controlsBar->setShowDatePicker(show);
    if (!show) {
        if (m_datePopover) {
            QWidget *popover = m_datePopover;
            m_datePopover = nullptr;
            popover->hide();
            popover->deleteLater();
        }
        return;
    }
    // A new picker each time, opened at the selected frame's time or now, in a
    // bordered popup that hangs from the date button and stays on the screen.
    auto *popover = new ClickArea(nullptr);
    popover->setWindowFlags(Qt::Popup);
    popover->setObjectName(QStringLiteral("datePopover"));
    popover->setAttribute(Qt::WA_StyledBackground, true);
    popover->setStyleSheet(QStringLiteral("#datePopover { border: 1px solid palette(mid); background: palette(window); }"));
    auto *layout = new QVBoxLayout(popover);
    layout->setContentsMargins(1, 1, 1, 1);
    // The popup follows its content's size (the calendar replaces the spinner)
    // and is placed again when that changes.
    layout->setSizeConstraint(QLayout::SetFixedSize);
    const TimePoint initial = selectedFrameTime().value_or(m_services.clock.now());
    auto *picker = new DateTimePickerView(
        initial, [this] { setShowDatePicker(false); },
        [this](const FrameRecord &frame) { m_viewModel->selectFrameFromTimeline(frame); },
        [this](TimePoint date) { m_viewModel->loadTimelineAround(date, std::nullopt); }, m_services.timeline,
        m_services.clock, popover);
    layout->addWidget(picker);
    popover->installEventFilter(this);
    m_datePopover = popover;
    popover->adjustSize();
    popover->move(datePopoverPosition(popover->size()));
    popover->show();
}

QPoint SearchView::datePopoverPosition(QSize size) const
{
    // Above the date button when there is room (the button sits at the bottom
    // of the pane), else below it; always inside the screen's free area.
    const QWidget *button = m_controlsBar->dateButton();
    const QRect anchor(button->mapToGlobal(QPoint(0, 0)), button->size());
    constexpr int gap = 4;
    QPoint position(anchor.center().x() - size.width() / 2, anchor.top() - gap - size.height());
    const QScreen *screen = button->screen();
    if (!screen)
        return position;
    const QRect area = screen->availableGeometry();
    if (position.y() < area.top())
        position.setY(anchor.bottom() + 1 + gap);
    position.setX(std::clamp(position.x(), area.left(), std::max(area.left(), area.right() + 1 - size.width())));
    position.setY(std::clamp(position.y(), area.top(), std::max(area.top(), area.bottom() + 1 - size.height())));
    return position;
}

bool SearchView::eventFilter(QObject *watched, QEvent *event)
{
    // A click outside closes the popover: the flag follows.
    if (watched == m_datePopover && m_datePopover && event->type() == QEvent::Resize)
        m_datePopover->move(datePopoverPosition(m_datePopover->size()));
    if (watched == m_datePopover && m_datePopover && event->type() == QEvent::Hide)
        QTimer::singleShot(0, this, [this] {
            if (m_datePopover && !m_datePopover->isVisible())
                setShowDatePicker(false);
        });
    return QWidget::eventFilter(watched, event);
}

bool SearchView::isSearchFieldFocused() const
{
    return m_searchField->hasFocus();
}

void SearchView::setSearchFieldFocused(bool focused)
{
    if (focused) {
        m_searchField->setFocus(Qt::OtherFocusReason);
        return;
    }
    // The keys go back to the window: the catcher takes the focus.
    if (m_searchField->hasFocus() || (window() && window()->focusWidget() == m_searchField)) {
        m_keyboardView->setFocus(Qt::OtherFocusReason);
        m_searchField->clearFocus();
    }
}

void SearchView::setTimelineHasFocus(bool focused)
{
    m_timelineHasFocus = focused;
    m_keyboardView->scrollEnabled = focused;
}

// ---------------------------------------------------------------------------
// Actions

void SearchView::submitSearch()
{
    m_viewModel->performSearch();
    setSearchFieldFocused(false);
}

void SearchView::clearQuery()
{
    m_viewModel->setSearchQuery(std::string());
}

void SearchView::chooseTab(ViewTab tab)
{
    if (tab == m_viewModel->selectedTab()) {
        updateTabs();
        return;
    }
    m_viewModel->setSelectedTab(tab);
    if (tab == ViewTab::meetings)
        m_viewModel->loadMeetings();
    else if (tab == ViewTab::starred)
        m_viewModel->loadStarred();
}

void SearchView::chooseApp(const std::optional<std::string> &name)
{
    std::set<std::string> apps = m_viewModel->selectedApps();
    if (!name) {
        if (apps.empty())
            return; // no change: no search
        apps.clear();
    } else if (!apps.erase(*name)) {
        apps.insert(*name);
    }
    m_viewModel->setSelectedApps(std::move(apps));
    m_viewModel->performSearch();
}

void SearchView::chooseSortOrder(SortOrder order)
{
    if (order == m_viewModel->sortOrder())
        return;
    m_viewModel->setSortOrder(order);
    m_viewModel->performSearch();
}

void SearchView::chooseResultFilter(ResultFilter filter)
{
    // The model filters what it holds: no search.
    m_viewModel->setResultFilter(filter);
}

void SearchView::selectScreenHit(const SearchResultGroup &group)
{
    setTimelineHasFocus(false);
    setSearchFieldFocused(false);
    m_viewModel->selectSearchResult(group.representative);
}

void SearchView::openTranscriptHit(const TranscriptResultItem &hit)
{
    setTimelineHasFocus(false);
    setSearchFieldFocused(false);
    const std::optional<AudioSegmentRecord> recording = m_services.timeline.getAudioSegment(hit.audioSegmentId);
    // A recording that no longer exists opens nothing.
    if (recording)
        m_services.showMeeting(*recording, hit.startOffset);
}

void SearchView::openRecording(const AudioSegmentRecord &recording)
{
    setTimelineHasFocus(false);
    setSearchFieldFocused(false);
    m_services.showMeeting(recording, std::nullopt);
}

void SearchView::showStarredMoment(const StarredMomentRecord &moment)
{
    setTimelineHasFocus(true);
    setSearchFieldFocused(false);
    const auto time = TimeFormatting::parseIso8601(moment.timestamp);
    if (!time)
        return;
    m_viewModel->loadTimelineAround(*time, moment.frameId);
}

void SearchView::focusTimeline()
{
    setTimelineHasFocus(true);
    setSearchFieldFocused(false);
}

void SearchView::handleNotification(const QString &name)
{
    if (name == QLatin1String(meetingListChanged)) {
        m_viewModel->loadMeetings();
        // The ruler's audio bars are recordings too: a deleted one goes.
        if (m_timeline)
            m_timeline->loadAudioSegments();
    }
    else if (name == QLatin1String(starredListChanged))
        m_viewModel->loadStarred();
    else if (name == QLatin1String(recordedDataDeleted)) {
        m_viewModel->reloadAfterDeletion();
        if (m_timeline)
            m_timeline->loadAudioSegments();
    }
}

void SearchView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    if (m_hasAppeared)
        return;
    m_hasAppeared = true;
    m_viewModel->refresh();
}

// ---------------------------------------------------------------------------
// Derived values

SearchView::ContentState SearchView::contentState(bool isLoading, bool hasFilteredResults, const std::string &query,
                                                  bool noScreenHits, bool noTranscriptHits)
{
    if (isLoading)
        return ContentState::searching;
    if (!hasFilteredResults && !query.empty())
        return ContentState::noResults;
    if (noScreenHits && noTranscriptHits)
        return ContentState::idle;
    return ContentState::results;
}

SearchView::ContentState SearchView::contentState() const
{
    const SearchViewModel &model = *m_viewModel;
    return contentState(model.isLoading(), model.hasFilteredResults(), model.searchQuery(),
                        model.searchResults().empty(), model.transcriptResults().empty());
}

QString SearchView::appMenuText(const std::set<std::string> &selectedApps)
{
    if (selectedApps.empty())
        return QStringLiteral("All Apps");
    return QStringLiteral("Apps (%1)").arg(selectedApps.size());
}

FrameRecord SearchView::frameRecord(const SearchResultItem &item)
{
    FrameRecord frame;
    frame.id = item.id;
    frame.createdAt = item.createdAt;
    frame.imagePath = item.imagePath;
    frame.width = 0;
    frame.height = 0;
    frame.ocrStatus = "done";
    frame.windowTitle = item.windowTitle;
    frame.appName = item.appName;
    frame.chunkId = item.chunkId;
    frame.frameIndex = item.frameIndex;
    return frame;
}

std::optional<SearchView::TimePoint> SearchView::selectedFrameTime() const
{
    const std::optional<SearchResultItem> &frame = m_viewModel->selectedFrame();
    if (!frame)
        return std::nullopt;
    return TimeFormatting::parseIso8601(frame->createdAt);
}

std::vector<SearchResultRow *> SearchView::resultRows() const
{
    return m_resultRows;
}

std::vector<TranscriptResultRow *> SearchView::transcriptRows() const
{
    return m_transcriptRows;
}

// ---------------------------------------------------------------------------
// Updates from the model

void SearchView::updateSearchRow()
{
    const QString query = QString::fromStdString(m_viewModel->searchQuery());
    if (m_searchField->text() != query)
        m_searchField->setText(query);
    m_clearButton->setVisible(!query.isEmpty());
}

void SearchView::updateFilterLabels()
{
    const std::set<std::string> &apps = m_viewModel->selectedApps();
    m_appMenuButton->setText(appMenuText(apps));
    m_appMenuButton->setIcon(symbolIcon("app.badge", SearchStyle::primary()));
    m_appMenuButton->setStyleSheet(menuButtonStyle(!apps.empty()));

    const ResultFilter filter = m_viewModel->resultFilter();
    const char *icon = filter == ResultFilter::all       ? "line.3.horizontal.decrease"
                       : filter == ResultFilter::screens ? "rectangle.on.rectangle"
                                                         : "waveform";
    m_resultFilterButton->setText(
        QString::fromStdString(ResultFilters::text(filter)).replace(QLatin1Char('&'), QStringLiteral("&&")));
    m_resultFilterButton->setIcon(symbolIcon(icon, SearchStyle::primary()));
    m_resultFilterButton->setStyleSheet(menuButtonStyle(filter != ResultFilter::all));

    const int sortIndex = m_viewModel->sortOrder() == SortOrder::relevant ? 1 : 0;
    if (m_sortPicker->currentIndex() != sortIndex)
        m_sortPicker->setCurrentIndex(sortIndex);
}

void SearchView::updateSummary()
{
    m_summaryRow->setVisible(m_viewModel->hasFilteredResults());
    m_summaryLabel->setText(QString::fromStdString(m_viewModel->resultSummary()));
    m_idleCaptureLabel->setText(QStringLiteral("Total time captured: ") +
                                QString::fromStdString(m_viewModel->formattedCaptureTime()));
}

void SearchView::updateContentState()
{
    QWidget *pages[] = {m_searchingPage, m_noResultsPage, m_idlePage, m_resultsArea};
    m_contentStack->setCurrentWidget(pages[static_cast<int>(contentState())]);
    if (contentState() == ContentState::results)
        QTimer::singleShot(0, this, [this] { checkLoadMoreRow(); });
}

void SearchView::updateTabs()
{
    const ViewTab tab = m_viewModel->selectedTab();
    for (std::size_t i = 0; i < m_tabButtons.size(); ++i)
        m_tabButtons[i]->setChecked(static_cast<int>(i) == static_cast<int>(tab));
    m_tabPages->setCurrentIndex(static_cast<int>(tab));

    // A list is built when its tab is chosen and dropped when another is.
    if (tab != ViewTab::meetings && m_meetingsList) {
        delete m_meetingsList;
        m_meetingsList = nullptr;
    }
    if (tab != ViewTab::starred && m_starredList) {
        delete m_starredList;
        m_starredList = nullptr;
    }
    if (tab == ViewTab::meetings && !m_meetingsList) {
        m_meetingsList = new MeetingsListView(
            [this](const AudioSegmentRecord &recording) { openRecording(recording); },
            [this] { m_viewModel->loadMoreMeetings(); },
            [this](std::optional<TimePoint> day) { m_viewModel->setMeetingDateFilter(day); });
        m_meetingsHolder->addWidget(m_meetingsList);
    }
    if (tab == ViewTab::starred && !m_starredList) {
        m_starredList = new StarredListView(
            [this](const StarredMomentRecord &moment) { showStarredMoment(moment); },
            [this](const StarredMomentRecord &moment) { m_viewModel->deleteStarredMoment(moment); },
            [this] { m_viewModel->loadMoreStarred(); },
            [this](std::optional<TimePoint> day) { m_viewModel->setStarredDateFilter(day); });
        m_starredHolder->addWidget(m_starredList);
    }
    updateLists();
}

void SearchView::scheduleListsUpdate()
{
    if (m_listsUpdatePending)
        return;
    m_listsUpdatePending = true;
    QMetaObject::invokeMethod(this, &SearchView::updateLists, Qt::QueuedConnection);
}

void SearchView::updateLists()
{
    m_listsUpdatePending = false;
    if (m_meetingsList)
        m_meetingsList->setContent(
            m_viewModel->meetings(), m_viewModel->hasMoreMeetings(), m_viewModel->meetingDateFilter(),
            [model = m_viewModel](const AudioSegmentRecord &meeting) { return model->meetingStatus(meeting); });
    if (m_starredList)
        m_starredList->setContent(m_viewModel->starredMoments(), m_viewModel->hasMoreStarred(),
                                  m_viewModel->starredDateFilter());
}

void SearchView::updateRightPane()
{
    const std::optional<SearchResultItem> &frame = m_viewModel->selectedFrame();
    if (!frame) {
        if (m_preview) {
            m_preview->deleteLater();
            m_preview = nullptr;
        }
        m_placeholder->show();
    } else if (!m_preview || m_preview->result().id != frame->id ||
               m_preview->result().searchKeywords != frame->searchKeywords) {
        // One preview per frame: a new frame loads its picture and outlines afresh.
        // So does the same frame reached through a search, whose words it outlines.
        if (m_preview)
            m_preview->deleteLater();
        m_preview = new FramePreviewView(
            *frame, *m_navigationState,
            [this] { m_viewModel->navigateTimeline(m_navigationState->scrollMagnitude()); },
            [this] { m_viewModel->navigateTimeline(-m_navigationState->scrollMagnitude()); }, m_services.loader,
            m_services.timeline, m_rightPane);
        m_preview->setObjectName(QStringLiteral("preview"));
        m_placeholder->hide();
        m_previewSlot->addWidget(m_preview);
    }
    updateControlsBar();
}

void SearchView::updateControlsBar()
{
    m_controlsBar->setCurrentIndex(m_viewModel->timelineIndex());
    m_controlsBar->setTotalCount(static_cast<int>(m_viewModel->timelineFrames().size()));
    m_controlsBar->setCurrentTime(selectedFrameTime());
}

void SearchView::updateTimeline()
{
    if (!m_timeline)
        return;
    std::vector<FrameRecord> frames;
    frames.reserve(m_viewModel->timelineFrames().size());
    for (const SearchResultItem &item : m_viewModel->timelineFrames())
        frames.push_back(frameRecord(item));
    m_timeline->setFrames(std::move(frames));
    const std::optional<SearchResultItem> &selected = m_viewModel->selectedFrame();
    m_timeline->setSelectedFrame(selected ? std::optional<FrameRecord>(frameRecord(*selected)) : std::nullopt);
}

// ---------------------------------------------------------------------------
// Results list

void SearchView::scheduleResultsRebuild()
{
    // The model publishes a search as several fields in a row: one rebuild for all.
    if (m_rebuildPending)
        return;
    m_rebuildPending = true;
    QMetaObject::invokeMethod(this, &SearchView::rebuildResults, Qt::QueuedConnection);
}

void SearchView::rebuildResults()
{
    m_rebuildPending = false;
    QWidget *content = m_resultsArea->widget();
    content->setUpdatesEnabled(false);
    while (QLayoutItem *item = m_resultsLayout->takeAt(0)) {
        if (QWidget *widget = item->widget())
            widget->deleteLater();
        delete item;
    }
    m_resultRows.clear();
    m_transcriptRows.clear();
    m_screenshotsHeader = nullptr;
    m_transcriptsHeader = nullptr;
    m_loadMoreButton = nullptr;
    m_loadMoreRow = nullptr;
    m_loadMoreWasInView = false;

    const SearchViewModel &model = *m_viewModel;
    const std::vector<SearchResultGroup> groups = model.visibleGroups();
    const bool screenSection = model.showScreenshots() && !groups.empty();
    if (screenSection) {
        m_screenshotsHeader = SearchStyle::label(countedHeader("Screenshots", model.searchResults().size()),
                                                 TextStyle::caption, content, SearchStyle::secondary(),
                                                 QFont::DemiBold);
        m_screenshotsHeader->setObjectName(QStringLiteral("screenshotsHeader"));
        m_resultsLayout->addWidget(m_screenshotsHeader);
        const std::optional<std::int64_t> selected = model.selectedSearchResultId();
        for (const SearchResultGroup &group : groups) {
            auto *row = new SearchResultRow(group.representative,
                                            selected && *selected == group.representative.id, group.matchCount - 1,
                                            content);
            row->setObjectName(QStringLiteral("search-") + QString::fromStdString(group.id));
            connect(row, &SearchResultRow::clicked, this, [this, group] { selectScreenHit(group); });
            m_resultsLayout->addWidget(row);
            m_resultRows.push_back(row);
        }
        if (model.displayedGroupCount() < static_cast<int>(model.groupedSearchResults().size())) {
            m_loadMoreRow = new QWidget(content);
            m_loadMoreRow->setObjectName(QStringLiteral("loadMoreRow"));
            auto *layout = new QHBoxLayout(m_loadMoreRow);
            layout->setContentsMargins(0, 12, 0, 12);
            m_loadMoreButton = new QPushButton(QStringLiteral("Load more..."), m_loadMoreRow);
            m_loadMoreButton->setFlat(true);
            m_loadMoreButton->setFont(SearchStyle::font(TextStyle::caption));
            connect(m_loadMoreButton, &QPushButton::clicked, this, [this] { m_viewModel->loadMoreGroups(); });
            layout->addStretch(1);
            layout->addWidget(m_loadMoreButton);
            layout->addStretch(1);
            m_resultsLayout->addWidget(m_loadMoreRow);
        }
    }
    if (model.showTranscripts() && !model.transcriptResults().empty()) {
        m_transcriptsHeader = SearchStyle::label(countedHeader("Transcripts", model.transcriptResults().size()),
                                                 TextStyle::caption, content, SearchStyle::secondary(),
                                                 QFont::DemiBold);
        m_transcriptsHeader->setObjectName(QStringLiteral("transcriptsHeader"));
        m_transcriptsHeader->setContentsMargins(0, screenSection ? 8 : 0, 0, 0);
        m_resultsLayout->addWidget(m_transcriptsHeader);
        for (const TranscriptResultItem &hit : model.transcriptResults()) {
            auto *row = new TranscriptResultRow(hit, content);
            connect(row, &TranscriptResultRow::clicked, this, [this, hit] { openTranscriptHit(hit); });
            m_resultsLayout->addWidget(row);
            m_transcriptRows.push_back(row);
        }
    }
    m_resultsLayout->addStretch(1);
    content->setUpdatesEnabled(true);
    // A new list shows its top.
    m_resultsArea->verticalScrollBar()->setValue(0);
    QTimer::singleShot(0, this, [this] { checkLoadMoreRow(); });
}

void SearchView::updateSelectionMarks(bool scroll)
{
    const std::optional<std::int64_t> selected = m_viewModel->selectedSearchResultId();
    SearchResultRow *target = nullptr;
    for (SearchResultRow *row : m_resultRows) {
        const bool isSelected = selected && *selected == row->resultId();
        row->setSelected(isSelected);
        if (isSelected)
            target = row;
    }
    if (!scroll || !target)
        return;
    // Centre the row in the visible part of the list.
    m_resultsArea->widget()->layout()->activate();
    const int centre = target->y() + target->height() / 2;
    m_resultsArea->verticalScrollBar()->setValue(centre - m_resultsArea->viewport()->height() / 2);
}

void SearchView::checkLoadMoreRow()
{
    if (!m_loadMoreRow || !m_resultsArea->isVisible()) {
        m_loadMoreWasInView = false;
        return;
    }
    // Judged on the laid-out list, never on rows not yet placed.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    if (!m_loadMoreRow || !m_loadMoreRow->isVisible())
        return; // not placed yet: judged once it is
    const QRect row(m_loadMoreRow->mapTo(m_resultsArea->viewport(), QPoint(0, 0)), m_loadMoreRow->size());
    const bool inView = row.intersects(m_resultsArea->viewport()->rect());
    const bool cameIntoView = inView && !m_loadMoreWasInView;
    m_loadMoreWasInView = inView;
    if (cameIntoView)
        m_viewModel->loadMoreGroups();
}

#include "LayoutChecks.h"
#include "SuperUserFixture.h"

#include "Platform/Core/Crypto.h"
#include "Security/KeychainStore.h"
#include "Support/LocalHttpServer.h"
#include "Support/TestSupport.h"
#include "Views/AttendeeList.h"
#include "Views/LabeledField.h"
#include "Views/MeetingTranscriptView.h"
#include "Views/PopoverStyle.h"
#include "Views/SuperMeetingList.h"
#include "Views/SuperUserView.h"
#include "Views/SuperUserWindowController.h"
#include "Views/TranscriptBlockList.h"

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

namespace {

using namespace std::chrono_literals;
using SidebarTab = SuperUserViewModel::SidebarTab;

// A visible widget of `type` under `root` that shows `text`.
template<typename Widget>
Widget *shown(const QWidget *root, const QString &text)
{
    for (Widget *widget : root->findChildren<Widget *>())
        if (widget->text() == text && widget->isVisibleTo(root->window()))
            return widget;
    return nullptr;
}

bool showsText(const QWidget *root, const QString &text)
{
    return shown<QLabel>(root, text) != nullptr;
}

QStringList roles(const QAbstractItemView *list, int role = Qt::DisplayRole)
{
    QStringList values;
    for (int row = 0; row < list->model()->rowCount(); ++row)
        values << list->model()->index(row, 0).data(role).toString();
    return values;
}

std::vector<int> highlighted(const QAbstractItemView *list, int role)
{
    std::vector<int> rows;
    for (int row = 0; row < list->model()->rowCount(); ++row)
        if (list->model()->index(row, 0).data(role).toBool())
            rows.push_back(row);
    return rows;
}

QColor labelColor(const QLabel *label)
{
    return label->palette().color(QPalette::WindowText);
}

// The workspace's root view over the fixture store, shown offscreen, with the
// two modal questions answered by the test.
class WorkspaceWindow : public SuperUserFixture
{
protected:
    void SetUp() override
    {
        QApplication::setFont(QFont(QStringLiteral("DejaVu Sans"), 10));
    }

    SuperUserView &open()
    {
        SuperUserSidebar::Dialogs dialogs;
        dialogs.chooseAudioFile = [this](QWidget *) { return chosenFile; };
        dialogs.askContactName = [this](QWidget *) { return typedName; };
        view = std::make_unique<SuperUserView>([this] { return makeModel(); }, dialogs);
        view->resize(1200, 760);
        view->show();
        QCoreApplication::processEvents();
        return *view;
    }

    SuperUserViewModel &workspace() { return view->model(); }

    template<typename Widget = QWidget>
    Widget *child(const char *name) const
    {
        return view->findChild<Widget *>(QString::fromLatin1(name));
    }

    std::optional<std::filesystem::path> chosenFile;
    std::optional<QString> typedName;
    std::unique_ptr<SuperUserView> view;
};

TEST(SuperUserWindowSize, SixtyPercentOfTheVisibleFrameWithAFloor)
{
    struct Case
    {
        std::optional<QRect> visible;
        QSize size;
    };
    const Case cases[] = {
        {QRect(0, 0, 1440, 875), QSize(1000, 650)},
        {QRect(0, 0, 2560, 1415), QSize(1536, 849)},
        {std::nullopt, QSize(1000, 650)},
    };
    for (const Case &c : cases)
        EXPECT_EQ(SuperUserWindowController::contentSize(c.visible), c.size);
}

TEST_F(WorkspaceWindow, OneWindowThatIsDroppedOnCloseWithItsModelAndReopensFresh)
{
    const std::int64_t id = meeting("2025-03-03T13:05:00Z");
    QPointer<SuperUserViewModel> made;
    SuperUserWindowController::Options options;
    options.visibleFrame = [] { return std::optional<QRect>(QRect(0, 0, 2560, 1415)); };
    options.makeModel = [&] {
        auto model = makeModel();
        made = model.get();
        return model;
    };
    SuperUserWindowController controller(options);
    controller.showWindow();
    QPointer<QWidget> first = controller.window();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->windowTitle(), QStringLiteral("Lumora - Super User"));
    EXPECT_EQ(first->size(), QSize(1536, 849));
    EXPECT_EQ(first->minimumSize(), QSize(900, 550));
    controller.showWindow();
    EXPECT_EQ(controller.window(), first.data());
    EXPECT_EQ(QApplication::topLevelWidgets().count(first.data()), 1);

    // Select things, then close: window, view and model go.
    auto *root = static_cast<SuperUserView *>(first.data());
    root->model().selectMeeting(recording(id));
    root->model().setSidebarTab(SidebarTab::contacts);
    root->findChild<QLineEdit *>(QStringLiteral("contactSearch"))->setText(QStringLiteral("tova"));
    first->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(first);
    EXPECT_FALSE(made);
    EXPECT_FALSE(controller.window());

    controller.showWindow();
    auto *again = static_cast<SuperUserView *>(controller.window());
    ASSERT_TRUE(again);
    QCoreApplication::processEvents();
    EXPECT_EQ(again->model().sidebarTab(), SidebarTab::transcripts);
    EXPECT_TRUE(again->findChild<QAbstractButton *>(QStringLiteral("meetingsTab"))->isChecked());
    EXPECT_FALSE(again->model().selectedMeetingId());
    EXPECT_TRUE(again->findChild<QLineEdit *>(QStringLiteral("contactSearch"))->text().isEmpty());
    EXPECT_TRUE(again->findChild<QWidget *>(QStringLiteral("welcomeView"))->isVisible());
    EXPECT_TRUE(showsText(again, QStringLiteral("Select a meeting or contact from the sidebar")));
    delete controller.window();
}

TEST_F(WorkspaceWindow, WithoutAScreenTheWindowTakesTheFloorSize)
{
    SuperUserWindowController::Options options;
    options.visibleFrame = [] { return std::optional<QRect>(); };
    options.makeModel = [this] { return makeModel(); };
    SuperUserWindowController controller(options);
    controller.showWindow();
    ASSERT_TRUE(controller.window());
    EXPECT_EQ(controller.window()->size(), QSize(1000, 650));
    delete controller.window();
}

TEST_F(WorkspaceWindow, SidebarCountsHighlightsAndEmptyStates)
{
    open();
    EXPECT_TRUE(showsText(view.get(), QStringLiteral("0 meetings")));
    EXPECT_TRUE(showsText(view.get(), QStringLiteral("No meetings recorded yet")));

    const std::int64_t id = meeting("2025-03-03T13:05:00Z");
    const std::int64_t tova = contact("Tova Renik", std::nullopt, std::string("Acme"));
    workspace().loadData();
    EXPECT_TRUE(showsText(view.get(), QStringLiteral("1 meetings")));
    auto *meetings = child<SuperMeetingList>("meetingsList");
    EXPECT_EQ(roles(meetings), QStringList{QStringLiteral("Zoom")});
    EXPECT_EQ(roles(meetings, SuperMeetingList::durationRole), QStringList{QStringLiteral("1m")});
    EXPECT_TRUE(highlighted(meetings, SuperMeetingList::isSelectedRole).empty());

    QTest::mouseClick(meetings->viewport(), Qt::LeftButton, {}, meetings->visualRect(meetings->model()->index(0, 0)).center());
    EXPECT_EQ(workspace().selectedMeetingId(), id);
    EXPECT_EQ(highlighted(meetings, SuperMeetingList::isSelectedRole), std::vector<int>{0});
    EXPECT_EQ(child<QLabel>("meetingTitle")->text(), QStringLiteral("Zoom"));

    // Selecting a contact clears the meeting's highlight.
    child<QAbstractButton>("contactsTab")->click();
    EXPECT_EQ(workspace().sidebarTab(), SidebarTab::contacts);
    auto *contacts = child<AttendeeList>("contactsList");
    EXPECT_EQ(roles(contacts), QStringList{QStringLiteral("Tova Renik")});
    QTest::mouseClick(contacts->viewport(), Qt::LeftButton, {}, contacts->visualRect(contacts->model()->index(0, 0)).center());
    ASSERT_TRUE(workspace().selectedAttendee());
    EXPECT_EQ(workspace().selectedAttendee()->id, tova);
    EXPECT_EQ(workspace().editOrganization(), "Acme");
    EXPECT_EQ(highlighted(contacts, AttendeeList::isSelectedRole), std::vector<int>{0});
    EXPECT_TRUE(highlighted(meetings, SuperMeetingList::isSelectedRole).empty());

    // A search that matches nothing shows the empty state although contacts exist.
    QTest::keyClicks(child<QLineEdit>("contactSearch"), QStringLiteral("zzz"));
    EXPECT_EQ(workspace().contactSearch(), "zzz");
    EXPECT_TRUE(showsText(view.get(), QStringLiteral("No contacts yet")));
}

TEST_F(WorkspaceWindow, AContactsMeetingOpensInTheMeetingsTab)
{
    const std::int64_t id = meeting("2025-03-03T13:05:00Z");
    summary(id, "Budget review");
    const std::int64_t tova = contact("Tova Renik");
    db.linkAttendeeToMeeting(id, tova);
    const std::int64_t nobody = contact("Ansel Brook");
    open();
    workspace().setSidebarTab(SidebarTab::contacts);
    workspace().selectAttendee(person(tova));
    EXPECT_TRUE(showsText(view.get(), QStringLiteral("Meetings with Tova Renik")));
    EXPECT_TRUE(showsText(view.get(), QStringLiteral("1 meetings")));
    auto *list = child<SuperMeetingList>("attendeeMeetingsList");
    // Never highlighted and without the stored name.
    EXPECT_EQ(roles(list), QStringList{QStringLiteral("Zoom")});
    EXPECT_EQ(roles(list, SuperMeetingList::symbolRole), QStringList{QStringLiteral("waveform")});
    EXPECT_TRUE(child<QWidget>("contactDetailsPanel")->isVisible());

    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualRect(list->model()->index(0, 0)).center());
    EXPECT_EQ(workspace().sidebarTab(), SidebarTab::transcripts);
    EXPECT_EQ(workspace().selectedMeetingId(), id);
    EXPECT_TRUE(child<QAbstractButton>("meetingsTab")->isChecked());
    EXPECT_EQ(child<QLabel>("meetingTitle")->text(), QStringLiteral("Budget review"));
    EXPECT_EQ(roles(child<SuperMeetingList>("meetingsList")), QStringList{QStringLiteral("Budget review")});

    workspace().selectAttendee(person(nobody));
    EXPECT_TRUE(showsText(view.get(), QStringLiteral("No meetings linked to Ansel Brook")));
}

TEST_F(WorkspaceWindow, ImportAndExportButtonsAreDisabledWhileTheyRun)
{
    TemporaryDirectory folder;
    defaults.set("super_export_folder", folder.path().string());
    const std::int64_t id = meeting("2025-03-03T13:05:00Z");
    insertTranscript(id, 0, "Hello there.");
    open();
    auto *exportButton = child<QToolButton>("square.and.arrow.up");
    auto *importButton = child<QToolButton>("square.and.arrow.down");
    ASSERT_TRUE(exportButton && importButton);
    EXPECT_EQ(exportButton->text(), QStringLiteral("Export to .md"));
    EXPECT_EQ(importButton->text(), QStringLiteral("Import Audio"));

    exportButton->click();
    EXPECT_FALSE(exportButton->isEnabled());
    EXPECT_TRUE(importButton->isEnabled());
    ASSERT_TRUE(waitUntil([&] { return exportButton->isEnabled(); }, 10s));
    EXPECT_EQ(child<QLabel>("exportStatus")->text(), QStringLiteral("Exported 1 meetings (0 skipped)"));
    EXPECT_TRUE(child<QLabel>("exportStatus")->isVisible());

    // Cancelling the panel does nothing; a chosen file starts the import.
    importButton->click();
    EXPECT_TRUE(importButton->isEnabled());
    EXPECT_FALSE(child<QLabel>("importStatus")->isVisible());
    chosenFile = folder.path() / "missing.m4a";
    importButton->click();
    EXPECT_FALSE(importButton->isEnabled());
    EXPECT_TRUE(exportButton->isEnabled());
    ASSERT_TRUE(waitUntil([&] { return importButton->isEnabled(); }, 10s));
    EXPECT_TRUE(child<QLabel>("importStatus")->text().startsWith(QStringLiteral("Import failed")));
}

TEST_F(WorkspaceWindow, AddContactPassesTheTypedNameAndSelectsTheContact)
{
    open();
    workspace().setSidebarTab(SidebarTab::contacts);
    auto *add = child<QToolButton>("plus");
    add->click(); // cancelled
    EXPECT_TRUE(workspace().attendees().empty());
    typedName = QStringLiteral("  Mira Holt ");
    add->click();
    ASSERT_EQ(names(workspace().attendees()), std::vector<std::string>{"  Mira Holt "});
    EXPECT_EQ(workspace().selectedAttendee()->name, "  Mira Holt ");
}

TEST_F(WorkspaceWindow, HeaderFollowsTranscriptSummaryAndAnalysis)
{
    const std::int64_t empty = meeting("2025-03-03T13:05:00Z");
    const std::int64_t talked = meeting("2025-03-04T09:00:00Z");
    insertTranscript(talked, 0, "We start.");
    insertTranscript(talked, 3, "Agreed.", "Others");
    const std::int64_t summed = meeting("2025-03-05T09:00:00Z");
    summary(summed, "Planning");
    open();
    auto *analyze = child<QPushButton>("analyzeButton");
    auto *reanalyze = child<QToolButton>("reanalyzeButton");
    auto *appBadge = child<QLabel>("appBadge");

    workspace().selectMeeting(recording(empty));
    EXPECT_TRUE(analyze->isVisible());
    EXPECT_FALSE(analyze->isEnabled());
    EXPECT_FALSE(reanalyze->isVisible());
    EXPECT_TRUE(showsText(view.get(), QStringLiteral("No transcript available")));
    EXPECT_FALSE(appBadge->isVisible());
    EXPECT_EQ(child<QLabel>("durationBadge")->text(), QStringLiteral("1 min"));

    // Rows without a summary: the transcript fills both panes.
    workspace().selectMeeting(recording(talked));
    EXPECT_TRUE(analyze->isEnabled());
    EXPECT_EQ(view->meetingView()->upperBlocks()->model()->rowCount(), 2);
    EXPECT_TRUE(view->meetingView()->upperBlocks()->isVisible());
    EXPECT_TRUE(view->meetingView()->lowerBlocks()->isVisible());

    // No key: the error with the warning symbol, and "Analyze" again.
    workspace().analyzeMeeting();
    auto *error = child<QLabel>("analysisError");
    EXPECT_TRUE(error->isVisible());
    EXPECT_EQ(error->text().toStdString(), workspace().analysisState().message);
    EXPECT_TRUE(error->parentWidget()->findChild<QLabel *>(QStringLiteral("exclamationmark.triangle.fill")));
    EXPECT_TRUE(analyze->isVisible());

    // A stored summary: "Re-analyze", the summary text and the application badge.
    workspace().selectMeeting(recording(summed));
    EXPECT_FALSE(analyze->isVisible());
    EXPECT_TRUE(reanalyze->isVisible());
    EXPECT_TRUE(reanalyze->isEnabled());
    EXPECT_EQ(child<QLabel>("summaryText")->text(), QStringLiteral("We agreed."));
    EXPECT_TRUE(appBadge->isVisible());
    EXPECT_EQ(appBadge->text(), QStringLiteral("Zoom"));
    EXPECT_EQ(child<QLabel>("meetingTitle")->text(), QStringLiteral("Planning"));
}

TEST_F(WorkspaceWindow, HeaderBadgeAndRowWriteLengthsInTheirOwnForms)
{
    const std::int64_t id = meeting("2025-03-03T13:05:00Z");
    open();
    struct Case
    {
        double seconds;
        const char *badge;
        const char *row;
    };
    for (const Case &c : {Case{59, "0 min", "0m"}, Case{600, "10 min", "10m"}, Case{3599, "59 min", "59m"},
                          Case{3600, "1h 0m", "1h 0m"}, Case{3661, "1h 1m", "1h 1m"}, Case{7325.9, "2h 2m", "2h 2m"}}) {
        SCOPED_TRACE(c.seconds);
        Statement update(db, "UPDATE audioSegment SET duration = ? WHERE id = ?");
        update.bind(1, c.seconds).bind(2, id);
        ASSERT_TRUE(update.run());
        workspace().loadData();
        workspace().selectMeeting(recording(id));
        EXPECT_EQ(child<QLabel>("durationBadge")->text(), QString::fromLatin1(c.badge));
        EXPECT_EQ(roles(child<SuperMeetingList>("meetingsList"), SuperMeetingList::durationRole),
                  QStringList{QString::fromLatin1(c.row)});
    }
    // Without a length: neither the badge nor the row's text.
    EXPECT_TRUE(db.execute("UPDATE audioSegment SET duration = NULL"));
    workspace().loadData();
    workspace().selectMeeting(recording(id));
    EXPECT_FALSE(child<QLabel>("durationBadge")->isVisible());
    EXPECT_EQ(roles(child<SuperMeetingList>("meetingsList"), SuperMeetingList::durationRole), QStringList{QString()});
}

// A chat service that holds every answer until the test lets it go.
class HeldChatService
{
public:
    HeldChatService()
    {
        m_server.server().Post(".*", [this](const httplib::Request &, httplib::Response &response) {
            std::unique_lock hold(m_lock);
            m_released.wait_for(hold, 20s, [this] { return m_open; });
            response.status = 200;
            response.set_content(
                R"({"choices":[{"message":{"role":"assistant","content":"{\"meetingName\":\"Kickoff\",\"summary\":\"Done.\",\"ownerActionItems\":[],\"othersActionItems\":[]}"}}]})",
                "application/json");
        });
        m_server.start();
    }
    ~HeldChatService()
    {
        release();
        m_server.stop();
    }
    void release()
    {
        {
            std::lock_guard guard(m_lock);
            m_open = true;
        }
        m_released.notify_all();
    }
    std::string baseURL() const { return m_server.baseURL(); }

private:
    std::mutex m_lock;
    std::condition_variable m_released;
    bool m_open = false;
    LocalHttpServer m_server;
};

TEST_F(WorkspaceWindow, AnalyzingShowsInTheHeaderAndTheUpperPane)
{
    const char *bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!bus || !*bus)
        GTEST_SKIP() << "no D-Bus session bus (run under scripts/with-desktop)";
    const std::string account = "lumora_test_" + Crypto::toHex(Crypto::randomBytes(6));
    ASSERT_TRUE(KeychainStore::set("sk-test-" + Crypto::toHex(Crypto::randomBytes(8)), account));
    HeldChatService service;
    const std::int64_t id = meeting("2025-03-03T13:05:00Z");
    insertTranscript(id, 0, "We start.");
    SuperUserSidebar::Dialogs dialogs;
    view = std::make_unique<SuperUserView>(
        [&] {
            ChatCompletionClient chat;
            chat.baseURL = service.baseURL();
            chat.timeout = 30s;
            return std::make_unique<SuperUserViewModel>(
                SuperUserViewModel::Services{store, queue, encryptor, clock, root.path(), defaults, chat, account});
        },
        dialogs);
    view->show();
    QCoreApplication::processEvents();
    workspace().selectMeeting(recording(id));
    child<QPushButton>("analyzeButton")->click();
    EXPECT_TRUE(child<QWidget>("analyzingControl")->isVisible());
    EXPECT_TRUE(showsText(view.get(), QStringLiteral("Analyzing...")));
    EXPECT_TRUE(showsText(view.get(), QStringLiteral("Analyzing meeting transcript...")));
    EXPECT_FALSE(child<QPushButton>("analyzeButton")->isVisible());
    service.release();
    EXPECT_TRUE(waitUntil([&] { return child<QLabel>("summaryText")->isVisible(); }, 20s));
    EXPECT_EQ(child<QLabel>("summaryText")->text(), QStringLiteral("Done."));
    EXPECT_TRUE(child<QToolButton>("reanalyzeButton")->isVisible());
    EXPECT_EQ(child<QLabel>("meetingTitle")->text(), QStringLiteral("Kickoff"));
    KeychainStore::remove(account);
}

TEST_F(WorkspaceWindow, BlocksShowSpeakersInTheirColoursAndOfferAttribution)
{
    const std::int64_t id = meeting("2025-03-03T13:05:00Z");
    struct Case
    {
        const char *label;
        double start;
        const char *shown;
        QColor color;
        const char *time;
    };
    const Case cases[] = {
        {"You", 59.9, "Mira Holt", PopoverStyle::blue(), "0:59"},
        {"You 3", 3600, "Mira Holt 3", PopoverStyle::blue(), "1:00:00"},
        {"You 0", 4335, "You 0", PopoverStyle::blue(), "1:12:15"},
        {"Others", 0, "Others", PopoverStyle::orange(), "0:00"},
        {"Others 2", 0, "Others 2", PopoverStyle::purple(), "0:00"},
        {"Speaker 3", 0, "Speaker 3", PopoverStyle::green(), "0:00"},
        {"Speaker 8", 0, "Speaker 8", PopoverStyle::orange(), "0:00"},
        {"Speaker 0", 0, "Speaker 0", PopoverStyle::orange(), "0:00"},
        {"Narrator", 0, "Narrator", QApplication::palette().color(QPalette::PlaceholderText), "0:00"},
    };
    std::vector<std::int64_t> rows;
    for (const Case &c : cases)
        rows.push_back(insertTranscript(id, c.start, "words", std::string(c.label)));
    contact("Mira Holt", std::nullopt, std::nullopt, true);
    const std::int64_t tova = contact("Tova Renik");
    open();
    workspace().selectMeeting(recording(id));
    TranscriptBlockList *blocks = view->meetingView()->lowerBlocks();
    ASSERT_EQ(blocks->model()->rowCount(), int(std::size(cases)));
    // Rows come in start order; find each by its id.
    for (int row = 0; row < blocks->model()->rowCount(); ++row) {
        const QModelIndex index = blocks->model()->index(row, 0);
        const auto at = std::find(rows.begin(), rows.end(), index.data(TranscriptBlockList::idRole).toLongLong());
        const Case &c = cases[std::size_t(at - rows.begin())];
        SCOPED_TRACE(c.label);
        EXPECT_EQ(index.data(TranscriptBlockList::speakerRole).toString(), QString::fromLatin1(c.shown));
        EXPECT_EQ(index.data(TranscriptBlockList::speakerColorRole).value<QColor>(), c.color);
        EXPECT_EQ(index.data(TranscriptBlockList::timeRole).toString(), QString::fromLatin1(c.time));
    }

    // The menu lists every contact, the owner marked; choosing one attributes the row.
    const int first = 0;
    const std::int64_t firstId = blocks->model()->index(first, 0).data(TranscriptBlockList::idRole).toLongLong();
    const auto titles = [](const QMenu &menu) {
        QStringList texts;
        for (const QAction *action : menu.actions())
            texts << (action->isSeparator() ? QStringLiteral("--") : action->text());
        return texts;
    };
    std::unique_ptr<QMenu> menu = blocks->attributionMenu(first);
    EXPECT_EQ(titles(*menu), (QStringList{QStringLiteral("Mira Holt (You)"), QStringLiteral("Tova Renik")}));
    menu->actions().at(1)->trigger();
    ASSERT_TRUE(workspace().attributions().contains(firstId));
    EXPECT_EQ(workspace().attributions().at(firstId).attendeeId, tova);
    const QModelIndex attributed = blocks->model()->index(first, 0);
    EXPECT_EQ(attributed.data(TranscriptBlockList::speakerRole).toString(), QStringLiteral("Tova Renik"));
    EXPECT_EQ(attributed.data(TranscriptBlockList::speakerColorRole).value<QColor>(), PopoverStyle::blue());

    menu = blocks->attributionMenu(first);
    EXPECT_EQ(titles(*menu), (QStringList{QStringLiteral("Remove Attribution"), QStringLiteral("--"),
                                          QStringLiteral("Mira Holt (You)"), QStringLiteral("Tova Renik")}));
    menu->actions().at(0)->trigger();
    EXPECT_FALSE(workspace().attributions().contains(firstId));

    // A click on a block's menu button opens the same menu.
    blocks->scrollToTop();
    QStringList opened;
    QTimer::singleShot(200, [&] {
        if (auto *popup = qobject_cast<QMenu *>(QApplication::activePopupWidget())) {
            opened = titles(*popup);
            popup->close();
        }
    });
    QTest::mouseClick(blocks->viewport(), Qt::LeftButton, {}, blocks->menuButtonRect(0).center());
    EXPECT_EQ(opened, (QStringList{QStringLiteral("Mira Holt (You)"), QStringLiteral("Tova Renik")}));
}

TEST_F(WorkspaceWindow, ActionItemsSectionsByWhoseTheyAre)
{
    const std::int64_t id = meeting("2025-03-03T13:05:00Z");
    insertTranscript(id, 0, "Hello.");
    open();
    const auto stored = [&](const std::vector<std::string> &owner, const std::vector<std::string> &others) {
        ASSERT_TRUE(db.saveMeetingSummary(id, "Sync", "Short.", owner, others));
        workspace().selectMeeting(recording(id));
    };
    auto *panel = child<QWidget>("actionItemsPanel");
    const auto sectionTitles = [&] {
        QStringList texts;
        for (const QLabel *title : panel->findChildren<QLabel *>(QStringLiteral("sectionTitle")))
            if (title->isVisibleTo(panel))
                texts << title->text();
        return texts;
    };
    const auto items = [&] {
        QStringList texts;
        for (const QLabel *item : panel->findChildren<QLabel *>(QStringLiteral("actionItem")))
            if (item->isVisibleTo(panel))
                texts << item->text();
        return texts;
    };
    const auto divided = [&] {
        const QWidget *divider = panel->findChild<QWidget *>(QStringLiteral("sectionDivider"));
        return divider && divider->isVisibleTo(panel);
    };

    workspace().selectMeeting(recording(id));
    EXPECT_TRUE(showsText(panel, QStringLiteral("Action items appear after analysis")));

    stored({"Send the sheet"}, {});
    EXPECT_EQ(sectionTitles(), QStringList{QStringLiteral("You")});
    EXPECT_EQ(labelColor(shown<QLabel>(panel, QStringLiteral("You"))), PopoverStyle::blue());
    EXPECT_FALSE(divided());

    contact("Mira Holt", std::nullopt, std::nullopt, true);
    workspace().loadData();
    stored({"Send the sheet"}, {"Tova: review", "Tova: review"});
    EXPECT_EQ(sectionTitles(), (QStringList{QStringLiteral("Mira Holt"), QStringLiteral("Others")}));
    EXPECT_EQ(labelColor(shown<QLabel>(panel, QStringLiteral("Others"))), PopoverStyle::orange());
    EXPECT_EQ(items(), (QStringList{QStringLiteral("Send the sheet"), QStringLiteral("Tova: review"),
                                    QStringLiteral("Tova: review")}));
    EXPECT_TRUE(divided());

    stored({}, {});
    EXPECT_TRUE(showsText(panel, QStringLiteral("Action items appear after analysis")));
}

TEST_F(WorkspaceWindow, AttendeesPanelLinksUnlinksAndPastes)
{
    const std::int64_t id = meeting("2025-03-03T13:05:00Z");
    open();
    auto *panel = child<QWidget>("attendeesPanel");
    auto *link = child<QPushButton>("linkAttendeeButton");
    workspace().selectMeeting(recording(id));
    // No contacts: no link menu.
    EXPECT_TRUE(showsText(panel, QStringLiteral("No attendees linked")));
    EXPECT_FALSE(link->isVisibleTo(panel));

    const std::int64_t owner = contact("Mira Holt", std::nullopt, std::string("Acme"), true);
    contact("Tova Renik");
    workspace().loadData();
    workspace().selectMeeting(recording(id));
    EXPECT_TRUE(link->isVisibleTo(panel));
    db.linkAttendeeToMeeting(id, owner);
    workspace().selectMeeting(recording(id));
    EXPECT_TRUE(showsText(panel, QStringLiteral("Mira Holt")));
    EXPECT_TRUE(showsText(panel, QStringLiteral("YOU")));
    EXPECT_TRUE(showsText(panel, QStringLiteral("Acme")));
    // The menu offers only the contacts not linked yet.
    emit link->menu()->aboutToShow();
    QStringList offered;
    for (const QAction *action : link->menu()->actions())
        offered << action->text();
    EXPECT_EQ(offered, QStringList{QStringLiteral("Tova Renik")});
    link->menu()->actions().at(0)->trigger();
    EXPECT_EQ(names(workspace().meetingAttendees()), (std::vector<std::string>{"Mira Holt", "Tova Renik"}));

    // Unlinking through a row's button.
    auto rows = panel->findChildren<QWidget *>(QStringLiteral("attendeeRow"));
    ASSERT_EQ(rows.size(), 2);
    rows.at(1)->findChild<QToolButton *>()->click();
    EXPECT_EQ(names(workspace().meetingAttendees()), std::vector<std::string>{"Mira Holt"});

    // The paste box: "Add" only for text that is more than blanks and line breaks.
    auto *box = child<QPlainTextEdit>("pasteAttendeesBox");
    auto *add = child<QPushButton>("pasteAddButton");
    EXPECT_FALSE(add->isEnabled());
    box->setPlainText(QStringLiteral("  \n \n"));
    EXPECT_FALSE(add->isEnabled());
    box->setPlainText(QStringLiteral("Ansel Brook <ansel@example.com>"));
    EXPECT_EQ(workspace().pasteAttendeesText(), "Ansel Brook <ansel@example.com>");
    EXPECT_TRUE(add->isEnabled());
    add->click();
    auto *result = child<QLabel>("pasteResult");
    EXPECT_TRUE(result->isVisible());
    EXPECT_EQ(result->text().toStdString(), workspace().pasteResult());
    EXPECT_EQ(labelColor(result), PopoverStyle::green());
    EXPECT_TRUE(showsText(panel, QStringLiteral("Ansel Brook")));

    box->setPlainText(QStringLiteral(","));
    add->click();
    ASSERT_TRUE(workspace().pasteResultIsError());
    EXPECT_EQ(labelColor(result), PopoverStyle::red());
}

TEST_F(WorkspaceWindow, ContactEditorSavesAndOffersOwnershipOnlyToOthers)
{
    const std::int64_t owner = contact("Mira Holt", std::nullopt, std::nullopt, true);
    const std::int64_t tova = contact("Tova Renik", std::string("Lead"));
    open();
    auto *panel = child<QWidget>("contactDetailsPanel");
    auto *trash = panel->findChild<QToolButton *>(QStringLiteral("trash"));
    workspace().selectAttendee(person(owner));
    EXPECT_FALSE(trash->isVisibleTo(panel));
    EXPECT_FALSE(shown<QPushButton>(panel, QStringLiteral("Set as Owner (You)")));
    EXPECT_TRUE(shown<QPushButton>(panel, QStringLiteral("Save")));

    workspace().selectAttendee(person(tova));
    EXPECT_TRUE(trash->isVisibleTo(panel));
    const auto fields = panel->findChildren<LabeledField *>();
    ASSERT_EQ(fields.size(), 5);
    EXPECT_EQ(fields.at(1)->text(), QStringLiteral("Lead"));
    QTest::keyClicks(fields.at(2)->lineEdit(), QStringLiteral("Acme"));
    EXPECT_EQ(workspace().editOrganization(), "Acme");
    EXPECT_EQ(person(tova).organization, std::nullopt); // nothing stored before "Save"
    shown<QPushButton>(panel, QStringLiteral("Save"))->click();
    EXPECT_EQ(person(tova).organization, std::optional<std::string>("Acme"));

    shown<QPushButton>(panel, QStringLiteral("Set as Owner (You)"))->click();
    EXPECT_TRUE(person(tova).isOwner);
    EXPECT_FALSE(trash->isVisibleTo(panel));

    // The former owner can now be deleted, at once; the column empties.
    workspace().selectAttendee(person(owner));
    ASSERT_TRUE(trash->isVisibleTo(panel));
    trash->click();
    EXPECT_FALSE(db.getAttendee(owner));
    EXPECT_TRUE(child<QStackedWidget>("rightColumn")->currentWidget()->findChildren<QWidget *>().isEmpty());
}

} // namespace

namespace {

// The workspace at its default and its minimum size in each of its states,
// every panel filled: texts whole, apart and in the colours they ask for.
TEST_F(WorkspaceWindow, EveryPanelShowsItsTextsWholeAndInTheirColours)
{
    LayoutChecks::useNoDesktopIconTheme();
    const std::int64_t owner = contact("Mira Holt", std::string("Lead"), std::string("Acme"), true);
    const std::int64_t tova = contact("Tova Renik", std::string("Designer"), std::string("Northwind"));
    const std::int64_t analysed = meeting("2025-03-03T13:05:00Z");
    insertTranscript(analysed, 0, "Hello, shall we start with the budget?");
    insertTranscript(analysed, 4, "Yes, and then the hiring plan for the next quarter.");
    ASSERT_TRUE(db.saveMeetingSummary(analysed, "Budget sync", "We agreed on the budget and the hiring plan.",
                                      {"Send the sheet"}, {"Tova: review the plan"}));
    db.linkAttendeeToMeeting(analysed, owner);
    db.linkAttendeeToMeeting(analysed, tova);
    const std::int64_t bare = meeting("2025-03-02T09:00:00Z");
    open();
    const std::vector<QSize> sizes{QSize(1000, 650), view->minimumSize().expandedTo(QSize(900, 550))};
    const auto check = [&](const char *state) {
        for (const std::string &problem :
             LayoutChecks::textProblemsAtSizes(view.get(), sizes, QStringLiteral("workspace-") + QLatin1String(state)))
            ADD_FAILURE() << problem;
    };

    check("welcome");
    workspace().selectMeeting(recording(analysed));
    auto *box = child<QPlainTextEdit>("pasteAttendeesBox");
    box->setPlainText(QStringLiteral(","));
    child<QPushButton>("pasteAddButton")->click();
    ASSERT_TRUE(workspace().pasteResultIsError());
    check("meeting");
    workspace().selectMeeting(recording(bare));
    check("bare-meeting");
    workspace().setSidebarTab(SuperUserViewModel::SidebarTab::contacts);
    workspace().selectAttendee(person(tova));
    check("contact");
}

} // namespace

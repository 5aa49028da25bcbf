#include "../OCR/CatalogueScan.h"
#include "LayoutChecks.h"
#include "SettingsFixture.h"

#include "Audio/SpeakerDiarizer.h"
#include "OCR/ModelManager.h"
#include "OCR/TranscriptionQueue.h"
#include "Platform/Core/Console.h"
#include "Platform/Core/FileIO.h"
#include "Platform/Services/PulseAudio/PulseConnection.h"
#include "Security/EncryptionKeyManager.h"
#include "Storage/Database.h"
#include "Support/ConverterScripts.h"
#include "Support/DiarizerTestModels.h"
#include "Support/FakeHub.h"
#include "Support/KeptPicture.h"
#include "Support/PulseAudioServer.h"
#include "Support/UnreadableFolder.h"
#include "Views/AppExclusionListModel.h"
#include "Views/AppExclusionRow.h"
#include "Views/AudioModelRow.h"
#include "Views/AudioSettingsView.h"
#include "Views/GeneralSettingsView.h"
#include "Views/ScreenSettingsView.h"
#include "Views/SettingsTabButton.h"
#include "Views/SettingsView.h"
#include "Views/SettingsWindowController.h"

#include <QCheckBox>
#include <QClipboard>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QTest>
#include <QToolButton>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <nlohmann/json.hpp>

namespace {

namespace fs = std::filesystem;

template<typename Page>
Page *pageOf(const SettingsWindowController &controller)
{
    return dynamic_cast<Page *>(controller.view()->page());
}

TEST(SettingsWindow, OneFixedWindowKeepsItsTabWhileEachPageIsMadeAnew)
{
    SettingsFixture fixture;
    fixture.install({{"org.example.Atlas", "Atlas"}});
    SettingsWindowController controller(fixture.services());
    EXPECT_EQ(controller.window(), nullptr);

    controller.showSettings(SettingsTab::general);
    QWidget *window = controller.window();
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->windowTitle(), "Settings");
    EXPECT_EQ(window->size(), QSize(700, 580));
    EXPECT_EQ(window->minimumSize(), window->maximumSize());
    // Titled and closable: no minimise or maximise button.
    EXPECT_FALSE(window->windowFlags() & (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint));
    EXPECT_TRUE(window->windowFlags() & Qt::WindowCloseButtonHint);
    ASSERT_NE(pageOf<GeneralSettingsView>(controller), nullptr);

    // The tab bar: every tab in order, only the shown one selected.
    const std::vector<std::pair<SettingsTab, QString>> titles{{SettingsTab::general, "General"},
                                                              {SettingsTab::screen, "Screen"},
                                                              {SettingsTab::audio, "Audio"},
                                                              {SettingsTab::meetings, "Meetings"},
                                                              {SettingsTab::storage, "Storage"}};
    int left = -1;
    for (const auto &[tab, title] : titles) {
        SettingsTabButton *button = controller.view()->tabButton(tab);
        EXPECT_EQ(button->text(), title);
        EXPECT_EQ(button->size(), QSize(80, 60));
        EXPECT_FALSE(button->icon().isNull()) << title.toStdString();
        EXPECT_EQ(button->isSelected(), tab == SettingsTab::general);
        EXPECT_GT(button->x(), left);
        left = button->x();
    }

    // A second request brings the same window back and keeps its page.
    controller.showSettings(SettingsTab::storage);
    EXPECT_EQ(controller.window(), window);
    EXPECT_EQ(controller.view()->selectedTab(), SettingsTab::general);

    QTest::mouseClick(controller.view()->tabButton(SettingsTab::screen), Qt::LeftButton);
    auto *screen = pageOf<ScreenSettingsView>(controller);
    ASSERT_NE(screen, nullptr);
    EXPECT_TRUE(controller.view()->tabButton(SettingsTab::screen)->isSelected());
    EXPECT_FALSE(controller.view()->tabButton(SettingsTab::general)->isSelected());
    screen->searchField()->setText("atl");

    // Closed on Screen, opened from the popover on General: Screen again.
    window->close();
    EXPECT_FALSE(window->isVisible());
    controller.showSettings(SettingsTab::general);
    EXPECT_EQ(controller.window(), window);
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(controller.view()->selectedTab(), SettingsTab::screen);
    ASSERT_EQ(pageOf<ScreenSettingsView>(controller), screen);
    EXPECT_EQ(screen->searchField()->text(), "atl");

    // Leaving the tab and coming back makes a new page with an empty search.
    QTest::mouseClick(controller.view()->tabButton(SettingsTab::audio), Qt::LeftButton);
    ASSERT_NE(pageOf<AudioSettingsView>(controller), nullptr);
    QTest::mouseClick(controller.view()->tabButton(SettingsTab::screen), Qt::LeftButton);
    ASSERT_NE(pageOf<ScreenSettingsView>(controller), nullptr);
    EXPECT_EQ(pageOf<ScreenSettingsView>(controller)->searchField()->text(), "");
    for (SettingsTab tab : {SettingsTab::meetings, SettingsTab::storage}) {
        QTest::mouseClick(controller.view()->tabButton(tab), Qt::LeftButton);
        EXPECT_EQ(controller.view()->selectedTab(), tab);
        EXPECT_EQ(controller.view()->page()->size().width(), 700);
    }
}

TEST(SettingsWindow, EveryPageShowsItsTextsWholeAndInTheirColours)
{
    LayoutChecks::useNoDesktopIconTheme();
    QApplication::setFont(QFont(QStringLiteral("DejaVu Sans"), 10));
    SettingsFixture fixture;
    fixture.install({{"org.example.Atlas", "Atlas"}, {"org.example.Quill", "Quill Writer"}});
    SettingsWindowController controller(fixture.services());
    controller.showSettings(SettingsTab::general);
    QWidget *window = controller.window();
    ASSERT_NE(window, nullptr);
    // The window has one size: its default is its minimum.
    for (const auto &[tab, name] : std::vector<std::pair<SettingsTab, const char *>>{{SettingsTab::general, "general"},
                                                                                   {SettingsTab::screen, "screen"},
                                                                                   {SettingsTab::audio, "audio"},
                                                                                   {SettingsTab::meetings, "meetings"},
                                                                                   {SettingsTab::storage, "storage"}}) {
        QTest::mouseClick(controller.view()->tabButton(tab), Qt::LeftButton);
        for (const std::string &problem : LayoutChecks::textProblemsAtSizes(
                 window, {window->minimumSize()}, QStringLiteral("settings-") + QLatin1String(name)))
            ADD_FAILURE() << problem;
    }
}

TEST(GeneralSettings, TogglesShowTheirStoredValuesAndTheDefaults)
{
    struct Case
    {
        std::vector<std::pair<const char *, bool>> stored;
        bool launchAtLogin, idleReminder, showInDock;
    };
    for (const Case &c : std::vector<Case>{
             {{}, false, true, false},
             {{{"launchAtLogin", true}, {"idleReminderEnabled", false}, {"showInDock", true}}, true, false, true},
         }) {
        SettingsFixture fixture;
        for (const auto &[key, value] : c.stored)
            fixture.defaults.set(key, value);
        const SettingsServices services = fixture.services();
        GeneralSettingsView page(services);
        EXPECT_EQ(page.launchAtLoginBox()->text(), "Open Lumora at login");
        EXPECT_EQ(page.idleReminderBox()->text(), "Remind me when Lumora is paused");
        EXPECT_EQ(page.showInDockBox()->text(), "Show in Dock");
        EXPECT_EQ(page.launchAtLoginBox()->isChecked(), c.launchAtLogin);
        EXPECT_EQ(page.idleReminderBox()->isChecked(), c.idleReminder);
        EXPECT_EQ(page.showInDockBox()->isChecked(), c.showInDock);
        // Showing the page neither registers nor removes the login item.
        page.show();
        EXPECT_FALSE(fs::exists(fixture.autostartEntry()));
    }
}

TEST(GeneralSettings, TheLoginSwitchWritesAndRemovesTheAutostartEntry)
{
    SettingsFixture fixture;
    const std::string program = "/opt/Lumora App/bin/lumora";
    const SettingsServices services = fixture.services(program);
    GeneralSettingsView page(services);
    page.show();

    page.launchAtLoginBox()->click();
    EXPECT_TRUE(fixture.defaults.boolValue("launchAtLogin"));
    ASSERT_TRUE(fs::exists(fixture.autostartEntry()));
    const std::string entry = stringOf(FileIO::readFile(fixture.autostartEntry(), UINT64_MAX));
    EXPECT_NE(entry.find("Exec=\"" + program + "\"\n"), std::string::npos) << entry;
    EXPECT_NE(entry.find("Type=Application\n"), std::string::npos) << entry;
    EXPECT_NE(entry.find("Name=Lumora\n"), std::string::npos) << entry;

    page.launchAtLoginBox()->click();
    EXPECT_FALSE(fixture.defaults.boolValue("launchAtLogin", true));
    EXPECT_FALSE(fs::exists(fixture.autostartEntry()));

    // The other two switches are only stored.
    page.idleReminderBox()->click();
    page.showInDockBox()->click();
    EXPECT_FALSE(fixture.defaults.boolValue("idleReminderEnabled", true));
    EXPECT_TRUE(fixture.defaults.boolValue("showInDock"));
    EXPECT_FALSE(fs::exists(fixture.autostartEntry()));
}

TEST(GeneralSettings, AFailedRegistrationPrintsOneLineAndLeavesTheBoxOn)
{
    SettingsFixture fixture;
    // A file where the configuration folder belongs: the autostart folder cannot be made.
    FileIO::writeFile(fixture.folder.path() / "config", bytesOf("not a folder"));
    const SettingsServices services = fixture.services();
    GeneralSettingsView page(services);
    std::vector<std::pair<std::string, bool>> printed;
    // What the settings hold at the moment the action reports: the new value.
    Console::setSink([&](const std::string &line) {
        printed.emplace_back(line, fixture.defaults.boolValue("launchAtLogin"));
    });
    page.launchAtLoginBox()->click();
    Console::setSink(nullptr);

    ASSERT_EQ(printed.size(), 1u);
    EXPECT_TRUE(printed[0].first.starts_with("Failed to set launch at login: ")) << printed[0].first;
    EXPECT_GT(printed[0].first.size(), std::string("Failed to set launch at login: ").size());
    EXPECT_TRUE(printed[0].second);
    EXPECT_TRUE(page.launchAtLoginBox()->isChecked());
    EXPECT_TRUE(fixture.defaults.boolValue("launchAtLogin"));
}

// The names the list shows, top to bottom.
std::vector<std::string> listed(const ScreenSettingsView &page)
{
    std::vector<std::string> names;
    const AppExclusionListModel *model = page.appListModel();
    for (int row = 0; row < model->rowCount(); ++row)
        names.push_back(model->index(row).data().toString().toStdString());
    return names;
}

std::vector<std::string> storedExclusions(const UserDefaults &defaults)
{
    const std::optional<Bytes> data = defaults.data("excludedApps");
    if (!data)
        return {};
    const nlohmann::json array = nlohmann::json::parse(data->begin(), data->end());
    EXPECT_TRUE(array.is_array());
    return array.get<std::vector<std::string>>();
}

void clickRow(const ScreenSettingsView &page, const std::string &name, bool onCheckbox)
{
    const AppExclusionListModel *model = page.appListModel();
    for (int row = 0; row < model->rowCount(); ++row) {
        if (model->index(row).data().toString().toStdString() != name)
            continue;
        const QRect rect = page.appList()->visualRect(model->index(row));
        const QPoint at = onCheckbox ? AppExclusionRow::checkboxRect(rect, page.appList()).center()
                                     : QPoint(rect.right() - 40, rect.center().y());
        QTest::mouseClick(page.appList()->viewport(), Qt::LeftButton, {}, at);
        return;
    }
    ADD_FAILURE() << name << " is not listed";
}

class ScreenSettings : public ::testing::Test
{
protected:
    ScreenSettings()
    {
        fixture.install({{"org.example.Atlas", "Atlas"},
                         {"org.mozilla.firefox", "Firefox"},
                         {"org.gimp.GIMP", "GNU Image Manipulation Program"},
                         {"org.gnome.TextEditor", "Text Editor"},
                         {"org.example.zebra", "zebra notes"}});
    }
    SettingsFixture fixture;
};

TEST_F(ScreenSettings, TheSearchFiltersNamesAsTheUserTypes)
{
    const SettingsServices services = fixture.services();
    ScreenSettingsView page(services);
    page.resize(636, 500);
    page.show();
    EXPECT_EQ(page.searchField()->placeholderText(), "Search apps...");
    struct Case
    {
        QString text;
        std::vector<std::string> names;
    };
    for (const Case &c : std::vector<Case>{
             {"", {"Atlas", "Firefox", "GNU Image Manipulation Program", "Text Editor", "zebra notes"}},
             {"fire", {"Firefox"}},
             {"ZEBRA", {"zebra notes"}},
             {"a", {"Atlas", "GNU Image Manipulation Program", "zebra notes"}},
             // Identifiers are not searched.
             {"mozilla", {}},
             {"org.", {}},
             // The text is taken as typed: a blank finds the names holding one.
             {" ", {"GNU Image Manipulation Program", "Text Editor", "zebra notes"}},
             {" atlas", {}},
         }) {
        page.searchField()->clear();
        QTest::keyClicks(page.searchField(), c.text);
        EXPECT_EQ(listed(page), c.names) << "\"" << c.text.toStdString() << "\"";
    }
}

TEST_F(ScreenSettings, RowClicksExcludeApplicationsAndTheSetIsSavedAsAJSONArray)
{
    const SettingsServices services = fixture.services();
    ScreenSettingsView page(services);
    page.resize(636, 600);
    page.show();
    EXPECT_TRUE(page.excludedCountLabel()->isHidden());

    struct Step
    {
        std::string name;
        bool onCheckbox;
        std::vector<std::string> stored;
    };
    for (const Step &step : std::vector<Step>{
             {"Firefox", false, {"org.mozilla.firefox"}},
             {"Atlas", true, {"org.example.Atlas", "org.mozilla.firefox"}},
             {"Firefox", false, {"org.example.Atlas"}},
             {"Atlas", true, {}},
         }) {
        clickRow(page, step.name, step.onCheckbox);
        std::vector<std::string> stored = storedExclusions(fixture.defaults);
        std::sort(stored.begin(), stored.end());
        EXPECT_EQ(stored, step.stored) << step.name;
        const bool any = !step.stored.empty();
        EXPECT_EQ(page.excludedCountLabel()->isHidden(), !any);
        if (any) {
            EXPECT_EQ(page.excludedCountLabel()->text().toStdString(),
                      std::to_string(step.stored.size()) + " app(s) excluded");
        }
        // The row's checkbox follows the set.
        for (int row = 0; row < page.appListModel()->rowCount(); ++row) {
            const QModelIndex index = page.appListModel()->index(row);
            const std::string bundleId = index.data(AppExclusionListModel::bundleIdRole).toString().toStdString();
            EXPECT_EQ(index.data(Qt::CheckStateRole).toInt() == Qt::Checked,
                      std::count(step.stored.begin(), step.stored.end(), bundleId) == 1);
        }
    }
}

TEST_F(ScreenSettings, TheCountHoldsEveryStoredIdentifierAndSurvivesANewPage)
{
    fixture.exclusions.setExcludedBundleIds({"org.mozilla.firefox", "com.example.NotInstalled"});
    const SettingsServices services = fixture.services();
    auto page = std::make_unique<ScreenSettingsView>(services);
    page->show();
    EXPECT_FALSE(page->excludedCountLabel()->isHidden());
    EXPECT_EQ(page->excludedCountLabel()->text(), "2 app(s) excluded");
    page.reset();
    ExclusionManager reread(fixture.defaults);
    EXPECT_EQ(reread.excludedBundleIds(), (std::set<std::string>{"com.example.NotInstalled", "org.mozilla.firefox"}));
}

TEST_F(ScreenSettings, ThePrivateBrowsingSwitchAndTheHelpLinks)
{
    const SettingsServices services = fixture.services();
    ScreenSettingsView page(services);
    page.show();
    EXPECT_TRUE(page.privateBrowsingBox()->isChecked());
    EXPECT_EQ(page.privateBrowsingBox()->text(), "Do not record Incognito and Private windows");
    page.privateBrowsingBox()->click();
    EXPECT_FALSE(fixture.defaults.boolValue("privateBrowsingEnabled", true));
    EXPECT_FALSE(ExclusionManager(fixture.defaults).privateBrowsingEnabled());
    // The browsers whose private windows this desktop recognises, and no other.
    QStringList texts;
    for (const QLabel *label : page.findChildren<QLabel *>())
        texts << label->text();
    EXPECT_TRUE(texts.contains("Chrome and Firefox")) << texts.join(" | ").toStdString();
    EXPECT_FALSE(texts.join(' ').contains("Safari"));

    EXPECT_EQ(page.limitationsLink()->text(), "Learn more...");
    EXPECT_EQ(page.browsersLink()->text(), "Learn more about supported browsers...");
    page.limitationsLink()->click();
    page.browsersLink()->click();
    for (HelpArticle article : {HelpArticle::limitations, HelpArticle::privateBrowsing}) {
        ASSERT_NE(fixture.help.window(article), nullptr);
        EXPECT_EQ(fixture.help.window(article)->windowTitle(), "Help");
    }
}

TEST_F(ScreenSettings, AScanFromDesktopEntriesShowsTheLoadingRowUntilItEnds)
{
    const fs::path data = fixture.folder.path() / "share";
    for (const auto &[file, name] : std::vector<std::pair<std::string, std::string>>{
             {"org.example.Harbour.desktop", "Harbour"}, {"org.example.Bay.desktop", "Bay"}}) {
        fs::create_directories(data / "applications");
        FileIO::writeFile(data / "applications" / file,
                          bytesOf("[Desktop Entry]\nType=Application\nName=" + name + "\nExec=true\n"));
    }
    ScopedEnvironment environment("XDG_DATA_HOME", fixture.folder.path() / "home");
    environment.set("XDG_DATA_DIRS", data);
    fixture.apps.setInstalledApps({});

    const SettingsServices services = fixture.services();
    ScreenSettingsView page(services);
    page.show();
    // Shown with an empty list, the page starts a scan and shows the loading row.
    EXPECT_TRUE(fixture.apps.isLoading());
    EXPECT_TRUE(page.loadingRow()->isVisible());
    EXPECT_FALSE(page.appList()->isVisible());
    ASSERT_TRUE(waitUntil([&] { return !fixture.apps.isLoading(); }));
    EXPECT_FALSE(page.loadingRow()->isVisible());
    EXPECT_TRUE(page.appList()->isVisible());
    EXPECT_EQ(page.appList()->height(), 200);
    EXPECT_EQ(listed(page), (std::vector<std::string>{"Bay", "Harbour"}));
}

class AudioSettings : public ::testing::Test
{
protected:
    SettingsFixture fixture;

    std::vector<std::string> checkedValues(const AudioSettingsView &page)
    {
        std::vector<std::string> values;
        for (const auto &option : AudioSettingsView::captureSourceOptions())
            if (page.captureSourceButton(option.value)->isChecked())
                values.push_back(option.value);
        for (const auto &option : AudioSettingsView::speakerSplittingOptions())
            if (page.speakerSplittingButton(option.mode)->isChecked())
                values.push_back(SmartSpeakerModes::rawValue(option.mode));
        return values;
    }
};

TEST_F(AudioSettings, StoredChoicesSelectTheirOptionsAndUnknownValuesSelectNone)
{
    struct Case
    {
        std::optional<std::string> source, speakers;
        std::vector<std::string> checked;
        bool headphoneLine;
    };
    for (const Case &c : std::vector<Case>{
             {std::nullopt, std::nullopt, {"auto", "off"}, true},
             {"mic", "others", {"mic", "others"}, false},
             {"system", "both", {"system", "both"}, false},
             // Values the page does not offer: nothing chosen, no headphone line.
             {"both", "everyone", {}, false},
             {"auto", "you", {"auto", "you"}, true},
         }) {
        SettingsFixture each;
        if (c.source)
            each.defaults.set("audioCaptureSource", *c.source);
        if (c.speakers)
            each.defaults.set("smartSpeakerAssignment", *c.speakers);
        const SettingsServices services = each.services();
        AudioSettingsView page(services);
        page.show();
        EXPECT_EQ(checkedValues(page), c.checked) << c.source.value_or("-");
        EXPECT_EQ(page.headphoneLine()->isVisible(), c.headphoneLine) << c.source.value_or("-");
        EXPECT_EQ(page.micPermissionStatusLabel()->text(), "Status: Unknown");
    }
}

TEST_F(AudioSettings, ChoosingAnOptionStoresItAndTheHeadphoneLineFollowsTheSource)
{
    const SettingsServices services = fixture.services();
    AudioSettingsView page(services);
    page.show();
    EXPECT_EQ(page.headphoneText()->text(), "No headphones - echo cancellation will be applied");
    EXPECT_EQ(page.headphoneSymbol()->objectName(), "waveform");

    struct Step
    {
        const char *source;
        bool line;
    };
    for (const Step &step : {Step{"mic", false}, Step{"system", false}, Step{"auto", true}}) {
        page.captureSourceButton(step.source)->click();
        EXPECT_EQ(fixture.defaults.string("audioCaptureSource"), step.source);
        EXPECT_EQ(page.headphoneLine()->isVisible(), step.line) << step.source;
    }
    const std::vector<std::pair<std::string, std::string>> speakerChoices{{"off", "Off — one label per track"},
                                                                          {"others", "Others (remote speakers)"},
                                                                          {"you", "You (mic)"},
                                                                          {"both", "Both"}};
    for (const auto &[value, title] : speakerChoices) {
        QRadioButton *button = page.speakerSplittingButton(*SmartSpeakerModes::fromRawValue(value));
        EXPECT_EQ(button->text().toStdString(), title);
        button->click();
        EXPECT_EQ(fixture.defaults.string("smartSpeakerAssignment"), value);
    }
}

TEST_F(AudioSettings, TheHeadphoneLineFollowsTheDefaultOutputLive)
{
    PulseAudioServer::Options layout;
    layout.sinks = {{"builtin", "Built-in Audio Analog Stereo", {{"device.bus", "pci"}}},
                    {"sony", "Sony WH-1000XM4", {{"device.bus", "bluetooth"}}}};
    layout.defaultSink = "builtin";
    PulseAudioServer server(layout);
    if (!server.isRunning())
        GTEST_SKIP() << server.error();
    fixture.headphones = std::make_unique<HeadphoneDetector>(server.connectionOptions());
    const SettingsServices services = fixture.services();
    AudioSettingsView page(services);
    page.show();
    EXPECT_EQ(page.headphoneText()->text(), "No headphones - echo cancellation will be applied");

    ASSERT_TRUE(server.setDefaultSink("sony"));
    EXPECT_TRUE(waitUntil([&] { return page.headphoneText()->text() == "Headphones detected - clean audio separation"; },
                          3000));
    EXPECT_EQ(page.headphoneSymbol()->objectName(), "headphones");
    ASSERT_TRUE(server.setDefaultSink("builtin"));
    EXPECT_TRUE(waitUntil(
        [&] { return page.headphoneText()->text() == "No headphones - echo cancellation will be applied"; }, 3000));
}

TEST_F(AudioSettings, ThePermissionTestShowsTheProbedAnswer)
{
    struct Case
    {
        bool granted;
        QString status;
        std::string line;
    };
    // The log says the answer in the page's words.
    for (const Case &c : {Case{true, "Status: Authorized", "AudioSettingsView: Current mic auth status: Authorized"},
                          Case{false, "Status: Denied", "AudioSettingsView: Current mic auth status: Denied"}}) {
        fixture.microphone.granted = c.granted;
        const SettingsServices services = fixture.services();
        ConsoleCapture console;
        {
            AudioSettingsView page(services);
            page.show();
            page.testPermissionButton()->click();
            EXPECT_TRUE(waitUntil([&] { return page.micPermissionStatusLabel()->text() == c.status; }, 3000))
                << page.micPermissionStatusLabel()->text().toStdString();
            EXPECT_EQ(console.lines(), std::vector<std::string>{c.line});
        }
        // A new page has not asked yet.
        AudioSettingsView again(services);
        EXPECT_EQ(again.micPermissionStatusLabel()->text(), "Status: Unknown");
    }
}

TEST_F(AudioSettings, TheHelpLinkOpensTheAudioSourceArticle)
{
    const SettingsServices services = fixture.services();
    AudioSettingsView page(services);
    EXPECT_EQ(page.audioCaptureHelpLink()->text(), "Learn more about audio capture...");
    page.audioCaptureHelpLink()->click();
    ASSERT_NE(fixture.help.window(HelpArticle::audioCaptureSource), nullptr);
    EXPECT_TRUE(fixture.help.window(HelpArticle::audioCaptureSource)->isVisible());
}

// A model download that reports half its bytes, then waits until the test lets
// it finish with the model's folder in place.
struct HeldDownload
{
    struct State
    {
        std::mutex mutex;
        std::condition_variable changed;
        bool released = false;
    };
    std::shared_ptr<State> state = std::make_shared<State>();

    fs::path operator()(const std::string &modelId, const fs::path &base, const std::string &,
                        const std::function<void(const Progress &)> &report, const StopSignal &) const
    {
        Progress progress(200);
        progress.setCompletedUnitCount(100);
        report(progress);
        std::unique_lock lock(state->mutex);
        state->changed.wait(lock, [this] { return state->released; });
        writeSpeechModelFiles(base / modelId);
        return base / modelId;
    }

    void release() const
    {
        std::lock_guard lock(state->mutex);
        state->released = true;
        state->changed.notify_all();
    }
};

// What a row shows at its end, and whether its selection mark is set.
std::string rowEnd(const AudioModelRow &row)
{
    std::string end = row.progressBar()->isVisibleTo(&row) ? "progress" : "";
    if (row.deleteButton()->isVisibleTo(&row))
        end += "trash";
    if (row.downloadButton()->isVisibleTo(&row))
        end += "download";
    return end + (row.selectionMark()->objectName() == "checkmark.circle.fill" ? "+selected" : "");
}

std::vector<std::string> rowEnds(const AudioSettingsView &page)
{
    std::vector<std::string> ends;
    for (const AudioModelRow *row : page.modelRows())
        ends.push_back(rowEnd(*row));
    return ends;
}

void clickRow(AudioModelRow *row)
{
    QTest::mouseClick(row, Qt::LeftButton, {}, row->sizeLabel()->geometry().center());
}

// A model hub on this machine whose speech-model repository holds every
// catalogue model as `write` makes it; the pages find it through REGISTRY_URL
// while the hub lasts.
struct SpeechModelHub
{
    FakeHub hub;
    TemporaryDirectory files;
    ScopedEnvironment environment;

    explicit SpeechModelHub(const std::function<void(const fs::path &)> &write)
    {
        for (const WhisperModel &model : WhisperModel::availableModels()) {
            const fs::path folder = files.path() / model.id;
            write(folder);
            serve(folder, model.id + "/");
        }
        environment.set("REGISTRY_URL", hub.baseURL());
    }

    void serve(const fs::path &folder, const std::string &prefix)
    {
        for (const auto &entry : fs::recursive_directory_iterator(folder)) {
            if (!entry.is_regular_file())
                continue;
            FakeHub::File file;
            file.content = stringOf(FileIO::readFile(entry.path(), UINT64_MAX));
            hub.addFile(ModelManager::modelRepo, prefix + fs::relative(entry.path(), folder).generic_string(), file);
        }
    }
};

// Services whose pages list the speech models at the hub REGISTRY_URL names.
SettingsServices listingHub(SettingsServices services, ModelManager &models)
{
    services.models = &models;
    services.listSpeechModelHub = ModelManager::hubListing;
    return services;
}

bool waitForHubForms(const AudioSettingsView &page, ModelManager::FolderState form)
{
    return waitUntil([&] {
        for (const WhisperModel &model : WhisperModel::availableModels())
            if (page.hubForm(model.id) != form)
                return false;
        return true;
    });
}

TEST_F(AudioSettings, TheModelRowsFollowTheCatalogueLive)
{
    const SpeechModelHub hub(writeSpeechModelFiles);
    HeldDownload download;
    ModelManager models(fixture.folder.path(), fixture.defaults, download);
    const SettingsServices services = listingHub(fixture.services(), models);
    AudioSettingsView page(services);
    page.resize(636, 900);
    page.show();
    ASSERT_TRUE(waitForHubForms(page, ModelManager::FolderState::installed));

    struct Row
    {
        std::string name, size;
        bool recommended, note;
    };
    const std::vector<Row> expected{{"Small (base.en)", "145 MB", true, false},
                                    {"Medium (small.en)", "488 MB", false, false},
                                    {"Large (medium.en)", "1.5 GB", false, false},
                                    {"Super (large-v3)", "3.1 GB", false, true}};
    ASSERT_EQ(page.modelRows().size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const AudioModelRow *row = page.modelRows()[i];
        EXPECT_EQ(row->nameLabel()->text().toStdString(), expected[i].name);
        EXPECT_EQ(row->sizeLabel()->text().toStdString(), expected[i].size);
        EXPECT_EQ(row->recommendedBadge() != nullptr, expected[i].recommended) << expected[i].name;
        EXPECT_EQ(row->noteLabel() != nullptr, expected[i].note) << expected[i].name;
    }
    EXPECT_EQ(page.modelRows()[0]->recommendedBadge()->text(), "Recommended");
    EXPECT_EQ(page.modelRows()[3]->noteLabel()->text(), "Slower but accurate");
    EXPECT_EQ(page.modelRows()[0]->downloadButton()->toolTip(), "Download model");
    // Fresh: the default model is the chosen one, but it is not installed and
    // does not look chosen.
    EXPECT_EQ(rowEnds(page), (std::vector<std::string>{"download", "download", "download", "download"}));

    // A model that is not downloaded cannot be chosen.
    clickRow(page.modelRows()[1]);
    EXPECT_EQ(models.selectedModelId(), "openai_whisper-base.en");

    ConsoleCapture console;
    page.modelRows()[1]->downloadButton()->click();
    EXPECT_TRUE(waitUntil([&] { return page.modelRows()[1]->progressBar()->value() == 500; }));
    EXPECT_EQ(rowEnds(page), (std::vector<std::string>{"download", "progress", "download", "download"}));
    // A second download while one runs: refused, one line, nothing changes.
    page.modelRows()[2]->downloadButton()->click();
    EXPECT_TRUE(waitUntil([&] { return !console.linesStartingWith("Failed to download model: ").empty(); }));
    const std::vector<std::string> refused = console.linesStartingWith("Failed to download model: ");
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_TRUE(refused[0].ends_with("A download is already in progress")) << refused[0];
    EXPECT_EQ(rowEnds(page), (std::vector<std::string>{"download", "progress", "download", "download"}));

    download.release();
    EXPECT_TRUE(waitUntil([&] { return !models.isDownloading(); }));
    EXPECT_EQ(rowEnds(page), (std::vector<std::string>{"download", "trash", "download", "download"}));
    EXPECT_EQ(page.modelRows()[1]->deleteButton()->toolTip(), "Delete model");
    clickRow(page.modelRows()[1]);
    EXPECT_EQ(fixture.defaults.string("selectedWhisperModel"), "openai_whisper-small.en");
    EXPECT_EQ(rowEnds(page), (std::vector<std::string>{"download", "trash+selected", "download", "download"}));

    // Deleting the selected model makes the default the selected one again.
    page.modelRows()[1]->deleteButton()->click();
    EXPECT_EQ(rowEnds(page), (std::vector<std::string>{"download", "download", "download", "download"}));
    EXPECT_EQ(fixture.defaults.string("selectedWhisperModel"), "openai_whisper-base.en");
    // A deletion that fails is one line; the row stays as it was.
    page.deleteModel(page.modelRows()[2]->model());
    EXPECT_EQ(console.linesStartingWith("Failed to delete model: ").size(), 1u);
    EXPECT_EQ(rowEnds(page), (std::vector<std::string>{"download", "download", "download", "download"}));
}

// A download that fails with the hub's reason, or brings a folder of the hub's
// own format (compiled models without weights of ours).
fs::path failingOrOtherFormatDownload(const std::string &modelId, const fs::path &base, const std::string &,
                                      const std::function<void(const Progress &)> &, const StopSignal &)
{
    if (modelId == "openai_whisper-small.en")
        throw std::runtime_error("Cannot list the repository: HTTP 503");
    writeOtherFormatSpeechModel(base / "models" / modelId);
    return base / "models" / modelId;
}

TEST_F(AudioSettings, RowsShowAFailedDownloadsReasonAndADownloadOfAnotherFormatRemoved)
{
    const fs::path modelsFolder = ModelManager::modelsDirectory(fixture.folder.path());
    const SpeechModelHub hub(writeSpeechModelFiles);
    ModelManager models(fixture.folder.path(), fixture.defaults, failingOrOtherFormatDownload);
    const SettingsServices services = listingHub(fixture.services(), models);
    AudioSettingsView page(services);
    page.resize(636, 900);
    page.show();
    ASSERT_TRUE(waitForHubForms(page, ModelManager::FolderState::installed));
    const auto problems = [&] {
        std::vector<std::string> shown;
        for (const AudioModelRow *row : page.modelRows())
            shown.push_back(row->problemLabel()->isVisibleTo(row) ? row->problemLabel()->text().toStdString() : "");
        return shown;
    };
    EXPECT_EQ(problems(), (std::vector<std::string>(4, "")));

    // The failure's reason, once, and the download offered again.
    page.modelRows()[1]->downloadButton()->click();
    ASSERT_TRUE(waitUntil([&] { return !problems()[1].empty(); }));
    EXPECT_EQ(problems()[1], "Cannot list the repository: HTTP 503");
    EXPECT_EQ(rowEnd(*page.modelRows()[1]), "download");
    EXPECT_EQ(page.modelRows()[1]->downloadButton()->toolTip(), "Try download again");

    // A download that arrives in another format: removed, the reason and the way out named.
    page.modelRows()[2]->downloadButton()->click();
    ASSERT_TRUE(waitUntil([&] { return !problems()[2].empty(); }));
    EXPECT_EQ(problems()[2], ModelManager::removedOtherFormatReason());
    EXPECT_NE(problems()[2].find("scripts/convert-speech-model"), std::string::npos);
    EXPECT_EQ(rowEnd(*page.modelRows()[2]), "download");
    EXPECT_FALSE(fs::exists(modelsFolder / "openai_whisper-base.en"));

    // A model copied in while the window is open turns its row to installed.
    writeSpeechModelFiles(modelsFolder / "openai_whisper-large-v3");
    EXPECT_TRUE(waitUntil([&] { return rowEnd(*page.modelRows()[3]) == "trash"; }));

    // One in the former form, whose archives carry code, is never taken: its row says why.
    const fs::path former = fixture.folder.path() / "former";
    writeSpeechModelFiles(former);
    fs::remove(former / "TextDecoder.mlmodelc" / "weights.safetensors");
    std::ofstream(former / "TextDecoder.mlmodelc" / "model.pt") << "an archive";
    fs::rename(former, modelsFolder / "openai_whisper-base.en");
    ASSERT_TRUE(waitUntil([&] { return problems()[0] == ModelManager::formerFormReason(); }));
    EXPECT_FALSE(models.isModelDownloaded("openai_whisper-base.en"));
}

// A model's folder that is there but does not load (here cut short) says why
// on its row, with the converter's command that writes over that folder: the
// models folder named, as it is not the default one here, and --replace. The
// former form's row gives the same working command.
TEST_F(AudioSettings, ARowWhoseFolderDoesNotLoadSaysWhyWithACommandThatReplacesIt)
{
    const fs::path modelsFolder = ModelManager::modelsDirectory(fixture.folder.path());
    writeSpeechModelFiles(modelsFolder / "openai_whisper-base.en");
    fs::resize_file(modelsFolder / "openai_whisper-base.en" / "TextDecoder.mlmodelc" / "weights.safetensors", 4);
    writeSpeechModelFiles(modelsFolder / "openai_whisper-small.en");
    fs::remove(modelsFolder / "openai_whisper-small.en" / "AudioEncoder.mlmodelc" / "weights.safetensors");
    std::ofstream(modelsFolder / "openai_whisper-small.en" / "AudioEncoder.mlmodelc" / "model.pt") << "an archive";
    ModelManager models(fixture.folder.path(), fixture.defaults);
    ASSERT_TRUE(waitForScan(models));
    SettingsServices services = fixture.services();
    services.models = &models;
    services.listSpeechModelHub = nullptr;
    AudioSettingsView page(services);
    page.resize(636, 1500);
    page.show();

    const QString script = AudioModelRow::converterScript();
    const QString modelsDir = " --models-dir " + QString::fromStdString(modelsFolder.string());
    AudioModelRow *damaged = page.modelRows()[0];
    ASSERT_TRUE(damaged->problemLabel()->isVisibleTo(damaged));
    const std::string problem = damaged->problemLabel()->text().toStdString();
    EXPECT_TRUE(problem.starts_with("This model's folder does not load: ")) << problem;
    EXPECT_NE(problem.find("TextDecoder.mlmodelc"), std::string::npos) << problem;
    EXPECT_TRUE(problem.ends_with("Convert its checkpoint again with " + script.toStdString() +
                                  " as shown; nothing in the folder was changed."))
        << problem;
    EXPECT_TRUE(damaged->converterLines()->isVisibleTo(damaged));
    EXPECT_EQ(damaged->commandLabel()->text(),
              script + " --setup\n" + script + " base.en.pt gpt2.tiktoken" + modelsDir + " --replace");
    EXPECT_EQ(rowEnd(*damaged), "trash");

    AudioModelRow *former = page.modelRows()[1];
    EXPECT_EQ(former->problemLabel()->text().toStdString(), ModelManager::formerFormReason());
    EXPECT_EQ(former->commandLabel()->text(),
              script + " --setup\n" + script + " small.en.pt gpt2.tiktoken" + modelsDir + " --replace");
    // As shown, the commands run from any folder of a shell without Lumora's environment.
    for (const AudioModelRow *row : {damaged, former})
        expectPastedCommandStarts(row->commandLabel()->text().section('\n', 1).toStdString(), "convert-speech-model");
    // A model without a folder: nothing to replace.
    EXPECT_EQ(page.modelRows()[2]->commandLabel()->text(),
              script + " --setup\n" + script + " medium.en.pt gpt2.tiktoken" + modelsDir);
    EXPECT_FALSE(page.modelRows()[2]->problemLabel()->isVisibleTo(page.modelRows()[2]));
    keepPicture(page.grab(), QStringLiteral("audio-damaged-folder-rows.png"));
    for (const std::string &layoutProblem :
         LayoutChecks::textProblemsAtSizes(&page, {QSize(700, 1400)}, QStringLiteral("audio-damaged-folder")))
        ADD_FAILURE() << layoutProblem;

    // Mended while the page is open: the reason goes with the folder's state.
    fs::remove_all(modelsFolder / "openai_whisper-base.en");
    writeSpeechModelFiles(modelsFolder / "openai_whisper-base.en");
    ASSERT_TRUE(waitUntil([&] { return rowEnd(*damaged) == "trash+selected"; }));
    EXPECT_FALSE(damaged->problemLabel()->isVisibleTo(damaged));
    EXPECT_FALSE(damaged->converterLines()->isVisibleTo(damaged));
}

// What cannot be used says why on its row: a configuration that is a FIFO,
// never opened on the main thread, and a models folder that is a loop of links.
TEST_F(AudioSettings, RowsSayWhyAModelCannotBeUsed)
{
    const fs::path modelsFolder = ModelManager::modelsDirectory(fixture.folder.path());
    writeSpeechModelFiles(modelsFolder / "openai_whisper-base.en");
    fs::remove(modelsFolder / "openai_whisper-base.en" / "config.json");
    ASSERT_EQ(::mkfifo((modelsFolder / "openai_whisper-base.en" / "config.json").c_str(), 0600), 0);
    ModelManager models(fixture.folder.path(), fixture.defaults);
    ASSERT_TRUE(waitForScan(models));
    SettingsServices services = fixture.services();
    services.models = &models;
    services.listSpeechModelHub = nullptr;
    AudioSettingsView page(services);
    page.resize(636, 1500);
    page.show();
    const auto problem = [&](std::size_t index) {
        const AudioModelRow *row = page.modelRows()[index];
        return row->problemLabel()->isVisibleTo(row) ? row->problemLabel()->text().toStdString() : std::string();
    };
    EXPECT_EQ(problem(0), ModelManager::incompleteFolderReason("config.json is a FIFO, not a plain file"));
    EXPECT_EQ(problem(1), "");

    // The models folder made a loop of links: every row says so.
    fs::remove_all(modelsFolder);
    fs::create_directory_symlink(modelsFolder.filename(), modelsFolder);
    ASSERT_TRUE(waitForScan(models));
    const std::string unusable =
        ModelManager::unusableModelsFolderReason("the models folder " + modelsFolder.string() + " lies in a loop of links");
    for (std::size_t i = 0; i < page.modelRows().size(); ++i)
        EXPECT_EQ(problem(i), unusable) << i;
}

// Where no download can bring a model that loads here (the hub's own format,
// a hub that cannot be reached, or none asked), each row shows the converter's
// set-up and command for its checkpoint with the script's full path, the
// published files it takes and the folder it writes into. The default model,
// chosen but not installed, does not look chosen.
TEST_F(AudioSettings, RowsOfferTheConverterWhereTheHubServesNoFormThatLoads)
{
    const QString script = AudioModelRow::converterScript();
    EXPECT_TRUE(QFileInfo(script).isAbsolute()) << script.toStdString();
    EXPECT_TRUE(QFileInfo(script).isExecutable()) << script.toStdString();
    const std::vector<std::pair<QString, QString>> files{{"base.en.pt", "gpt2.tiktoken"},
                                                         {"small.en.pt", "gpt2.tiktoken"},
                                                         {"medium.en.pt", "gpt2.tiktoken"},
                                                         {"large-v3.pt", "multilingual.tiktoken"}};
    const QString modelsFolder = QString::fromStdString(ModelManager::modelsDirectory(fixture.folder.path()).string());
    // The models folder is not the converter's default place here: the command names it.
    std::vector<QString> commands;
    for (const auto &[checkpoint, vocabulary] : files)
        commands.push_back(script + " --setup\n" + script + " " + checkpoint + " " + vocabulary + " --models-dir " + modelsFolder);
    ModelManager models(fixture.folder.path(), fixture.defaults);
    enum class Hub { otherFormat, failing, notAsked };
    for (const Hub kind : {Hub::otherFormat, Hub::failing, Hub::notAsked}) {
        SCOPED_TRACE(int(kind));
        SpeechModelHub hub(writeOtherFormatSpeechModel);
        if (kind == Hub::failing)
            hub.hub.script("/api/models/quillonhq/orvane-coreml/tree/main",
                           std::vector<FakeHub::Answer>(8, FakeHub::Answer{503, "{}"}));
        SettingsServices services = listingHub(fixture.services(), models);
        if (kind == Hub::notAsked)
            services.listSpeechModelHub = nullptr;
        ConsoleCapture console;
        AudioSettingsView page(services);
        page.resize(636, 900);
        page.show();
        if (kind == Hub::otherFormat) {
            ASSERT_TRUE(waitForHubForms(page, ModelManager::FolderState::otherFormat));
        }
        if (kind == Hub::failing) {
            ASSERT_TRUE(waitUntil([&] {
                return !console.linesStartingWith("AudioSettingsView: Cannot list the speech models at the hub: ").empty();
            }));
        }
        for (std::size_t i = 0; i < commands.size(); ++i) {
            AudioModelRow *row = page.modelRows()[i];
            EXPECT_EQ(rowEnd(*row), "");
            EXPECT_TRUE(row->converterLines()->isVisibleTo(row));
            EXPECT_EQ(row->commandLabel()->text(), commands[i]);
            EXPECT_TRUE(row->inputsLabel()->text().contains("the checkpoint " + files[i].first + " and the vocabulary file " +
                                                             files[i].second))
                << row->inputsLabel()->text().toStdString();
            EXPECT_TRUE(row->commandLabel()->textInteractionFlags() & Qt::TextSelectableByMouse);
            EXPECT_TRUE(row->folderLabel()->text().endsWith(modelsFolder)) << row->folderLabel()->text().toStdString();
        }
        QTest::mouseClick(page.modelRows()[3]->copyButton(), Qt::LeftButton);
        EXPECT_EQ(QGuiApplication::clipboard()->text(), commands[3]);
        if (kind == Hub::notAsked)
            keepPicture(page.grab(), QStringLiteral("audio-converter-rows.png"));
        // Whole at the settings window's page width, the page tall enough to hold every row.
        for (const std::string &problem : LayoutChecks::textProblemsAtSizes(&page, {QSize(700, 1400)},
                                                                            QStringLiteral("audio-converter")))
            ADD_FAILURE() << problem;
    }

    // A converted model turns its row to installed; the others keep the converter.
    const SettingsServices services = fixture.services();
    SettingsServices withModels = services;
    withModels.models = &models;
    AudioSettingsView page(withModels);
    writeSpeechModelFiles(ModelManager::modelsDirectory(fixture.folder.path()) / "openai_whisper-small.en");
    ASSERT_TRUE(waitUntil([&] { return rowEnd(*page.modelRows()[1]) == "trash"; }));
    EXPECT_FALSE(page.modelRows()[1]->converterLines()->isVisibleTo(page.modelRows()[1]));
    EXPECT_TRUE(page.modelRows()[2]->converterLines()->isVisibleTo(page.modelRows()[2]));
}

// A download from a hub that serves the form that loads here shows its bytes
// and can be cancelled; it then leaves no files and offers the download again.
TEST_F(AudioSettings, ARunningDownloadShowsItsBytesAndCancels)
{
    SpeechModelHub hub(writeSpeechModelFiles);
    // The small model comes with 4 MB of weights that the hub sends slowly.
    FakeHub::File weights;
    weights.content = std::string(4'000'000, 'w');
    weights.pace = std::chrono::milliseconds(20);
    hub.hub.addFile(ModelManager::modelRepo, "openai_whisper-small.en/AudioEncoder.mlmodelc/weights.bin", weights);
    ModelManager models(fixture.folder.path(), fixture.defaults);
    // The page keeps a reference to its services: they must outlive it.
    const SettingsServices services = listingHub(fixture.services(), models);
    AudioSettingsView page(services);
    page.resize(636, 900);
    page.show();
    ASSERT_TRUE(waitUntil([&] { return page.hubForm("openai_whisper-base.en") == ModelManager::FolderState::installed; }));
    AudioModelRow *row = page.modelRows()[1];
    EXPECT_EQ(rowEnd(*row), "download");
    EXPECT_FALSE(row->converterLines()->isVisibleTo(row));

    row->downloadButton()->click();
    EXPECT_EQ(rowEnd(*row), "progress");
    EXPECT_EQ(row->progressText()->text(), "Starting...");
    EXPECT_TRUE(row->cancelButton()->isVisibleTo(row));
    ASSERT_TRUE(waitUntil([&] { return row->progressText()->text().endsWith(" of 4 MB"); }))
        << row->progressText()->text().toStdString();
    EXPECT_TRUE(row->progressText()->text().contains(QRegularExpression("^[0-9.,]+ (KB|MB) of 4 MB$")))
        << row->progressText()->text().toStdString();
    EXPECT_GT(row->progressBar()->maximum(), 0) << "a bar of the known size";
    for (const std::string &problem :
         LayoutChecks::textProblemsAtSizes(&page, {QSize(700, 1400)}, QStringLiteral("audio-downloading")))
        ADD_FAILURE() << problem;

    ConsoleCapture console;
    QTest::mouseClick(row->cancelButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return !models.isDownloading(); }, std::chrono::seconds(5)));
    EXPECT_EQ(rowEnd(*row), "download");
    EXPECT_FALSE(row->problemLabel()->isVisibleTo(row)) << "cancelled as asked, not failed";
    EXPECT_EQ(console.lines(), std::vector<std::string>{"ModelManager: Download of openai_whisper-small.en cancelled"});
    EXPECT_EQ(models.downloadError("openai_whisper-small.en"), std::nullopt);
    EXPECT_FALSE(models.isModelDownloaded("openai_whisper-small.en"));
    EXPECT_FALSE(fs::exists(ModelManager::modelsDirectory(fixture.folder.path()) / "openai_whisper-small.en"));
}

TEST_F(AudioSettings, TheQueueLineSaysReadyOnlyWithTheSelectedModelInstalled)
{
    EncryptionKeyManager keys(fixture.folder.path());
    Database database(fixture.folder.path() / "db.sqlite", keys);
    TranscriptionQueue queue(database);
    ModelManager models(fixture.folder.path(), fixture.defaults);
    SettingsServices services = fixture.services();
    services.transcriptionQueue = &queue;
    services.models = &models;
    AudioSettingsView page(services);
    page.show();
    // A job is queued only for a recording that exists.
    ASSERT_TRUE(database.execute("INSERT INTO audioSegment (id, startTime, audioPath, source, status) "
                                 "VALUES (7, '2025-03-07T10:00:00Z', '/nowhere/a-mic.m4a', 'microphone', 'completed')"));
    EXPECT_EQ(page.queueText()->text(), "No speech model installed");
    EXPECT_EQ(page.queueSymbol()->objectName(), "clock");
    ASSERT_GT(queue.enqueueJob(7), 0);
    EXPECT_EQ(page.queueText()->text(), "1 pending - waiting for a speech model");

    writeSpeechModelFiles(ModelManager::modelsDirectory(fixture.folder.path()) / "openai_whisper-base.en");
    EXPECT_TRUE(waitUntil([&] { return page.queueText()->text() == "1 pending"; }));
}

TEST_F(AudioSettings, TheQueueLineCountsThePendingJobs)
{
    EncryptionKeyManager keys(fixture.folder.path());
    Database database(fixture.folder.path() / "db.sqlite", keys);
    TranscriptionQueue queue(database);
    SettingsServices services = fixture.services();
    services.transcriptionQueue = &queue;
    AudioSettingsView page(services);
    page.show();
    EXPECT_EQ(page.queueText()->text(), "Ready");
    EXPECT_EQ(page.queueSymbol()->objectName(), "checkmark.circle");
    EXPECT_FALSE(page.queueSpinner()->isVisible());
    ASSERT_TRUE(database.execute("INSERT INTO audioSegment (id, startTime, audioPath, source, status) VALUES "
                                 "(7, '2025-03-07T10:00:00Z', '/nowhere/a-mic.m4a', 'microphone', 'completed'), "
                                 "(8, '2025-03-07T11:00:00Z', '/nowhere/b-mic.m4a', 'microphone', 'completed')"));

    for (const auto &[recording, shown] : std::vector<std::pair<std::int64_t, QString>>{{7, "1 pending"}, {8, "2 pending"}}) {
        ASSERT_GT(queue.enqueueJob(recording), 0);
        EXPECT_EQ(page.queueText()->text(), shown);
        EXPECT_EQ(page.queueSymbol()->objectName(), "clock");
        EXPECT_TRUE(page.queueSymbol()->isVisible());
    }
}

} // namespace

namespace {

// The speaker models' line: hidden until a fetch fails, then why, until "Try
// Again" fetches them.
TEST_F(AudioSettings, TheSpeakerModelLineShowsAFailedFetchUntilARetryLoadsThem)
{
    TemporaryDirectory models;
    std::atomic<int> fetches{0};
    SpeakerDiarizer diarizer(
        [&]() -> DiarizerModels {
            if (fetches++ == 0)
                throw std::runtime_error("no model archive at the hub's folder");
            DiarizerTestModels::writeModels(models.path());
            return DiarizerModels::load(models.path() / "pyannote_segmentation.mlmodelc", models.path() / "wespeaker_v2.mlmodelc");
        },
        models.path());
    SettingsServices services = fixture.services();
    services.diarizer = &diarizer;
    AudioSettingsView page(services);
    page.show();
    EXPECT_FALSE(page.speakerModelLine()->isVisible());
    // Splitting speakers: the line says which model is missing from which
    // folder before anything tries the models.
    page.speakerSplittingButton(SmartSpeakerMode::both)->click();
    ASSERT_TRUE(waitUntil([&] { return diarizer.modelStatus().files() == SpeakerModelStatus::Files::refused; }));
    const QString missing = diarizer.modelStatus().filesRefusal();
    EXPECT_TRUE(missing.contains("is missing from " + QString::fromStdString(models.path().string()))) << missing.toStdString();
    EXPECT_EQ(page.speakerModelText()->toolTip(), missing);

    // The outcome reaches its callback in a later event than the status change
    // that shows the line: the test waits for both.
    enum Outcome { pending, failed, succeeded };
    Outcome outcome = pending;
    diarizer.diarize(std::vector<float>(16000, 0.0f), nullptr,
                     [&](SpeakerDiarization::Outcome result) { outcome = result.error ? failed : succeeded; });
    ASSERT_TRUE(waitUntil([&] { return page.speakerModelLine()->isVisible() && outcome != pending; }));
    EXPECT_EQ(outcome, failed);
    // The failed fetch's reason beside the one shown before it.
    EXPECT_EQ(page.speakerModelText()->toolTip(), "no model archive at the hub's folder\n" + missing);
    // The full commands, with the folder the diarizer reads, and a Copy that takes them.
    const QString command = page.speakerModelCommand()->text();
    EXPECT_EQ(command, AudioSettingsView::speakerConverterCommands(models.path(), DiarizerModels::Replacing::no));
    expectPastedCommandStarts(command.section('\n', 1).toStdString(), "convert-speaker-models");
    const QString script = command.section(QLatin1Char(' '), 0, 0);
    EXPECT_TRUE(script.startsWith('/') && script.endsWith("/scripts/convert-speaker-models")) << command.toStdString();
    EXPECT_TRUE(std::filesystem::is_regular_file(script.toStdString())) << command.toStdString();
    EXPECT_TRUE(command.startsWith(script + " --setup\n" + script + " SEGMENTATION")) << command.toStdString();
    EXPECT_TRUE(command.endsWith(" SEGMENTATION EMBEDDING --output " + QString::fromStdString(models.path().string()))) << command.toStdString();
    QGuiApplication::clipboard()->clear();
    QTest::mouseClick(page.speakerModelCopyButton(), Qt::LeftButton);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), command);
    EXPECT_TRUE(page.speakerModelRetryButton()->isVisible());

    QTest::mouseClick(page.speakerModelRetryButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return !page.speakerModelLine()->isVisible(); }, std::chrono::seconds(30)));
    EXPECT_EQ(fetches, 2);
    EXPECT_EQ(diarizer.modelStatus().state(), SpeakerModelStatus::State::loaded);
}

// Models put into the folder after a failed fetch, in the former form, and
// "Try Again": the tooltip says what the folder holds now, never that a model
// is missing, and the command replaces what is there; pasted, it starts.
TEST_F(AudioSettings, TryAgainShowsWhatTheSpeakerFolderHoldsNow)
{
    TemporaryDirectory models;
    SpeakerDiarizer diarizer(
        [&]() -> DiarizerModels {
            return DiarizerModels::load(models.path() / "pyannote_segmentation.mlmodelc", models.path() / "wespeaker_v2.mlmodelc");
        },
        models.path());
    SettingsServices services = fixture.services();
    services.diarizer = &diarizer;
    AudioSettingsView page(services);
    page.show();
    const auto limit = timeForLiveProgram(std::chrono::seconds(30));
    page.speakerSplittingButton(SmartSpeakerMode::both)->click();
    std::atomic<bool> failed{false};
    diarizer.diarize(std::vector<float>(16000, 0.0f), nullptr,
                     [&](SpeakerDiarization::Outcome result) { failed = bool(result.error); });
    ASSERT_TRUE(waitUntil([&] { return failed && page.speakerModelRetryButton()->isVisible(); }, limit));
    ASSERT_TRUE(waitUntil([&] { return page.speakerModelText()->toolTip().contains("is missing from"); }, limit))
        << page.speakerModelText()->toolTip().toStdString();
    EXPECT_FALSE(page.speakerModelCommand()->text().endsWith(" --replace")) << page.speakerModelCommand()->text().toStdString();

    for (const char *model : {"pyannote_segmentation.mlmodelc", "wespeaker_v2.mlmodelc"}) {
        fs::create_directories(models.path() / model);
        std::ofstream(models.path() / model / "model.pt") << "an archive";
    }
    QTest::mouseClick(page.speakerModelRetryButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return page.speakerModelCommand()->text().endsWith(" --replace"); }, limit))
        << page.speakerModelCommand()->text().toStdString();
    ASSERT_TRUE(waitUntil([&] { return page.speakerModelText()->toolTip().contains("former form"); }, limit))
        << page.speakerModelText()->toolTip().toStdString();
    EXPECT_FALSE(page.speakerModelText()->toolTip().contains("is missing")) << page.speakerModelText()->toolTip().toStdString();
    EXPECT_TRUE(page.speakerModelLine()->isVisible());
    expectPastedCommandStarts(page.speakerModelCommand()->text().section('\n', 1).toStdString(), "convert-speaker-models");
}

// Choosing to split speakers while the speaker models are not there says so at
// once, before any transcription has tried them; nothing is fetched for it.
TEST_F(AudioSettings, SplittingSpeakersWithoutSpeakerModelsSaysTheyNeedConverting)
{
    TemporaryDirectory models;
    std::atomic<int> fetches{0};
    SpeakerDiarizer diarizer(
        [&]() -> DiarizerModels {
            ++fetches;
            throw std::runtime_error("not asked for in this test");
        },
        models.path());
    SettingsServices services = fixture.services();
    services.diarizer = &diarizer;
    AudioSettingsView page(services);
    page.show();
    const struct
    {
        SmartSpeakerMode mode;
        bool withModels;
        bool said;
    } cases[] = {
        {SmartSpeakerMode::off, false, false},
        {SmartSpeakerMode::both, false, true},
        {SmartSpeakerMode::others, false, true},
        {SmartSpeakerMode::off, false, false},
        {SmartSpeakerMode::both, true, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(SmartSpeakerModes::rawValue(c.mode) + (c.withModels ? " with models" : ""));
        if (c.withModels)
            DiarizerTestModels::writeModels(models.path());
        page.speakerSplittingButton(c.mode)->click();
        // The diarizer looks at its folder on its worker; the line follows its answer.
        const auto answered = [&] {
            const SpeakerModelStatus::Files files = diarizer.modelStatus().files();
            return c.mode == SmartSpeakerMode::off ||
                   files == (c.withModels ? SpeakerModelStatus::Files::whole : SpeakerModelStatus::Files::refused);
        };
        ASSERT_TRUE(waitUntil(answered));
        EXPECT_EQ(page.speakerModelLine()->isVisible(), c.said);
        if (c.said) {
            EXPECT_TRUE(page.speakerModelText()->text().contains("speaker models"));
            EXPECT_TRUE(page.speakerModelCommand()->isVisible());
            EXPECT_EQ(page.speakerModelCommand()->text(),
                      AudioSettingsView::speakerConverterCommands(models.path(), DiarizerModels::Replacing::no));
            // Nothing has tried the models yet, so there is nothing to try again.
            EXPECT_FALSE(page.speakerModelRetryButton()->isVisible());
            // Which model is missing, and from where.
            EXPECT_TRUE(page.speakerModelText()->toolTip().contains("is missing from " + QString::fromStdString(models.path().string())))
                << page.speakerModelText()->toolTip().toStdString();
        }
    }
    EXPECT_EQ(fetches, 0);
}

// A models folder that cannot be looked at now (EACCES) is never said to lack
// models: the line says the look failed, advises no converting, and says the
// models are there once the folder can be read again.
TEST_F(AudioSettings, ASpeakerFolderThatCannotBeLookedAtIsNeverSaidToNeedConverting)
{
    TemporaryDirectory models;
    DiarizerTestModels::writeModels(models.path());
    SpeakerDiarizer diarizer([]() -> DiarizerModels { throw std::runtime_error("not asked for in this test"); },
                             models.path());
    SettingsServices services = fixture.services();
    services.diarizer = &diarizer;
    AudioSettingsView page(services);
    page.show();
    using Files = SpeakerModelStatus::Files;
    {
        // The fault holds for this thread alone (root's override is dropped
        // per thread), so the look the worker makes is made here; its answer
        // is then handed to the status as the worker hands it.
        UnreadableFolder unreadable(models.path());
        if (!unreadable.isHeld())
            GTEST_SKIP() << unreadable.why();
        const SpeakerDiarizer::ModelFilesLook look = diarizer.lookAtModelFiles();
        EXPECT_EQ(look.files, Files::unreadable) << look.reason;
        EXPECT_NE(look.reason.find("could not be looked at"), std::string::npos) << look.reason;
    }
    page.speakerSplittingButton(SmartSpeakerMode::both)->click();
    ASSERT_TRUE(waitUntil([&] { return diarizer.modelStatus().files() == Files::whole; }));
    diarizer.modelStatus().setFiles(Files::unreadable, QStringLiteral("pyannote_segmentation.mlmodelc could not be looked at"));
    EXPECT_TRUE(page.speakerModelLine()->isVisible());
    EXPECT_TRUE(page.speakerModelText()->text().contains("could not be looked at now"))
        << page.speakerModelText()->text().toStdString();
    EXPECT_FALSE(page.speakerModelText()->text().contains("convert"));
    EXPECT_FALSE(page.speakerModelCommand()->isVisible());
    EXPECT_FALSE(page.speakerModelCopyButton()->isVisible());

    // Readable again: the next look finds the models whole.
    ASSERT_TRUE(waitUntil([&] {
        diarizer.checkModelFiles();
        return diarizer.modelStatus().files() == Files::whole;
    }));
    EXPECT_FALSE(page.speakerModelLine()->isVisible());
}

} // namespace

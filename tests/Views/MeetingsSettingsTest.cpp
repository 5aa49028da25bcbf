#include "SettingsFixture.h"

#include "Platform/Core/Crypto.h"
#include "Platform/Core/FileIO.h"
#include "Security/KeychainStore.h"
#include "Views/MeetingsSettingsView.h"
#include "Views/PopoverStyle.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

namespace fs = std::filesystem;

// The Meetings page over settings of its own and a keyring account of its own
// in the session's real keyring.
class MeetingsSettings : public ::testing::Test
{
protected:
    MeetingsSettings() { services.apiKeyAccount = account; }

    void TearDown() override { KeychainStore::remove(account); }

    static bool hasKeyring()
    {
        const char *bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        return bus && *bus;
    }

    std::string settingsFile()
    {
        const fs::path file = fixture.folder.path() / "Lumora.conf";
        return fs::exists(file) ? stringOf(FileIO::readFile(file, UINT64_MAX)) : std::string();
    }

    SettingsFixture fixture;
    std::string account = "lumora_test_" + Crypto::toHex(Crypto::randomBytes(6));
    SettingsServices services = fixture.services();
};

TEST_F(MeetingsSettings, PickersShowTheStoredChoicesAndStoreTheUsersChoice)
{
    struct Case
    {
        std::optional<bool> record, end;
        QString recordShown, endShown;
    };
    for (const Case &c : {Case{std::nullopt, std::nullopt, "Record Automatically", "When the End is Detected"},
                          Case{false, false, "Ask Me", "Never (Manual Only)"},
                          Case{true, false, "Record Automatically", "Never (Manual Only)"}}) {
        SettingsFixture each;
        if (c.record)
            each.defaults.set("autoRecordMeetings", *c.record);
        if (c.end)
            each.defaults.set("autoEndMeetings", *c.end);
        SettingsServices eachServices = each.services();
        eachServices.apiKeyAccount = account;
        MeetingsSettingsView page(eachServices);
        page.show();
        EXPECT_EQ(page.recordPicker()->currentText(), c.recordShown);
        EXPECT_EQ(page.endPicker()->currentText(), c.endShown);
        EXPECT_EQ(page.recordPicker()->width(), 250);
        EXPECT_EQ(page.apiKeyField()->text(), "");
        EXPECT_EQ(page.apiKeyField()->echoMode(), QLineEdit::Password);
        EXPECT_EQ(page.apiKeyField()->placeholderText(), "Enter API key");
        EXPECT_EQ(page.exportFolderLabel()->text(), "Not selected");
        EXPECT_EQ(page.exportFolderLabel()->palette().color(QPalette::WindowText), PopoverStyle::secondary());
        // Showing the page stores nothing.
        EXPECT_FALSE(each.defaults.contains("autoRecordMeetings") && !c.record);
        EXPECT_FALSE(each.defaults.contains("autoEndMeetings") && !c.end);
    }

    MeetingsSettingsView page(services);
    page.show();
    const std::tuple<QComboBox *, const char *, int, bool> choices[] = {
        {page.recordPicker(), "autoRecordMeetings", 1, false},
        {page.recordPicker(), "autoRecordMeetings", 0, true},
        {page.endPicker(), "autoEndMeetings", 1, false},
    };
    for (const auto &[picker, key, index, stored] : choices) {
        // The way a user's choice arrives from the pop-up list.
        picker->setCurrentIndex(index);
        emit picker->activated(index);
        EXPECT_TRUE(fixture.defaults.contains(key));
        EXPECT_EQ(fixture.defaults.boolValue(key, !stored), stored) << key;
    }
}

TEST_F(MeetingsSettings, EveryEditRewritesTheKeyringItemAndTheKeyGoesNowhereElse)
{
    if (!hasKeyring())
        GTEST_SKIP() << "no D-Bus session bus (run under scripts/with-desktop)";
    MeetingsSettingsView page(services);
    page.show();
    QLineEdit *field = page.apiKeyField();
    field->setFocus();
    ConsoleCapture console;

    const QString key = QStringLiteral("sk-Zq8");
    for (int i = 0; i < key.size(); ++i) {
        QTest::keyClick(field, key[i].toLatin1());
        EXPECT_EQ(KeychainStore::get(account), key.left(i + 1).toStdString());
    }
    for (int i = key.size() - 1; i >= 0; --i) {
        QTest::keyClick(field, Qt::Key_Backspace);
        const std::optional<std::string> left = i > 0 ? std::optional(key.left(i).toStdString()) : std::nullopt;
        EXPECT_EQ(KeychainStore::get(account), left) << "an empty field removes the item";
    }

    // White space is part of the key, kept as typed.
    QTest::keyClicks(field, "   ");
    EXPECT_EQ(KeychainStore::get(account), "   ");
    // A write the keyring refuses keeps the former key.
    field->insert(QString(QChar(0)));
    EXPECT_EQ(field->text().size(), 4);
    EXPECT_EQ(KeychainStore::get(account), "   ");

    field->selectAll();
    QTest::keyClicks(field, "sk-live-7731");
    EXPECT_EQ(KeychainStore::get(account), "sk-live-7731");
    fixture.defaults.sync();
    EXPECT_EQ(settingsFile().find("sk-live"), std::string::npos);
    for (const std::string &line : console.lines())
        EXPECT_EQ(line.find("sk-live"), std::string::npos) << line;

    // A new page shows the stored key; leaving the page keeps it.
    MeetingsSettingsView again(services);
    again.show();
    EXPECT_EQ(again.apiKeyField()->text(), "sk-live-7731");
}

TEST_F(MeetingsSettings, AKeyLeftInTheSettingsMovesIntoTheKeyringOnlyOnceItIsStored)
{
    if (!hasKeyring())
        GTEST_SKIP() << "no D-Bus session bus (run under scripts/with-desktop)";
    struct Case
    {
        const char *name;
        std::optional<std::string> inKeyring;
        std::string inSettings;
        QString shown;
        std::optional<std::string> keyringAfter;
        bool settingsKept;
    };
    for (const Case &c : std::vector<Case>{
             {"settings only", std::nullopt, "sk-legacy", "sk-legacy", "sk-legacy", false},
             {"both", "sk-ring", "sk-legacy", "sk-ring", "sk-ring", false},
             {"empty", std::nullopt, "", "", std::nullopt, true},
             // A text the keyring cannot hold: the only copy stays where it is.
             {"unstorable", std::nullopt, std::string("sk-\0z", 5), "", std::nullopt, true},
         }) {
        SCOPED_TRACE(c.name);
        KeychainStore::remove(account);
        if (c.inKeyring) {
            ASSERT_TRUE(KeychainStore::set(*c.inKeyring, account));
        }
        fixture.defaults.set(account, c.inSettings);

        MeetingsSettingsView page(services);
        EXPECT_EQ(fixture.defaults.string(account), c.inSettings) << "moved before the page is shown";
        page.show();
        EXPECT_EQ(page.apiKeyField()->text(), c.shown);
        EXPECT_EQ(KeychainStore::get(account), c.keyringAfter);
        EXPECT_EQ(fixture.defaults.contains(account), c.settingsKept);
        fixture.defaults.remove(account);
    }
}

TEST_F(MeetingsSettings, ChoosingAFolderStoresItsPathAndShowsItsName)
{
    std::optional<fs::path> answer;
    int asked = 0;
    services.chooseExportFolder = [&](QWidget *) {
        ++asked;
        return answer;
    };
    const fs::path exports = fixture.folder.path() / "Meeting Exports";
    const std::string longName(120, 'x');
    const fs::path longFolder = fixture.folder.path() / ("Begin" + longName + "Finish");

    MeetingsSettingsView page(services);
    page.show();
    EXPECT_EQ(page.chooseFolderButton()->text(), "Choose...");
    struct Step
    {
        std::optional<fs::path> answer;
        std::optional<std::string> stored;
    };
    for (const Step &step : std::vector<Step>{
             {std::nullopt, std::nullopt}, // cancelled: nothing changes
             {exports, exports.string()},
             {std::nullopt, exports.string()},
             {longFolder, longFolder.string()},
         }) {
        answer = step.answer;
        page.chooseFolderButton()->click();
        EXPECT_EQ(fixture.defaults.string("super_export_folder"), step.stored);
        EXPECT_FALSE(fixture.defaults.contains("super_export_folder_bookmark"));
    }
    EXPECT_EQ(asked, 4);

    // A long name is shortened in the middle, within its 200 points.
    const QString shown = page.exportFolderLabel()->text();
    EXPECT_TRUE(shown.startsWith("Begin")) << shown.toStdString();
    EXPECT_TRUE(shown.endsWith("Finish")) << shown.toStdString();
    EXPECT_TRUE(shown.contains(QChar(0x2026))) << shown.toStdString();
    EXPECT_LE(page.exportFolderLabel()->fontMetrics().horizontalAdvance(shown), MeetingsSettingsView::exportFolderWidth);
    EXPECT_NE(page.exportFolderLabel()->palette().color(QPalette::WindowText), PopoverStyle::secondary());

    // A new page reads the stored path: only the folder's own name shows.
    fixture.defaults.set("super_export_folder", exports.string() + "/");
    MeetingsSettingsView again(services);
    EXPECT_EQ(again.exportFolderLabel()->text(), "Meeting Exports");
}

} // namespace

#include "SuperUserFixture.h"

#include "Platform/Core/FileIO.h"
#include "Support/TestSupport.h"
#include "Views/MarkdownText.h"
#include "Views/MeetingMarkdown.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

TranscriptRecord row(std::int64_t id, double start, std::string text, std::string speaker)
{
    TranscriptRecord record;
    record.id = id;
    record.startOffset = start;
    record.endOffset = start + 1;
    record.text = std::move(text);
    record.speaker = std::move(speaker);
    return record;
}

AudioSegmentRecord segment(std::string startTime, std::optional<std::string> app, std::optional<double> duration)
{
    AudioSegmentRecord record;
    record.id = 1;
    record.startTime = std::move(startTime);
    record.meetingApp = std::move(app);
    record.duration = duration;
    return record;
}

TEST(WorkspaceMarkdown, TheExampleByteForByte)
{
    const std::string markdown = SuperUserViewModel::formatTranscriptAsMarkdown(
        segment("2025-03-03T13:05:00Z", "Zoom", 95),
        {row(1, 0.0, "Hello", "You"), row(2, 3.2, "  all\t", "You"), row(3, 12.9, "Hi", "Others 2")}, {},
        std::string("Dana"));
    EXPECT_EQ(markdown, "# Meeting Transcript\n"
                        "\n"
                        "**App:** Zoom\n"
                        "**Date:** March 3, 2025 at 2:05 PM\n"
                        "**Duration:** 1m 35s\n"
                        "\n"
                        "---\n"
                        "\n"
                        "**Dana** _(0:00)_\n"
                        "\n"
                        "Hello\n"
                        "all\n"
                        "\n"
                        "**Others 2** _(0:12)_\n"
                        "\n"
                        "Hi\n");
}

TEST(WorkspaceMarkdown, EdgeCases)
{
    const std::string header = "# Meeting Transcript\n\n**Date:** March 3, 2025 at 2:05 PM\n\n---\n";
    const struct
    {
        const char *name;
        AudioSegmentRecord segment;
        std::vector<TranscriptRecord> rows;
        std::map<std::int64_t, std::string> attributions;
        std::optional<std::string> owner;
        std::string markdown;
    } cases[] = {
        {"no rows: the header alone", segment("2025-03-03T13:05:00Z", {}, {}), {}, {}, {}, header},
        {"no rows and no date: nothing", segment("yesterday", "Zoom", 60), {}, {}, {}, ""},
        {"no date: no header",
         segment("2025-03-03 13:05:00", "Zoom", 60),
         {row(1, 0, "Hi", "You")},
         {},
         {},
         "**You** _(0:00)_\n\nHi\n"},
        {"an empty application and a long duration",
         segment("2025-03-03T13:05:00Z", "", 5712.9),
         {},
         {},
         {},
         "# Meeting Transcript\n\n**App:** \n**Date:** March 3, 2025 at 2:05 PM\n**Duration:** 95m 12s\n\n---\n"},
        {"times from an hour on",
         segment("x", {}, {}),
         {row(1, 65, "a", "A"), row(2, 3725.4, "b", "B"), row(3, 3599.9, "c", "C")},
         {},
         {},
         "**A** _(1:05)_\n\na\n\n**B** _(1:02:05)_\n\nb\n\n**C** _(59:59)_\n\nc\n"},
        {"an attribution wins over the label, the owner only replaces You",
         segment("x", {}, {}),
         {row(1, 0, "one", "Others"), row(2, 1, "two", "You"), row(3, 2, "three", "Others")},
         {{1, "Kim"}, {3, "You"}},
         std::string("Dana"),
         "**Kim** _(0:00)_\n\none\n\n**Dana** _(0:01)_\n\ntwo\nthree\n"},
        {"runs with empty text are dropped and take the first text's time",
         segment("x", {}, {}),
         {row(1, 0, "  ", "You"), row(2, 4, "hi", "You"), row(3, 5, "", "Others"), row(4, 9, "again", "You"),
          row(5, 10, "\t", "You")},
         {},
         {},
         "**You** _(0:04)_\n\nhi\n\n**You** _(0:09)_\n\nagain\n\n"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(SuperUserViewModel::formatTranscriptAsMarkdown(c.segment, c.rows, c.attributions, c.owner),
                  c.markdown)
            << c.name;
}

TEST(WorkspaceMarkdown, NamesAndTextStayPlainText)
{
    const struct
    {
        const char *text;
        const char *asName;
        const char *asLines;
    } cases[] = {
        {"Dana", "Dana", "Dana"},
        {"# Boss", "# Boss", "\\# Boss"},
        {"Kim\n# Heading", "Kim # Heading", "Kim\n\\# Heading"},
        {"*bold* _it_ [link](x) <b> `c` ~s~ a|b \\", "\\*bold\\* \\_it\\_ \\[link\\](x) \\<b\\> \\`c\\` \\~s\\~ a\\|b \\\\",
         "\\*bold* _it_ [link](x) <b> `c` ~s~ a|b \\"},
        {"- item\n  + item\n> quote\n---\n===\n```", "- item   + item \\> quote --- === \\`\\`\\`",
         "\\- item\n  \\+ item\n\\> quote\n\\---\n\\===\n\\```"},
        {"1. first\n12) second\n3 items. Dr. Who", "1. first 12) second 3 items. Dr. Who", "1\\. first\n12\\) second\n3 items. Dr. Who"},
        {"<div>\n| a | b |", "\\<div\\> \\| a \\| b \\|", "\\<div>\n\\| a | b |"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(MarkdownText::inlineText(c.text), c.asName) << c.text;
        EXPECT_EQ(MarkdownText::blockText(c.text), c.asLines) << c.text;
    }

    // Both Markdown writers: a name cannot open a heading; the export's text
    // cannot either, while the review window's copy keeps the words as spoken.
    const std::vector<TranscriptRecord> rows{row(1, 0.0, "# Agenda\n- one", "**Boss**\n# Evil")};
    const std::string workspace = SuperUserViewModel::formatTranscriptAsMarkdown(segment("x", "# App", {}), rows, {}, {});
    EXPECT_EQ(workspace, "**\\*\\*Boss\\*\\* # Evil** _(0:00)_\n\n\\# Agenda\n\\- one\n");
    const std::string review = MeetingMarkdown::format(segment("x", {}, {}), rows);
    EXPECT_EQ(review, "**\\*\\*Boss\\*\\* # Evil** _(0:00)_\n\n# Agenda\n- one\n");
    const std::string header = SuperUserViewModel::formatTranscriptAsMarkdown(segment("2025-03-03T13:05:00Z", "<b>Zoom</b>", {}), {}, {}, {});
    EXPECT_NE(header.find("**App:** \\<b\\>Zoom\\</b\\>\n"), std::string::npos) << header;
}

TEST(WorkspaceMarkdown, FileNames)
{
    const struct
    {
        AudioSegmentRecord segment;
        const char *name;
    } cases[] = {
        {segment("2025-03-03T13:05:59Z", "Google Meet", {}), "2025-03-03_1405_Google-Meet.md"},
        {segment("2025-03-03T13:05:00Z", "Imported Audio", {}), "2025-03-03_1405_Imported-Audio.md"},
        {segment("2025-03-03T13:05:00Z", {}, {}), "2025-03-03_1405_Meeting.md"},
        {segment("2025-03-03T13:05:00Z", "a/b  c", {}), "2025-03-03_1405_a/b--c.md"},
        {segment("not a date", {}, {}), "unknown_Meeting.md"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(SuperUserViewModel::generateFileName(c.segment), c.name);
}

class WorkspaceExport : public SuperUserFixture
{
protected:
    // A meeting with one row per speaker label given.
    std::int64_t transcribed(const std::string &startTime, const std::vector<std::string> &speakers)
    {
        const std::int64_t id = meeting(startTime);
        for (std::size_t i = 0; i < speakers.size(); ++i)
            insertTranscript(id, double(i), "line " + std::to_string(i), speakers[i]);
        return id;
    }

    std::vector<std::string> progressWhileExporting()
    {
        std::vector<std::string> progress;
        QObject::connect(model.get(), &SuperUserViewModel::exportProgressChanged, model.get(),
                         [&] { progress.push_back(model->exportProgress()); });
        model->exportAllMeetings();
        EXPECT_TRUE(waitUntil([&] { return !model->isExporting(); }));
        return progress;
    }

    std::vector<std::string> exportedFiles() const
    {
        std::vector<std::string> names;
        for (const auto &entry : fs::directory_iterator(folder.path()))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    TemporaryDirectory folder;
};

TEST_F(WorkspaceExport, WithoutAFolderNothingStarts)
{
    model->exportAllMeetings();
    EXPECT_EQ(model->exportProgress(), "No export folder selected. Set it in Settings > Meetings.");
    EXPECT_FALSE(model->isExporting());
    defaults.set("super_export_folder", "");
    model->exportAllMeetings();
    EXPECT_FALSE(model->isExporting());
}

TEST_F(WorkspaceExport, MeetingsWithoutRowsAreSkipped)
{
    defaults.set("super_export_folder", folder.path().string());
    const auto id = transcribed("2025-03-03T13:05:00Z", {"You", "Others"});
    transcribed("2025-03-04T09:00:00Z", {"Others"});
    meeting("2025-03-05T09:00:00Z");
    const auto owner = contact("Dana", std::nullopt, std::nullopt, true);
    db.attributeTranscript(scalar("SELECT id FROM transcript WHERE audioSegmentId = " + std::to_string(id) +
                                  " AND speaker = 'Others'"),
                           owner);

    const std::vector<std::string> progress = progressWhileExporting();
    EXPECT_EQ(progress, (std::vector<std::string>{"Starting export...", "Exported 2 meetings (1 skipped)"}));
    EXPECT_EQ(exportedFiles(), (std::vector<std::string>{"2025-03-03_1405_Zoom.md", "2025-03-04_1000_Zoom.md"}));
    const Bytes file = FileIO::readFile(folder.path() / "2025-03-03_1405_Zoom.md", UINT64_MAX);
    const std::string text(file.begin(), file.end());
    // The microphone side stays "You" in an export, even with an owner.
    EXPECT_NE(text.find("**You** _(0:00)_\n\nline 0\n"), std::string::npos) << text;
    EXPECT_NE(text.find("**Dana** _(0:01)_\n\nline 1\n"), std::string::npos) << text;
}

TEST_F(WorkspaceExport, ProgressEveryTenFiles)
{
    defaults.set("super_export_folder", folder.path().string());
    for (int i = 0; i < 25; ++i)
        transcribed("2025-03-03T" + std::to_string(10 + i / 10) + ":0" + std::to_string(i % 10) + ":00Z", {"You"});
    EXPECT_EQ(progressWhileExporting(),
              (std::vector<std::string>{"Starting export...", "Exported 10/25...", "Exported 20/25...",
                                        "Exported 25 meetings (0 skipped)"}));
    EXPECT_EQ(exportedFiles().size(), 25u);
}

TEST_F(WorkspaceExport, MeetingsOfOneMinuteKeepTheirOwnFiles)
{
    defaults.set("super_export_folder", folder.path().string());
    transcribed("2025-03-03T13:05:10Z", {"You"});
    transcribed("2025-03-03T13:05:40Z", {"Others"});
    FileIO::writeFile(folder.path() / "2025-03-03_1405_Zoom.md", Bytes{'o', 'l', 'd'});
    EXPECT_EQ(progressWhileExporting().back(), "Exported 2 meetings (0 skipped)");
    EXPECT_EQ(exportedFiles(), (std::vector<std::string>{"2025-03-03_1405_Zoom-2.md", "2025-03-03_1405_Zoom.md"}));
    const Bytes newer = FileIO::readFile(folder.path() / "2025-03-03_1405_Zoom.md", UINT64_MAX);
    EXPECT_NE(std::string(newer.begin(), newer.end()).find("**Others**"), std::string::npos);
}

TEST_F(WorkspaceExport, ALinkInTheFolderIsReplacedNeverWrittenThrough)
{
    defaults.set("super_export_folder", folder.path().string());
    transcribed("2025-03-03T13:05:00Z", {"You"});
    TemporaryDirectory outside;
    const fs::path victim = outside.path() / "victim.txt";
    FileIO::writeFile(victim, bytesOf("keep me"));
    fs::create_symlink(victim, folder.path() / "2025-03-03_1405_Zoom.md");
    fs::create_symlink(outside.path() / "missing.txt", folder.path() / "2025-03-03_1405_Zoom-2.md");

    EXPECT_EQ(progressWhileExporting().back(), "Exported 1 meetings (0 skipped)");
    EXPECT_EQ(FileIO::readFile(victim, UINT64_MAX), bytesOf("keep me"));
    EXPECT_FALSE(fs::exists(outside.path() / "missing.txt"));
    const fs::path exported = folder.path() / "2025-03-03_1405_Zoom.md";
    EXPECT_FALSE(fs::is_symlink(exported));
    const Bytes text = FileIO::readFile(exported, UINT64_MAX);
    EXPECT_NE(std::string(text.begin(), text.end()).find("**You** _(0:00)_"), std::string::npos);
}

TEST_F(WorkspaceExport, AnApplicationNameWithASlashStaysInTheFolder)
{
    defaults.set("super_export_folder", folder.path().string());
    const std::int64_t id = transcribed("2025-03-03T13:05:00Z", {"You"});
    EXPECT_TRUE(db.execute("UPDATE audioSegment SET meetingApp = '../../escape' WHERE id = " + std::to_string(id)));
    EXPECT_EQ(progressWhileExporting().back(), "Exported 1 meetings (0 skipped)");
    EXPECT_EQ(exportedFiles(), std::vector<std::string>{"2025-03-03_1405_..-..-escape.md"});
}

TEST_F(WorkspaceExport, AnUnwritableFolderWritesNothingAndSaysSoPerFile)
{
    // A file where the folder should be: no user, not even root, can write into it.
    const fs::path locked = folder.path() / "not-a-folder";
    FileIO::writeFile(locked, Bytes{'x'});
    defaults.set("super_export_folder", locked.string());
    transcribed("2025-03-03T13:05:00Z", {"You"});
    transcribed("2025-03-04T13:05:00Z", {"You"});
    ConsoleCapture console;
    EXPECT_EQ(progressWhileExporting(),
              (std::vector<std::string>{"Starting export...", "Exported 0/2...", "Exported 0/2...",
                                        "Exported 0 meetings (0 skipped)"}));
    EXPECT_EQ(console.linesStartingWith("SuperUserViewModel: Failed to write ").size(), 2u);
}

TEST_F(WorkspaceExport, TheAnalysisTextNamesTheOwner)
{
    const auto id = transcribed("2025-03-03T13:05:00Z", {"You"});
    contact("Dana", std::nullopt, std::nullopt, true);
    EXPECT_EQ(model->formattedTranscript(), "");
    model->loadData();
    model->selectMeeting(recording(id));
    EXPECT_NE(model->formattedTranscript().find("**Dana** _(0:00)_"), std::string::npos);
}

} // namespace

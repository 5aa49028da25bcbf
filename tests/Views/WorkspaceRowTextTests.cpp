#include "Views/WorkspaceRowText.h"

#include <gtest/gtest.h>

namespace {

using WorkspaceRowText::SpeakerColor;

TEST(WorkspaceRowText, SpeakerNames)
{
    const std::optional<std::string> owner = "Dana";
    const struct
    {
        const char *speaker;
        std::optional<std::string> attributed;
        std::optional<std::string> owner;
        const char *shown;
    } cases[] = {
        {"You", {}, owner, "Dana"},
        {"You 3", {}, owner, "Dana 3"},
        {"You 02", {}, owner, "Dana 2"},
        {"You 0", {}, owner, "You 0"},
        {"You two", {}, owner, "You two"},
        {"You2", {}, owner, "You2"},
        {"You", {}, {}, "You"},
        {"You 2", {}, {}, "You 2"},
        {"Others 2", "Tova", owner, "Tova"},
        {"You", "Tova", owner, "Tova"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(WorkspaceRowText::displaySpeaker(c.speaker, c.attributed, c.owner), c.shown) << c.speaker;
}

TEST(WorkspaceRowText, SpeakerColours)
{
    const struct
    {
        const char *speaker;
        bool attributed;
        SpeakerColor color;
    } cases[] = {
        {"You", false, SpeakerColor::blue},       {"You 2", false, SpeakerColor::blue},
        {"You0", false, SpeakerColor::blue},      {"Others 5", true, SpeakerColor::blue},
        {"Others", false, SpeakerColor::orange},  {"Speaker", false, SpeakerColor::orange},
        {"Others 2", false, SpeakerColor::purple}, {"Speaker 3", false, SpeakerColor::green},
        {"Speaker 4", false, SpeakerColor::pink}, {"Speaker 5", false, SpeakerColor::teal},
        {"Speaker 6", false, SpeakerColor::indigo}, {"Speaker  7", false, SpeakerColor::brown},
        {"Speaker 8", false, SpeakerColor::orange}, {"Speaker 0", false, SpeakerColor::orange},
        {"Guest 2", false, SpeakerColor::secondary}, {"", false, SpeakerColor::secondary},
    };
    for (const auto &c : cases)
        EXPECT_EQ(WorkspaceRowText::speakerColor(c.speaker, c.attributed), c.color) << c.speaker;
}

TEST(WorkspaceRowText, TimesAndDurations)
{
    const struct
    {
        double seconds;
        const char *timestamp;
        const char *row;
        const char *badge;
    } cases[] = {
        {59, "0:59", "0m", "0 min"},
        {59.9, "0:59", "0m", "0 min"},
        {600, "10:00", "10m", "10 min"},
        {3599, "59:59", "59m", "59 min"},
        {3600, "1:00:00", "1h 0m", "1h 0m"},
        {3661, "1:01:01", "1h 1m", "1h 1m"},
        {4335, "1:12:15", "1h 12m", "1h 12m"},
        {7325.9, "2:02:05", "2h 2m", "2h 2m"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.seconds);
        EXPECT_EQ(WorkspaceRowText::timestamp(c.seconds), c.timestamp);
        EXPECT_EQ(WorkspaceRowText::rowDuration(c.seconds), c.row);
        EXPECT_EQ(WorkspaceRowText::badgeDuration(c.seconds), c.badge);
    }
}

TEST(WorkspaceRowText, MeetingTitlesAndSymbols)
{
    EXPECT_EQ(WorkspaceRowText::meetingTitle("Budget", "Zoom"), "Budget");
    EXPECT_EQ(WorkspaceRowText::meetingTitle(std::nullopt, "Zoom"), "Zoom");
    EXPECT_EQ(WorkspaceRowText::meetingTitle(std::nullopt, std::nullopt), "Meeting");
    EXPECT_STREQ(WorkspaceRowText::meetingSymbol("Budget"), "doc.text");
    EXPECT_STREQ(WorkspaceRowText::meetingSymbol(std::nullopt), "waveform");
}

} // namespace

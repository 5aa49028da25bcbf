#include "SuperUserFixture.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

namespace {

using Names = std::vector<std::string>;
using ContentMode = SuperUserViewModel::ContentMode;
using AnalysisState = SuperUserViewModel::AnalysisState;

class WorkspaceModel : public SuperUserFixture
{
};

TEST_F(WorkspaceModel, ANewModelShowsNothingUntilItLoads)
{
    meeting("2025-03-07T10:00:00Z");
    contact("Alice");
    EXPECT_EQ(model->sidebarTab(), SuperUserViewModel::SidebarTab::transcripts);
    EXPECT_EQ(model->contentMode(), ContentMode::empty());
    EXPECT_FALSE(model->selectedMeetingId() || model->selectedMeeting() || model->selectedAttendee());
    EXPECT_TRUE(model->meetings().empty() && model->attendees().empty() && model->meetingNames().empty());
    EXPECT_EQ(model->analysisState(), AnalysisState::idle());
    EXPECT_EQ(model->displayMeetingName(), "Meeting");

    model->loadData();
    EXPECT_EQ(model->meetings().size(), 1u);
    EXPECT_EQ(names(model->attendees()), Names{"Alice"});
}

TEST_F(WorkspaceModel, LoadDataListsEveryMeetingWhateverItsStateNewestFirst)
{
    const auto failed = meeting("2025-03-07T09:00:00Z", "failed");
    const auto running = meeting("2025-03-07T11:00:00Z", "recording");
    const auto done = meeting("2025-03-07T10:00:00Z");
    insertRecording("2025-03-07T12:00:00Z"); // a plain recording, not a meeting
    summary(done, "Planning");

    QSignalSpy meetingsSpy(model.get(), &SuperUserViewModel::meetingsChanged);
    model->loadData();
    std::vector<std::int64_t> ids;
    for (const AudioSegmentRecord &m : model->meetings())
        ids.push_back(m.id);
    EXPECT_EQ(ids, (std::vector<std::int64_t>{running, done, failed}));
    EXPECT_EQ(model->meetingNames(), (std::map<std::int64_t, std::string>{{done, "Planning"}}));
    EXPECT_EQ(meetingsSpy.count(), 1);
}

TEST_F(WorkspaceModel, ReloadingKeepsADeletedSelectionUntilAnotherIsMade)
{
    const auto id = meeting("2025-03-07T10:00:00Z");
    insertTranscript(id, 0, "hello");
    model->loadData();
    model->selectMeeting(recording(id));
    db.deleteAudioSegment(id);

    model->loadData();
    EXPECT_TRUE(model->meetings().empty());
    EXPECT_EQ(model->selectedMeetingId(), id);
    ASSERT_EQ(model->meetingTranscripts().size(), 1u);
    EXPECT_EQ(model->meetingTranscripts()[0].text, "hello");
    EXPECT_EQ(model->contentMode(), ContentMode::meeting(id));
}

TEST_F(WorkspaceModel, TheHeaderPrefersTheAnalysedNameThenTheApplication)
{
    const auto named = meeting("2025-03-07T10:00:00Z");
    summary(named, "Quarterly review");
    const auto zoom = meeting("2025-03-07T11:00:00Z");
    const auto bare = meeting("2025-03-07T12:00:00Z");
    ASSERT_TRUE(db.execute("UPDATE audioSegment SET meetingApp = NULL WHERE id = " + std::to_string(bare)));

    const struct
    {
        std::int64_t id;
        const char *title;
        AnalysisState state;
    } cases[] = {
        {named, "Quarterly review", AnalysisState::completed()},
        {zoom, "Zoom", AnalysisState::idle()},
        {bare, "Meeting", AnalysisState::idle()},
    };
    for (const auto &c : cases) {
        model->selectMeeting(recording(c.id));
        EXPECT_EQ(model->displayMeetingName(), c.title) << c.id;
        EXPECT_EQ(model->analysisState(), c.state) << c.id;
        EXPECT_EQ(model->meetingSummary().has_value(), c.id == named);
    }
}

TEST_F(WorkspaceModel, SelectingAMeetingLoadsItsTranscriptAttendeesAndAttributions)
{
    const auto id = meeting("2025-03-07T10:00:00Z");
    const auto later = insertTranscript(id, 5, "second");
    const auto first = insertTranscript(id, 1, "first");
    const auto alice = contact("Alice");
    const auto owner = contact("Zed", std::nullopt, std::nullopt, true);
    db.linkAttendeeToMeeting(id, alice);
    db.linkAttendeeToMeeting(id, owner);
    db.attributeTranscript(later, alice);
    model->loadData();
    model->selectAttendee(person(alice));
    model->setContactSearch("al");

    model->selectMeeting(recording(id));
    ASSERT_EQ(model->meetingTranscripts().size(), 2u);
    EXPECT_EQ(model->meetingTranscripts()[0].id, first);
    EXPECT_EQ(names(model->meetingAttendees()), (Names{"Zed", "Alice"}));
    ASSERT_EQ(model->attributions().size(), 1u);
    EXPECT_EQ(model->attributions().at(later).attendeeName, "Alice");
    EXPECT_FALSE(model->selectedAttendee());
    EXPECT_EQ(model->contactSearch(), "al");
    EXPECT_EQ(model->attendeeMeetings().size(), 1u); // kept from the contact's selection
}

TEST_F(WorkspaceModel, SelectingAContactNeverKeepsStaleEditFields)
{
    const auto full = contact("Dana", "CTO", "Acme");
    ASSERT_TRUE(db.execute("UPDATE superAttendee SET personalInterests = 'sailing', notes = 'met in Oslo' "
                           "WHERE id = " + std::to_string(full)));
    const auto bare = contact("Eve");
    const auto id = meeting("2025-03-07T10:00:00Z");
    db.linkAttendeeToMeeting(id, bare);
    model->selectMeeting(recording(id));

    model->selectAttendee(person(full));
    EXPECT_EQ(model->editTitle(), "CTO");
    EXPECT_EQ(model->editNotes(), "met in Oslo");

    model->selectAttendee(person(bare));
    EXPECT_EQ(model->editName(), "Eve");
    EXPECT_EQ((Names{model->editTitle(), model->editOrganization(), model->editInterests(), model->editNotes()}),
              (Names{"", "", "", ""}));
    EXPECT_EQ(model->contentMode(), ContentMode::attendeeMeetings(bare));
    EXPECT_FALSE(model->selectedMeetingId() || model->selectedMeeting());
    ASSERT_EQ(model->attendeeMeetings().size(), 1u);
    EXPECT_EQ(model->attendeeMeetings()[0].id, id);
}

TEST_F(WorkspaceModel, TheOwnerIsTheFirstMarkedContact)
{
    contact("Bob");
    model->loadData();
    EXPECT_FALSE(model->ownerAttendee());

    contact("Yan", std::nullopt, std::nullopt, true);
    contact("Xia", std::nullopt, std::nullopt, true); // two marks: not made by this program
    model->loadData();
    ASSERT_TRUE(model->ownerAttendee());
    EXPECT_EQ(model->ownerAttendee()->name, "Xia");
}

TEST_F(WorkspaceModel, ContactSearchIgnoresCaseButNotBlanks)
{
    contact("Anna", "Engineer", "Globex");
    contact("Bert", std::nullopt, "ACME Corp");
    contact("Carla");
    contact("Dörte", "Ärztin");
    model->loadData();
    const struct
    {
        const char *search;
        Names found;
    } cases[] = {
        {"", {"Anna", "Bert", "Carla", "Dörte"}},
        {"ACME", {"Bert"}},
        {"GLOBEX", {"Anna"}},
        {"eNgInEeR", {"Anna"}},
        {"carla", {"Carla"}},
        {"carla ", {}},
        {"ÄRZTIN", {"Dörte"}},
        {"DÖ", {"Dörte"}},
        {"a", {"Anna", "Bert", "Carla"}}, // "ä" is not "a"
        {"corp", {"Bert"}},
        {"zzz", {}},
    };
    for (const auto &c : cases) {
        model->setContactSearch(c.search);
        EXPECT_EQ(names(model->filteredAttendees()), c.found) << '"' << c.search << '"';
    }
}

TEST_F(WorkspaceModel, AddingAContactStoresTheNameAsTypedAndSelectsIt)
{
    model->addAttendee(" \t ");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM superAttendee"), 0);
    EXPECT_FALSE(model->selectedAttendee());

    model->addAttendee("  Fay Wong ");
    ASSERT_TRUE(model->selectedAttendee());
    EXPECT_EQ(model->selectedAttendee()->name, "  Fay Wong ");
    EXPECT_EQ(model->editName(), "  Fay Wong ");
    EXPECT_EQ(names(model->attendees()), Names{"  Fay Wong "});
    EXPECT_EQ(model->contentMode(), ContentMode::attendeeMeetings(model->selectedAttendee()->id));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM superAttendee WHERE title IS NULL AND isOwner = 0"), 1);
}

TEST_F(WorkspaceModel, SavingWritesTheEditFieldsAndStampsOnlyTheUpdateTime)
{
    const auto id = contact("Gus", "Lead", "Initech");
    ASSERT_TRUE(db.execute("UPDATE superAttendee SET createdAt = '2020-01-01 00:00:00', "
                           "updatedAt = '2020-01-01 00:00:00'"));
    model->selectAttendee(person(id));
    model->setEditName("");
    model->setEditTitle("");
    model->setEditOrganization(" Initech ");
    model->setEditNotes("likes tea");
    model->saveAttendee();

    const SuperAttendee saved = person(id);
    EXPECT_EQ(saved.name, "");
    EXPECT_FALSE(saved.title);
    EXPECT_EQ(saved.organization, " Initech ");
    EXPECT_FALSE(saved.personalInterests);
    EXPECT_EQ(saved.notes, "likes tea");
    EXPECT_EQ(saved.createdAt, "2020-01-01 00:00:00");
    EXPECT_NE(saved.updatedAt, "2020-01-01 00:00:00");
    ASSERT_TRUE(model->selectedAttendee());
    EXPECT_EQ(model->selectedAttendee()->notes, "likes tea");
    EXPECT_EQ(names(model->attendees()), Names{""});
}

TEST_F(WorkspaceModel, SetAsOwnerLeavesExactlyOneOwnerFirst)
{
    const auto a = contact("Abe", std::nullopt, std::nullopt, true);
    const auto b = contact("Zoe");
    model->selectAttendee(person(a));
    model->setAsOwner(person(b));
    EXPECT_EQ(names(model->attendees()), (Names{"Zoe", "Abe"}));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM superAttendee WHERE isOwner = 1"), 1);
    ASSERT_TRUE(model->selectedAttendee());
    EXPECT_EQ(model->selectedAttendee()->id, b);
    EXPECT_TRUE(model->selectedAttendee()->isOwner);
}

TEST_F(WorkspaceModel, DeletingTheSelectedContactRemovesItsLinksAndAttributions)
{
    const auto id = meeting("2025-03-07T10:00:00Z");
    const auto line = insertTranscript(id, 0, "hi");
    const auto gone = contact("Hal");
    const auto stays = contact("Ida");
    db.linkAttendeeToMeeting(id, gone);
    db.linkAttendeeToMeeting(id, stays);
    db.attributeTranscript(line, gone);
    model->selectAttendee(person(gone));

    model->deleteSelectedAttendee();
    EXPECT_FALSE(model->selectedAttendee());
    EXPECT_EQ(model->contentMode(), ContentMode::empty());
    EXPECT_EQ(names(model->attendees()), Names{"Ida"});
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM superMeetingAttendee"), 1);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM superSpeakerAttribution"), 0);

    model->deleteSelectedAttendee(); // nothing selected: nothing happens
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM superAttendee"), 1);
}

TEST_F(WorkspaceModel, LinksAreUniqueAndNeedASelectedMeeting)
{
    const auto id = meeting("2025-03-07T10:00:00Z");
    const auto jo = contact("Jo");
    const auto kim = contact("Kim");
    model->linkAttendeeToCurrentMeeting(person(jo)); // no meeting selected
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM superMeetingAttendee"), 0);

    model->selectMeeting(recording(id));
    model->linkAttendeeToCurrentMeeting(person(jo));
    model->linkAttendeeToCurrentMeeting(person(jo));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM superMeetingAttendee"), 1);
    EXPECT_EQ(names(model->meetingAttendees()), Names{"Jo"});

    model->unlinkAttendeeFromCurrentMeeting(person(kim));
    EXPECT_EQ(names(model->meetingAttendees()), Names{"Jo"});
    model->unlinkAttendeeFromCurrentMeeting(person(jo));
    EXPECT_TRUE(model->meetingAttendees().empty());
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM superAttendee"), 2);
}

TEST_F(WorkspaceModel, ASegmentIsAttributedToOneContactAtATime)
{
    const auto id = meeting("2025-03-07T10:00:00Z");
    const auto line = insertTranscript(id, 0, "hi");
    const auto other = insertTranscript(id, 3, "there");
    const auto a = contact("Ann");
    const auto b = contact("Ben");
    model->selectMeeting(recording(id));
    model->attributeTranscript(line, person(a));
    model->attributeTranscript(line, person(b));
    model->attributeTranscript(other, person(a));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM superSpeakerAttribution WHERE transcriptId = " + std::to_string(line)), 1);
    EXPECT_EQ(model->attributions().at(line).attendeeName, "Ben");

    model->removeTranscriptAttribution(line);
    EXPECT_EQ(model->attributions().count(line), 0u);
    EXPECT_EQ(model->attributions().count(other), 1u);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM superSpeakerAttribution"), 1);
}

TEST(PastedAttendees, EveryEntryForm)
{
    using Entry = SuperUserViewModel::PastedAttendee;
    using Entries = std::vector<Entry>;
    const struct
    {
        const char *text;
        Entries entries;
    } cases[] = {
        {"Jane Doe <jane@example.com>,\nbob.smith42@example.org, Carol King",
         {{"Jane Doe", "jane@example.com"}, {"bob.smith42", "bob.smith42@example.org"}, {"Carol King", {}}}},
        {"\"Jane Doe\" <jane@x.io>", {{"Jane Doe", "jane@x.io"}}},
        {"'Jane Doe' <jane@x.io>", {{"Jane Doe", "jane@x.io"}}},
        {"<solo@x.io>", {{"solo", "solo@x.io"}}},
        {"< noat >", {{"noat", "noat"}}},
        {"Dan <>", {{"Dan", ""}}},
        {"  Tabbed\tName\t ", {{"Tabbed\tName", {}}}},
        {"Ann, ANN, ann <a@x.io>", {{"Ann", {}}}},
        {"x > y < z", {{"x > y < z", {}}}},
        {"x>y<z", {{"x>y<z", {}}}},
        {"Mail me@x.io", {{"Mail me@x.io", {}}}},
        {"a@b@c", {{"a", "a@b@c"}}},
        {"Émile, émile", {{"Émile", {}}}},
        {" , \n,  ,", {}},
        {"", {}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(SuperUserViewModel::parsePastedAttendees(c.text), c.entries) << c.text;
}

TEST_F(WorkspaceModel, PastedListsLinkExistingContactsAndCreateTheOthers)
{
    const auto id = meeting("2025-03-07T10:00:00Z");
    const auto carol = contact("carol king");
    model->loadData();

    const struct
    {
        bool selectMeeting;
        const char *text;
        const char *result;
        bool isError;
        const char *textAfter;
    } cases[] = {
        {false, "Ann", "Select a meeting first", true, "Ann"},
        {true, " ,\n , ", "Could not parse any attendees", true, " ,\n , "},
        {true, "Jane Doe <jane@example.com>,\nbob@example.org\nCarol King", "Added 3: 1 existing, 2 new", false, ""},
        // Within one paste the first spelling wins; the list of contacts is the one
        // from before the paste, which the previous paste has filled.
        {true, "Jane Doe, jane doe, BOB", "Added 2: 2 existing, 0 new", false, ""},
    };
    for (const auto &c : cases) {
        if (c.selectMeeting)
            model->selectMeeting(recording(id));
        model->setPasteAttendeesText(c.text);
        model->parseAndLinkPastedAttendees();
        EXPECT_EQ(model->pasteResult(), c.result) << c.text;
        EXPECT_EQ(model->pasteResultIsError(), c.isError) << c.text;
        EXPECT_EQ(model->pasteAttendeesText(), c.textAfter) << c.text;
    }
    EXPECT_EQ(names(model->meetingAttendees()), (Names{"Jane Doe", "bob", "carol king"}));
    EXPECT_EQ(names(model->attendees()), (Names{"Jane Doe", "bob", "carol king"}));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM superMeetingAttendee WHERE attendeeId = " + std::to_string(carol)), 1);
}

TEST_F(WorkspaceModel, APasteOfOnlyBlanksChangesNothing)
{
    const auto id = meeting("2025-03-07T10:00:00Z");
    model->selectMeeting(recording(id));
    model->setPasteAttendeesText(" \n\t ");
    QSignalSpy resultSpy(model.get(), &SuperUserViewModel::pasteResultChanged);
    model->parseAndLinkPastedAttendees();
    EXPECT_EQ(resultSpy.count(), 0);
    EXPECT_EQ(model->pasteAttendeesText(), " \n\t ");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM superAttendee"), 0);
}

} // namespace

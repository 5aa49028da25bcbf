#pragma once

#include "OCR/TranscriptionQueue.h"
#include "Platform/Core/Clock.h"
#include "Platform/Core/Crypto.h"
#include "Platform/Core/UserDefaults.h"
#include "Security/FileEncryptor.h"
#include "Storage/DatabaseWorkspaceStore.h"
#include "Storage/StoreFixture.h"
#include "Views/SuperUserViewModel.h"

#include <memory>

// A workspace model over a fixture store in a temporary data root, with its own
// transcription queue, file encryptor and pinned clock. Its keyring account is
// one of its own that holds no key, so that a key the desktop's keyring holds
// for the application (or another test's) never reaches it.
class SuperUserFixture : public StoreFixture
{
protected:
    ManualClock clock{*TimeFormatting::parseIso8601("2025-03-03T13:05:09Z")};
    FileEncryptor encryptor{keys};
    TranscriptionQueue queue{db};
    DatabaseWorkspaceStore store{db};
    UserDefaults defaults{(root.path() / "settings.ini").string()};
    const std::string apiKeyAccount = "lumora-test-no-key-" + Crypto::toHex(Crypto::randomBytes(8));
    std::unique_ptr<SuperUserViewModel> model = makeModel();

    std::unique_ptr<SuperUserViewModel> makeModel()
    {
        return std::make_unique<SuperUserViewModel>(
            SuperUserViewModel::Services{store, queue, encryptor, clock, root.path(), defaults,
                                         ChatCompletionClient::configured(), apiKeyAccount});
    }

    std::int64_t meeting(const std::string &startTime, const std::string &status = "completed")
    {
        return insertRecording(startTime, "/nowhere/" + startTime + ".m4a", status, true);
    }

    std::int64_t contact(const std::string &name, std::optional<std::string> title = std::nullopt,
                         std::optional<std::string> organization = std::nullopt, bool owner = false)
    {
        Statement insert(db, "INSERT INTO superAttendee (name, title, organization, isOwner) VALUES (?, ?, ?, ?)");
        insert.bind(1, name).bind(2, title).bind(3, organization).bind(4, owner ? 1 : 0);
        return insert.insert();
    }

    void summary(std::int64_t recording, const std::string &name)
    {
        Statement insert(db, "INSERT INTO superMeetingSummary (audioSegmentId, meetingName, summary, actionItems) "
                             "VALUES (?, ?, 'We agreed.', '{}')");
        insert.bind(1, recording).bind(2, name);
        ASSERT_TRUE(insert.run());
    }

    AudioSegmentRecord recording(std::int64_t id) { return *db.getAudioSegment(id); }
    SuperAttendee person(std::int64_t id) { return *db.getAttendee(id); }

    static std::vector<std::string> names(const std::vector<SuperAttendee> &attendees)
    {
        std::vector<std::string> result;
        for (const SuperAttendee &attendee : attendees)
            result.push_back(attendee.name);
        return result;
    }
};

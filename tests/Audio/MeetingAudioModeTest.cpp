#include "Audio/MeetingAudioMode.h"

#include <gtest/gtest.h>

TEST(MeetingAudioModeTest, MenuOrderTitlesAndAudibleRoles)
{
    using Role = AudioTrackRole;
    const std::tuple<MeetingAudioMode, const char *, std::set<Role>> expected[] = {
        {MeetingAudioMode::both, "Both", {Role::mic, Role::system}},
        {MeetingAudioMode::mic, "Mic only", {Role::mic}},
        {MeetingAudioMode::system, "Remote only", {Role::system}},
    };
    ASSERT_EQ(MeetingAudioModes::all.size(), std::size(expected));
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        const auto &[mode, title, roles] = expected[i];
        EXPECT_EQ(MeetingAudioModes::all[i], mode);
        EXPECT_EQ(MeetingAudioModes::title(mode), title);
        EXPECT_EQ(MeetingAudioModes::audibleRoles(mode), roles);
    }
}

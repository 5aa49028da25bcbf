#pragma once

#include "Audio/AudioTrackRole.h"

#include <array>
#include <set>
#include <string>

// Which tracks of a two-track recording the review window lets the user hear.
enum class MeetingAudioMode { both, mic, system };

namespace MeetingAudioModes {

// Every choice, in menu order.
inline constexpr std::array<MeetingAudioMode, 3> all{MeetingAudioMode::both, MeetingAudioMode::mic,
                                                     MeetingAudioMode::system};

// The menu title: "Both", "Mic only", "Remote only".
std::string title(MeetingAudioMode mode);
// The roles whose tracks play at full volume.
std::set<AudioTrackRole> audibleRoles(MeetingAudioMode mode);

} // namespace MeetingAudioModes

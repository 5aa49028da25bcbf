#include "Audio/MeetingAudioMode.h"

namespace MeetingAudioModes {

std::string title(MeetingAudioMode mode)
{
    switch (mode) {
    case MeetingAudioMode::both:
        return "Both";
    case MeetingAudioMode::mic:
        return "Mic only";
    case MeetingAudioMode::system:
        return "Remote only";
    }
    return {};
}

std::set<AudioTrackRole> audibleRoles(MeetingAudioMode mode)
{
    switch (mode) {
    case MeetingAudioMode::both:
        return {AudioTrackRole::mic, AudioTrackRole::system};
    case MeetingAudioMode::mic:
        return {AudioTrackRole::mic};
    case MeetingAudioMode::system:
        return {AudioTrackRole::system};
    }
    return {};
}

} // namespace MeetingAudioModes

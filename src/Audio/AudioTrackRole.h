#pragma once

// Which side of a meeting a recorded track holds.
enum class AudioTrackRole {
    mic,    // the microphone: the user's side
    system, // the system audio: the other participants
};

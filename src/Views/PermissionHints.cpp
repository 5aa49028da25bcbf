#include "Views/PermissionHints.h"

namespace PermissionHints {

QString screenRecording()
{
    return QStringLiteral("Lumora records the screen through the X display. Start Lumora inside your desktop session so "
                          "that it can reach the display.");
}

QString microphone(MicrophoneAccess::Answer answer)
{
    if (answer == MicrophoneAccess::Answer::noSoundServer)
        return QStringLiteral("Lumora records the default input of the sound server, and no sound server answered. "
                              "Start PulseAudio or PipeWire (with its PulseAudio service), then try again.");
    return QStringLiteral("Lumora records the default input of the sound server. Pick a working microphone in your "
                          "sound settings, then try again.");
}

} // namespace PermissionHints

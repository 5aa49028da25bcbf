#pragma once

#include "Platform/Services/MicrophoneAccess.h"

#include <QString>

// What to do on this desktop where another system would open a page of its
// privacy settings: there is none here, so the windows that ask for a
// permission say what the permission depends on instead.
namespace PermissionHints {

QString screenRecording();
// For a microphone that the last test could not open: with no sound server to
// ask, the server is what to start; otherwise the server would not let Lumora
// open its default source, and a working microphone is what to pick.
QString microphone(MicrophoneAccess::Answer answer);

} // namespace PermissionHints

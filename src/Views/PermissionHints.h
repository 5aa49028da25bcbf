#pragma once

#include <QString>

// What to do on this desktop where another system would open a page of its
// privacy settings: there is none here, so the windows that ask for a
// permission say what the permission depends on instead.
namespace PermissionHints {

QString screenRecording();
// For a microphone the sound server would not let Lumora open.
QString microphone();

} // namespace PermissionHints

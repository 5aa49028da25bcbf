#pragma once

// The screen-recording permission. On X11 the permission is the display itself:
// recording is permitted when the X server lets us read the screen's pixels.
// Nothing is remembered between calls.
class PermissionsManager
{
public:
    static PermissionsManager &shared();
    PermissionsManager() = default;
    virtual ~PermissionsManager() = default;

    // Blocking (it talks to the X server): callers run it off the main thread.
    virtual bool checkScreenRecordingPermission();

    // There is no privacy page to open on this system; the request tells the user,
    // through the log, what capture needs instead.
    virtual void requestScreenRecordingPermission();

    static constexpr const char *screenRecordingSettingsAddress =
        "x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture";
};

#pragma once

// What this process may do with the X display named by DISPLAY. On X11 the
// display itself is the permission: whoever can reach it can read window titles,
// and whoever can read its pixels can record the screen. Nothing is remembered
// between calls; each one opens a connection of its own and closes it again.
namespace DisplayAccess {

// The X server accepts a connection.
bool canConnect();

// The X server hands over one pixel of the root window: the same request the
// capture path makes. Blocking (it waits for the server's answer).
bool canReadScreen();

} // namespace DisplayAccess

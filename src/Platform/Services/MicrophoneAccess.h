#pragma once

#include <cstdint>

// Whether the sound server lets this process record from its default source.
namespace MicrophoneAccess {

// What a test of the default source found. A refusal says whose it was: no
// server answered at all, or one answered and would not give us its default
// source (it has none that works, or it refused access).
enum class Answer : std::uint8_t { opened, noSoundServer, refused };

// Opens a record stream on the default source until it reaches the ready state,
// then closes it. Never starts a sound server; blocking for at most a few seconds.
Answer testDefaultSource();

// True when testDefaultSource() opened the source.
bool canOpenDefaultSource();

// A lighter look, for a watch that repeats it: whether a server answers and
// names a default source. Opens no record stream (nothing that a desktop would
// show as the microphone in use); blocking for at most a few seconds.
enum class ServerState : std::uint8_t { noSoundServer, noDefaultSource, defaultSource };
ServerState lookAtServer();

} // namespace MicrophoneAccess

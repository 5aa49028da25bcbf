#pragma once

// Whether the sound server lets this process record from its default source.
namespace MicrophoneAccess {

// True when a record stream on the default source reaches the ready state.
// Never starts a sound server; blocking for at most a few seconds.
bool canOpenDefaultSource();

} // namespace MicrophoneAccess

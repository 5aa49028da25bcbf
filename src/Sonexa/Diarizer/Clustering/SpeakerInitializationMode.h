#pragma once

// How known speakers are taken into a registry that may already hold their ids.
enum class SpeakerInitializationMode {
    reset,     // empty the registry first, then as overwrite
    merge,     // fold the given speaker into the registered one
    overwrite, // replace the registered speaker
    skip,      // keep the registered speaker
};

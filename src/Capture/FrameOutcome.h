#pragma once

#include <cstdint>

// What the frame processor did with one captured frame.
enum class FrameOutcome : std::uint8_t {
    stored,
    // A Lumora window was in front: its own windows are never recorded.
    skippedOwnWindow,
    // An excluded application, a private browser window, or the same picture as
    // the last frame kept.
    skipped,
    // The image or its row could not be saved.
    failed,
};

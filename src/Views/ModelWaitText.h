#pragma once

#include "OCR/TranscriptionQueue.h"

#include <QString>

// What a window says of a transcription that waits for its speech model:
// install advice only for a model that is not installed; otherwise why the
// installed model cannot be used and when it is looked at or tried again.
struct ModelWaitText
{
    QString title;
    QString detail;
    // The detail says a time left, which is said anew as time passes.
    bool countsDown = false;

    static ModelWaitText of(const TranscriptionQueue::ModelWaitReason &wait);
};

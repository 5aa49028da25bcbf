#pragma once

#include "Audio/DiarizationTurn.h"

#include <exception>
#include <functional>
#include <vector>

class QObject;

// Splits a track into speaker turns without blocking its caller. The
// application's diarizer implements it; tests of its users script the turns.
class SpeakerDiarization
{
public:
    // The turns, or the error that ended the diarization (turns then empty).
    struct Outcome
    {
        std::vector<DiarizationTurn> turns;
        std::exception_ptr error;
    };
    using Completion = std::function<void(Outcome outcome)>;

    virtual ~SpeakerDiarization() = default;

    // Diarizes 16 kHz mono samples. Returns at once; `completion` runs later on
    // the application's thread, unless `context` is gone by then (no context:
    // the application object is the context).
    virtual void diarize(std::vector<float> samples, QObject *context, Completion completion) = 0;

    // Lets go of the loaded models and the memory they held, after the
    // diarizations already asked for; the next diarization loads them again.
    // For a diarizer that keeps none, nothing to do.
    virtual void releaseModels() {}
};

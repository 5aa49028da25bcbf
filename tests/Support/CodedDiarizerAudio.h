#pragma once

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

// A recording scripted for the test diarization models: who speaks in which
// local slot of which 10-second chunk, frame by frame, overlaps included. In
// each frame with a speaker, the sample at the frame's start carries its
// powerset class / 8 and, when one speaker alone is active, the next sample
// carries that speaker's voice / 64. Every other sample is 0.
class CodedDiarizerAudio
{
public:
    explicit CodedDiarizerAudio(std::int64_t sampleCount) : m_sampleCount(sampleCount) {}

    // `voice` (1 to 15) speaks in `slot` (0 to 2) of `chunk` over frames
    // [startFrame, endFrame) of that chunk's 589-frame grid.
    CodedDiarizerAudio &speak(int chunk, int slot, int voice, int startFrame, int endFrame);

    // Throws std::invalid_argument for three speakers in one frame, a voice
    // out of range or a frame beyond the samples.
    std::vector<float> samples() const;

    // The start of a chunk's frame as the pipeline computes it, at 16 kHz from time 0.
    static float frameTime(int chunk, int frame);

private:
    struct Frame
    {
        int voices[3] = {0, 0, 0}; // per slot; 0 when silent
    };
    std::int64_t m_sampleCount;
    std::map<std::pair<int, int>, Frame> m_frames; // (chunk, frame)
};

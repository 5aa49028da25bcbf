#pragma once

#include "Orvane/Core/Audio/AudioProcessing.h"
#include "Orvane/Core/Audio/AudioSamples.h"
#include "Orvane/Core/AudioEncoding.h"
#include "Orvane/Core/DecodingOptions.h"
#include "Orvane/Core/FeatureExtracting.h"
#include "Orvane/Core/Text/SegmentSeeker.h"
#include "Orvane/Core/Text/WhisperTokenizer.h"
#include "Orvane/Core/TextDecoding.h"
#include "Orvane/Core/TranscriptionResult.h"
#include "Orvane/Utilities/Progress.h"

#include <functional>
#include <memory>
#include <optional>
#include <vector>

// Called on the run's own thread with each window's segments, before they are stored.
using SegmentDiscoveryCallback = std::function<void(const std::vector<TranscriptionSegment> &)>;

// One transcription of one array of 16 kHz mono samples: window after
// window of at most 30 seconds through the log-mel stage, the audio encoder
// and the text decoder (again at rising temperatures while the decoder asks
// for it), cut into timed segments by the segment seeker. A task serves one
// run; it owns no model.
//
// Threads: run() blocks its caller and honours the caller's stop token
// (TaskCancellation) three times per window. The progress callback runs on
// the engine's low-priority executor, possibly after its window ended.
class TranscribeTask
{
public:
    // A missing progress object or audio processor is made anew.
    TranscribeTask(TranscriptionTimings currentTimings, std::shared_ptr<Progress> progress,
                   std::shared_ptr<AudioProcessing> audioProcessor, std::shared_ptr<AudioEncoding> audioEncoder,
                   std::shared_ptr<FeatureExtracting> featureExtractor, std::shared_ptr<SegmentSeeking> segmentSeeker,
                   std::shared_ptr<TextDecoding> textDecoder, std::shared_ptr<const WhisperTokenizer> tokenizer);
    virtual ~TranscribeTask();
    TranscribeTask(const TranscribeTask &) = delete;
    TranscribeTask &operator=(const TranscribeTask &) = delete;

    std::shared_ptr<const WhisperTokenizer> tokenizer;
    SegmentDiscoveryCallback segmentDiscoveryCallback;

    const TranscriptionTimings &timings() const { return m_timings; }
    const std::shared_ptr<Progress> &progress() const { return m_progress; }

    // Transcribes the samples with the options (the defaults when none).
    // Throws transcriptionFailed, before any window, for options that cannot
    // be turned into sample counts (a non-finite windowClipTime,
    // maxInitialTimestamp or clip timestamp, a negative
    // temperatureFallbackCount); transcriptionFailed when a stage answers
    // nothing; CancellationError when stopped; the stages' errors unchanged.
    TranscriptionResult run(const std::vector<float> &audioArray, const std::optional<DecodingOptions> &decodeOptions = std::nullopt,
                            TranscriptionCallback callback = nullptr);
    // The same over samples that are read one window at a time.
    TranscriptionResult run(AudioSamples &audio, const std::optional<DecodingOptions> &decodeOptions = std::nullopt,
                            TranscriptionCallback callback = nullptr);

    // Hooks around each window, for subclasses: before the log-mel stage,
    // and on the window's segments before they are reported and stored.
    virtual void windowPreprocess(const AudioProcessorOutputType &input, std::int64_t seek, std::int64_t segmentSize);
    virtual std::vector<TranscriptionSegment> windowPostProcess(std::int64_t seek, std::int64_t segmentSize,
                                                                std::vector<TranscriptionSegment> originalSegments);

    // The text of the tokens below the special ones, trimmed of blanks and
    // tabs; the language, or "en" without one.
    TranscriptionResult finalizeTranscriptionResult(const std::vector<std::int64_t> &tokens,
                                                    std::vector<TranscriptionSegment> segments,
                                                    const std::optional<std::string> &language, const TranscriptionTimings &timings) const;

private:
    struct WindowCounters;
    struct RunState;

    DecodingResult decodeWithFallback(RunState &state, const AudioEncoderOutputType &encoderSegment,
                                      const TranscriptionCallback &relay);
    void resetDecoderInputs(RunState &state) const;
    // Publishes the window and fallback counts for the progress relay.
    void publishCounters();

    TranscriptionTimings m_timings;
    std::shared_ptr<Progress> m_progress;
    std::shared_ptr<AudioEncoding> m_audioEncoder;
    std::shared_ptr<FeatureExtracting> m_featureExtractor;
    std::shared_ptr<SegmentSeeking> m_segmentSeeker;
    std::shared_ptr<TextDecoding> m_textDecoder;
    std::shared_ptr<AudioProcessing> m_audioProcessor;
    // Shared with the progress relays, which hold it weakly: a relay that
    // runs after the task is gone answers nothing.
    std::shared_ptr<WindowCounters> m_counters;
};

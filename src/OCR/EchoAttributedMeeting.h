#pragma once

#include "Audio/AudioEchoCancellation.h"
#include "Audio/DiarizationTurn.h"
#include "Audio/TimeSpan.h"
#include "Audio/VoiceprintAttribution.h"
#include "OCR/AppTranscriptionResult.h"
#include "OCR/SmartSpeakerMode.h"

#include <optional>
#include <string>
#include <vector>

// The decisions behind the transcript of a meeting recorded without
// headphones, whose microphone also heard the other participants from the
// loudspeakers: the label of every system segment, which microphone segments
// are the user's ("You") and which are only the echo of the system track and
// dropped, the order the rows are stored in, and the lines that report it.
// The same for the microphone-only fallback. Pure functions of the
// transcriptions, the diarized turns and the two-track analysis; running the
// steps and storing the rows is the queue's.
class EchoAttributedMeeting
{
public:
    using Analysis = AudioEchoCancellation::SimilarityAnalysis;
    using Segments = std::vector<AppTranscriptionSegment>;
    // A track's diarized turns; empty when its diarization failed or found none.
    using Turns = std::vector<DiarizationTurn>;

    // The cosine distance up to which a microphone speaker's voiceprint counts
    // as one of the system track's speakers heard through the loudspeakers.
    static constexpr float echoClusterThreshold = 0.6f;

    EchoAttributedMeeting() = delete;

    // The (start, end) spans of the segments, in order.
    static std::vector<TimeSpan> spans(const Segments &segments);

    // The percentage of `totalDuration` the regions cover; 0 when the duration is not above 0.
    static double share(const std::vector<Analysis::Region> &regions, double totalDuration);
    // What a finished analysis reports: that it is complete, then the
    // system-dominant and the user-dominant shares.
    static std::vector<std::string> analysisLines(const Analysis &analysis);

    // "Others" for every system segment, or numbered "Others N" labels from the
    // system turns when the mode splits the other side and there are turns.
    static std::vector<std::string> systemLabels(const Segments &systemSegments, const Turns &systemTurns,
                                                 SmartSpeakerMode mode);

    struct MicLabels
    {
        // One per microphone segment; none: dropped as the echo of the system track.
        std::vector<std::optional<std::string>> labels;
        int echoClusterCount = 0;
    };

    // The microphone labels. With microphone turns and remote voiceprints the
    // voiceprints decide alone: a segment is dropped when its speaker matches a
    // remote one while the system track is active. Otherwise the loudness of
    // the windows decides, and the kept segments are numbered from the
    // microphone turns when the mode splits the user's side.
    static MicLabels micLabels(const Segments &micSegments, const Turns &micTurns,
                               const VoiceprintAttribution::Voiceprints &remoteCentroids, const Analysis &analysis,
                               SmartSpeakerMode mode);

    // One transcript row to store.
    struct Row
    {
        AppTranscriptionSegment segment;
        std::string speaker;

        friend bool operator==(const Row &, const Row &) = default;
    };

    // Everything one meeting stores and reports.
    struct Pass
    {
        // Every system segment in order, then the kept microphone segments in order.
        std::vector<Row> rows;
        int systemSegmentCount = 0;
        int kept = 0;
        int dropped = 0;
        int echoClusterCount = 0;

        // The distinct labels of the stored rows, sorted ascending.
        std::vector<std::string> distinctSpeakers() const;
        std::string completionLine() const;
    };

    // The whole decision for both tracks transcribed: system labels, the remote
    // voiceprints (taken from the system turns whatever the mode), microphone
    // labels and the rows in storing order.
    static Pass decide(const Segments &systemSegments, const Turns &systemTurns, const Segments &micSegments,
                       const Turns &micTurns, const Analysis &analysis, SmartSpeakerMode mode);

    // Microphone-only fallback: "You" or "Others" by loudness with an analysis
    // (nothing is dropped), "Speaker" without. The queue may then split them
    // into numbered speakers.
    static std::vector<std::string> micOnlyBaseLabels(const Segments &micSegments,
                                                      const std::optional<Analysis> &analysis);
    // The fallback's closing line over the labels it stored.
    static std::string micOnlyCompletionLine(const std::vector<std::string> &labels);
};

#include "OCR/EchoAttributedMeeting.h"

#include "OCR/TranscriptionJobSteps.h"

#include "Audio/SpeakerAttribution.h"

#include <cstdio>
#include <set>

namespace {

std::string percent(double value)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.0f", value);
    return text;
}

std::string quotedList(const std::vector<std::string> &labels)
{
    std::string list = "[";
    for (std::size_t i = 0; i < labels.size(); ++i) {
        if (i > 0)
            list += ", ";
        list += "\"" + labels[i] + "\"";
    }
    return list + "]";
}

} // namespace

std::vector<TimeSpan> EchoAttributedMeeting::spans(const Segments &segments)
{
    std::vector<TimeSpan> spans;
    spans.reserve(segments.size());
    for (const auto &segment : segments)
        spans.push_back({segment.startTime, segment.endTime});
    return spans;
}

double EchoAttributedMeeting::share(const std::vector<Analysis::Region> &regions, double totalDuration)
{
    if (!(totalDuration > 0))
        return 0;
    double covered = 0;
    for (const auto &region : regions)
        covered += region.end - region.start;
    return covered / totalDuration * 100;
}

std::vector<std::string> EchoAttributedMeeting::analysisLines(const Analysis &analysis)
{
    return {
        "TranscriptionQueue: Similarity analysis complete",
        "TranscriptionQueue: - System-dominant (Others): " +
            percent(share(analysis.duplicateRegions, analysis.totalDuration)) + "%",
        "TranscriptionQueue: - User-dominant (You): " + percent(share(analysis.micOnlyRegions, analysis.totalDuration)) +
            "%",
    };
}

std::vector<std::string> EchoAttributedMeeting::systemLabels(const Segments &systemSegments, const Turns &systemTurns,
                                                             SmartSpeakerMode mode)
{
    if (SmartSpeakerModes::diarizeOthers(mode) && !systemTurns.empty())
        return SpeakerAttribution::assignLabels(spans(systemSegments), systemTurns, "Others");
    return std::vector<std::string>(systemSegments.size(), "Others");
}

EchoAttributedMeeting::MicLabels EchoAttributedMeeting::micLabels(const Segments &micSegments, const Turns &micTurns,
                                                                  const VoiceprintAttribution::Voiceprints &remoteCentroids,
                                                                  const Analysis &analysis, SmartSpeakerMode mode)
{
    MicLabels result;
    if (!micTurns.empty() && !remoteCentroids.empty()) {
        const auto echoClusters = VoiceprintAttribution::matchedEchoClusters(
            VoiceprintAttribution::clusterCentroids(micTurns), remoteCentroids, echoClusterThreshold);
        result.echoClusterCount = int(echoClusters.size());
        const auto numbering = SmartSpeakerModes::diarizeYou(mode) ? VoiceprintAttribution::Numbering::numberYou
                                                                   : VoiceprintAttribution::Numbering::flat;
        result.labels = VoiceprintAttribution::resolveMicSegments(spans(micSegments), micTurns, echoClusters,
                                                                  analysis.duplicateRegions, numbering);
        return result;
    }

    std::vector<std::size_t> keptIndices;
    result.labels.reserve(micSegments.size());
    for (std::size_t i = 0; i < micSegments.size(); ++i) {
        if (TranscriptionJobSteps::attributeSpeaker(micSegments[i], analysis) == "You") {
            result.labels.emplace_back("You");
            keptIndices.push_back(i);
        } else {
            result.labels.emplace_back(std::nullopt);
        }
    }
    if (micTurns.empty() || !SmartSpeakerModes::diarizeYou(mode))
        return result;

    // Only the kept segments take part in the numbering, so that a dropped
    // echo neither wins a number nor lends its label to the next segment.
    std::vector<TimeSpan> keptSpans;
    keptSpans.reserve(keptIndices.size());
    for (std::size_t index : keptIndices)
        keptSpans.push_back({micSegments[index].startTime, micSegments[index].endTime});
    const auto numbered = SpeakerAttribution::assignLabels(keptSpans, micTurns, "You");
    for (std::size_t k = 0; k < keptIndices.size(); ++k)
        result.labels[keptIndices[k]] = numbered[k];
    return result;
}

std::vector<std::string> EchoAttributedMeeting::Pass::distinctSpeakers() const
{
    std::set<std::string> labels;
    for (const auto &row : rows)
        labels.insert(row.speaker);
    return {labels.begin(), labels.end()};
}

std::string EchoAttributedMeeting::Pass::completionLine() const
{
    const auto speakers = distinctSpeakers();
    return "TranscriptionQueue: Meeting transcription complete - system: " + std::to_string(systemSegmentCount) +
           " segments, mic: " + std::to_string(kept) + " kept / " + std::to_string(dropped) +
           " dropped as echo, echo clusters: " + std::to_string(echoClusterCount) +
           ", distinct speakers: " + std::to_string(speakers.size()) + " " + quotedList(speakers);
}

EchoAttributedMeeting::Pass EchoAttributedMeeting::decide(const Segments &systemSegments, const Turns &systemTurns,
                                                          const Segments &micSegments, const Turns &micTurns,
                                                          const Analysis &analysis, SmartSpeakerMode mode)
{
    const auto system = systemLabels(systemSegments, systemTurns, mode);
    const auto remoteCentroids = VoiceprintAttribution::clusterCentroids(systemTurns);
    const MicLabels mic = micLabels(micSegments, micTurns, remoteCentroids, analysis, mode);

    Pass pass;
    pass.systemSegmentCount = int(systemSegments.size());
    pass.echoClusterCount = mic.echoClusterCount;
    pass.rows.reserve(systemSegments.size() + micSegments.size());
    for (std::size_t i = 0; i < systemSegments.size(); ++i)
        pass.rows.push_back({systemSegments[i], system[i]});
    for (std::size_t i = 0; i < micSegments.size(); ++i) {
        if (!mic.labels[i])
            continue;
        pass.rows.push_back({micSegments[i], *mic.labels[i]});
        ++pass.kept;
    }
    pass.dropped = int(micSegments.size()) - pass.kept;
    return pass;
}

std::vector<std::string> EchoAttributedMeeting::micOnlyBaseLabels(const Segments &micSegments,
                                                                  const std::optional<Analysis> &analysis)
{
    std::vector<std::string> labels;
    labels.reserve(micSegments.size());
    for (const auto &segment : micSegments)
        labels.push_back(analysis ? TranscriptionJobSteps::attributeSpeaker(segment, *analysis) : "Speaker");
    return labels;
}

std::string EchoAttributedMeeting::micOnlyCompletionLine(const std::vector<std::string> &labels)
{
    int you = 0;
    for (const auto &label : labels)
        if (label.rfind("You", 0) == 0)
            ++you;
    const std::set<std::string> distinct(labels.begin(), labels.end());
    return "TranscriptionQueue: Meeting transcription complete - " + std::to_string(labels.size()) +
           " segments (You: " + std::to_string(you) + ", Others: " + std::to_string(int(labels.size()) - you) +
           ", distinct speakers: " + std::to_string(distinct.size()) + ")";
}

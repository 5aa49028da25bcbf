#include "Orvane/Core/TranscriptionResult.h"

#include "Orvane/Core/JSONFields.h"
#include "Orvane/Utilities/Logging.h"

#include <cmath>
#include <cstdio>
#include <limits>

namespace {
std::string formatted(const char *format, double value)
{
    if (std::isnan(value))
        value = std::numeric_limits<double>::quiet_NaN(); // "nan", not "-nan"
    char text[400];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

std::string padded(std::string label, std::size_t width)
{
    if (label.size() < width)
        label.append(width - label.size(), ' ');
    return label;
}

nlohmann::json seekTimeJSON(const std::optional<float> &seekTime)
{
    return seekTime ? nlohmann::json(*seekTime) : nlohmann::json(nullptr);
}
}

std::string TranscriptionResultStruct::toJSON() const
{
    nlohmann::json json = {{"text", text}, {"segments", segments}, {"language", language}, {"timings", timings}};
    if (seekTime)
        json["seekTime"] = *seekTime;
    return json.dump();
}

TranscriptionResultStruct TranscriptionResultStruct::fromJSON(const std::string &source)
{
    const nlohmann::json json = JSONFields::parse(source);
    TranscriptionResultStruct result;
    JSONFields::read(json, "text", result.text);
    JSONFields::read(json, "segments", result.segments);
    JSONFields::read(json, "language", result.language);
    JSONFields::read(json, "timings", result.timings);
    if (json.contains("seekTime") && !json.at("seekTime").is_null()) {
        float seekTime = 0;
        JSONFields::read(json, "seekTime", seekTime);
        result.seekTime = seekTime;
    }
    return result;
}

TranscriptionResult::TranscriptionResult(std::string text, std::vector<TranscriptionSegment> segments, std::string language,
                                         TranscriptionTimings timings, std::optional<float> seekTime)
    : m_text(std::move(text))
    , m_segments(std::move(segments))
    , m_language(std::move(language))
    , m_timings(timings)
{
    m_seekTime.set(seekTime);
}

std::vector<WordTiming> TranscriptionResult::allWords() const
{
    std::vector<WordTiming> words;
    for (const TranscriptionSegment &segment : segments())
        if (segment.words)
            words.insert(words.end(), segment.words->begin(), segment.words->end());
    return words;
}

void TranscriptionResult::logSegments() const
{
    const std::vector<TranscriptionSegment> list = segments();
    for (std::size_t i = 0; i < list.size(); ++i)
        Logging::debug("[Segment " + std::to_string(i) + "] [" + formatted("%.2f", list[i].start) + " --> " +
                       formatted("%.2f", list[i].end) + "] " + list[i].text);
}

std::string TranscriptionResult::timingsReport() const
{
    const TranscriptionTimings t = timings();
    std::int64_t totalTokens = 0;
    for (const TranscriptionSegment &segment : segments())
        totalTokens += static_cast<std::int64_t>(segment.tokens.size());
    const double total = (t.decodingLoop > t.fullPipeline ? t.decodingLoop : t.fullPipeline) * 1000;
    const auto stage = [&](const char *label, double time, double runs) {
        return padded(label, 21) + Logging::formatTimeWithPercentage(time, runs, total);
    };
    const auto seconds = [](const char *label, double value) { return padded(label, 31) + formatted("%.2f", value) + " seconds"; };
    const std::vector<std::string> lines{
        "---- Transcription Timings ----",
        stage("Audio Load:", t.audioLoading, 1),
        stage("Audio Processing:", t.audioProcessing, t.totalAudioProcessingRuns),
        stage("Mels:", t.logmels, t.totalLogmelRuns),
        stage("Encoding:", t.encoding, t.totalEncodingRuns),
        stage("Matrices Init:", t.decodingInit, 1),
        stage("Prefill:", t.prefill, 1),
        stage("Decoding:", t.decodingPredictions, t.totalDecodingLoops),
        stage("Non-inference:", t.decodingNonPrediction, t.totalDecodingLoops),
        stage("- Logit Filtering:", t.decodingFiltering, t.totalDecodingLoops),
        stage("- Sampling:", t.decodingSampling, t.totalDecodingLoops),
        stage("- Kv Caching:", t.decodingKvCaching, t.totalKVUpdateRuns),
        stage("- Word Timestamps:", t.decodingWordTimestamps, t.totalTimestampAlignmentRuns),
        stage("- Windowing:", t.decodingWindowing - t.decodingWordTimestamps, t.totalDecodingWindows),
        stage("Fallbacks:", t.decodingFallback, t.totalDecodingFallbacks),
        stage("Decoding Full Loop:", t.decodingLoop, t.totalDecodingLoops),
        std::string(31, '-'),
        seconds("Model Load Time:", t.modelLoading),
        seconds("- Prewarm:", t.prewarmLoadTime),
        seconds("- Encoder:", t.encoderLoadTime),
        seconds("- Decoder:", t.decoderLoadTime),
        seconds("- Tokenizer:", t.tokenizerLoadTime),
        seconds("Inference Duration (Global):", t.fullPipeline),
        seconds("- Decoding Loop (Avg/window):", t.decodingLoop / t.totalAudioProcessingRuns),
        padded("- Audio Windows:", 31) + formatted("%.2f", t.totalAudioProcessingRuns),
        seconds("Time to first token:", t.firstTokenTime - t.pipelineStart),
        padded("Total Tokens:", 31) + std::to_string(totalTokens),
        padded("Tokens per Second:", 31) + formatted("%.2f", t.totalDecodingLoops / t.fullPipeline) + " tok/s",
        padded("Real Time Factor:", 31) + formatted("%.3f", t.fullPipeline / t.inputAudioSeconds),
        padded("Speed Factor:", 31) + formatted("%.3f", 1 / (t.fullPipeline / t.inputAudioSeconds)),
        padded("Fallbacks:", 31) + NumberText::describe(t.totalDecodingFallbacks),
    };
    std::string report;
    for (std::size_t i = 0; i < lines.size(); ++i)
        report += (i ? "\n" : "") + lines[i];
    return report;
}

void TranscriptionResult::logTimings() const
{
    Logging::info(timingsReport());
}

std::string TranscriptionResult::toJSON() const
{
    const nlohmann::json json = {
        {"text", m_text.read([](const std::string &value) { return nlohmann::json(value); })},
        {"segments", m_segments.read([](const std::vector<TranscriptionSegment> &value) { return nlohmann::json(value); })},
        {"language", m_language.read([](const std::string &value) { return nlohmann::json(value); })},
        {"timings", m_timings.read([](const TranscriptionTimings &value) { return nlohmann::json(value); })},
        {"seekTime", m_seekTime.read([](const std::optional<float> &value) { return seekTimeJSON(value); })},
    };
    return json.dump();
}

TranscriptionResult TranscriptionResult::fromJSON(const std::string &source)
{
    const nlohmann::json json = JSONFields::parse(source);
    std::string text;
    std::vector<TranscriptionSegment> segments;
    std::string language;
    TranscriptionTimings timings;
    JSONFields::read(json, "text", text);
    JSONFields::read(json, "segments", segments);
    JSONFields::read(json, "language", language);
    JSONFields::read(json, "timings", timings);
    if (!json.contains("seekTime"))
        throw CodingError(CodingError::Kind::keyNotFound, "No value associated with key \"seekTime\".");
    std::optional<float> seekTime;
    if (!json.at("seekTime").is_null()) {
        float value = 0;
        JSONFields::read(json, "seekTime", value);
        seekTime = value;
    }
    return TranscriptionResult(std::move(text), std::move(segments), std::move(language), timings, seekTime);
}

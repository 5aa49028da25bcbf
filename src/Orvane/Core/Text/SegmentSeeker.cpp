#include "Orvane/Core/Text/SegmentSeeker.h"

#include "Orvane/Utilities/Logging.h"
#include "Orvane/Utilities/WhisperError.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

namespace {
std::string segmentText(const std::vector<std::int64_t> &tokens, const DecodingOptions &options,
                        const WhisperTokenizer &tokenizer)
{
    if (!options.skipSpecialTokens)
        return tokenizer.decode(tokens);
    const std::int64_t specialBegin = tokenizer.specialTokens().specialTokenBegin;
    std::vector<std::int64_t> text;
    std::copy_if(tokens.begin(), tokens.end(), std::back_inserter(text),
                 [specialBegin](std::int64_t t) { return t < specialBegin; });
    return tokenizer.decode(text);
}

TranscriptionSegment segmentOf(const DecodingResult &result, std::size_t from, std::size_t to)
{
    TranscriptionSegment segment;
    segment.tokens.assign(result.tokens.begin() + std::ptrdiff_t(from), result.tokens.begin() + std::ptrdiff_t(to));
    const std::size_t probsEnd = std::min(to, result.tokenLogProbs.size());
    if (from < probsEnd)
        segment.tokenLogProbs.assign(result.tokenLogProbs.begin() + std::ptrdiff_t(from),
                                     result.tokenLogProbs.begin() + std::ptrdiff_t(probsEnd));
    segment.temperature = result.temperature;
    segment.avgLogprob = result.avgLogProb;
    segment.compressionRatio = result.compressionRatio;
    segment.noSpeechProb = result.noSpeechProb;
    return segment;
}
} // namespace

std::pair<std::int64_t, std::optional<std::vector<TranscriptionSegment>>> SegmentSeeker::findSeekPointAndSegments(
    const DecodingResult &result, const DecodingOptions &options, std::int64_t allSegmentsCount,
    std::int64_t currentSeek, std::int64_t segmentSize, std::int64_t sampleRate, std::int64_t timeToken,
    std::int64_t /*specialToken*/, const WhisperTokenizer &tokenizer) const
{
    if (options.noSpeechThreshold && result.noSpeechProb > *options.noSpeechThreshold
        && (!options.logProbThreshold || !(result.avgLogProb > *options.logProbThreshold)))
        return {currentSeek + segmentSize, std::nullopt};

    const std::vector<std::int64_t> &tokens = result.tokens;
    const std::size_t count = tokens.size();
    auto isTimestamp = [&](std::size_t i) { return tokens[i] >= timeToken; };
    const bool singleTimestampEnding =
        count >= 3 && !isTimestamp(count - 3) && isTimestamp(count - 2) && !isTimestamp(count - 1);
    const bool noTimestampEnding =
        count >= 3 && !isTimestamp(count - 3) && !isTimestamp(count - 2) && !isTimestamp(count - 1);
    std::vector<std::size_t> cuts;
    for (std::size_t i = 1; i < count; ++i)
        if (isTimestamp(i) && isTimestamp(i - 1))
            cuts.push_back(i);

    const float windowStart = float(currentSeek) / float(sampleRate);
    std::vector<TranscriptionSegment> segments;

    if (cuts.empty()) {
        std::optional<std::int64_t> lastTime;
        for (std::int64_t token : tokens)
            if (token > timeToken)
                lastTime = token;
        const float duration = lastTime ? float(*lastTime - timeToken) * 0.02f : float(segmentSize) / float(sampleRate);
        TranscriptionSegment segment = segmentOf(result, 0, count);
        segment.id = allSegmentsCount;
        segment.seek = currentSeek;
        segment.start = windowStart;
        segment.end = windowStart + duration;
        segment.text = segmentText(segment.tokens, options, tokenizer);
        segments.push_back(std::move(segment));
        return {currentSeek + segmentSize, std::move(segments)};
    }

    if (singleTimestampEnding)
        cuts.push_back(count - 1); // one past the lone closing timestamp
    else if (noTimestampEnding)
        cuts.push_back(count);

    std::size_t previous = 0;
    for (std::size_t cut : cuts) {
        TranscriptionSegment segment = segmentOf(result, previous, cut);
        std::vector<std::int64_t> times;
        std::copy_if(segment.tokens.begin(), segment.tokens.end(), std::back_inserter(times),
                     [timeToken](std::int64_t t) { return t >= timeToken; });
        segment.id = allSegmentsCount + std::int64_t(segments.size());
        segment.seek = currentSeek;
        if (!times.empty()) {
            segment.start = windowStart + float(times.front() - timeToken) * 0.02f;
            segment.end = windowStart + float(times.back() - timeToken) * 0.02f;
        } else {
            segment.start = segment.end = windowStart;
        }
        segment.text = segmentText(segment.tokens, options, tokenizer);
        segments.push_back(std::move(segment));
        previous = cut;
    }

    // A window that ends on a lone closing timestamp said all there is to say
    // in it: the next window starts after it. Starting at that timestamp
    // instead would hear again the end of a sentence closed a little early,
    // and the sentence would come out twice. Only a window that ends on a
    // timestamp pair, whose second one opens a sentence that the window's
    // end cuts, is taken up again from that timestamp.
    std::int64_t nextSeek = currentSeek + segmentSize;
    if (!noTimestampEnding && !singleTimestampEnding) {
        const float position = float(tokens[cuts.back()] - timeToken);
        nextSeek = static_cast<std::int64_t>(float(currentSeek) + position * 0.02f * float(sampleRate));
    }
    return {nextSeek, std::move(segments)};
}

namespace {
[[noreturn]] void segmentingFailed(const char *message)
{
    throw WhisperError(WhisperError::Kind::segmentingFailed, message);
}

bool isAsciiSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string trimmed(const std::string &text)
{
    std::size_t begin = 0, end = text.size();
    while (begin < end && isAsciiSpace(text[begin]))
        ++begin;
    while (end > begin && isAsciiSpace(text[end - 1]))
        --end;
    return text.substr(begin, end - begin);
}

// A substring test; the empty text counts as contained in nothing.
bool contains(const std::string &punctuations, const std::string &text)
{
    return !text.empty() && punctuations.find(text) != std::string::npos;
}

// Two decimals, halves away from zero.
float round2(float value) { return std::round(value * 100.0f) / 100.0f; }

WordTiming joined(const WordTiming &first, const WordTiming &second, const WordTiming &timesOf)
{
    WordTiming word = timesOf;
    word.word = first.word + second.word;
    word.tokens = first.tokens;
    word.tokens.insert(word.tokens.end(), second.tokens.begin(), second.tokens.end());
    return word;
}
} // namespace

SegmentSeeker::AlignmentPath SegmentSeeker::dynamicTimeWarping(const MLMultiArray &matrix)
{
    if (matrix.shape().size() != 2)
        segmentingFailed("Invalid alignment matrix shape");
    const std::int64_t n = matrix.shape()[0];
    const std::int64_t m = matrix.shape()[1];
    if (n < 1 || m < 1)
        return {};
    const auto width = std::size_t(m + 1);
    const double inf = std::numeric_limits<double>::infinity();
    std::vector<double> cost(std::size_t(n + 1) * width, inf);
    std::vector<std::int8_t> trace(std::size_t(n + 1) * width, -1);
    cost[0] = 0;
    for (std::size_t j = 1; j < width; ++j)
        trace[j] = 2;
    for (std::int64_t i = 1; i <= n; ++i)
        trace[std::size_t(i) * width] = 1;
    for (std::int64_t i = 1; i <= n; ++i) {
        for (std::int64_t j = 1; j <= m; ++j) {
            const double x = matrix.value((i - 1) * m + (j - 1));
            const double c0 = cost[std::size_t(i - 1) * width + std::size_t(j - 1)];
            const double c1 = cost[std::size_t(i - 1) * width + std::size_t(j)];
            const double c2 = cost[std::size_t(i) * width + std::size_t(j - 1)];
            double picked = c2;
            std::int8_t code = 2; // every tie goes left
            if (c0 < c1 && c0 < c2) {
                picked = c0;
                code = 0;
            } else if (c1 < c0 && c1 < c2) {
                picked = c1;
                code = 1;
            }
            cost[std::size_t(i) * width + std::size_t(j)] = picked - x;
            trace[std::size_t(i) * width + std::size_t(j)] = code;
        }
    }
    AlignmentPath path;
    std::int64_t i = n, j = m;
    while (i > 0 || j > 0) {
        path.textIndices.push_back(i - 1);
        path.timeIndices.push_back(j - 1);
        switch (trace[std::size_t(i) * width + std::size_t(j)]) {
        case 0: --i; --j; break;
        case 1: --i; break;
        default: --j; break;
        }
    }
    std::reverse(path.textIndices.begin(), path.textIndices.end());
    std::reverse(path.timeIndices.begin(), path.timeIndices.end());
    return path;
}

std::vector<WordTiming> SegmentSeeker::findAlignment(const std::vector<std::int64_t> &wordTokenIds,
                                                     const MLMultiArray &alignmentWeights,
                                                     const std::vector<float> &tokenLogProbs,
                                                     const WhisperTokenizer &tokenizer)
{
    const AlignmentPath path = dynamicTimeWarping(alignmentWeights);
    const WhisperTokenizer::WordTokens split = tokenizer.splitToWordTokens(wordTokenIds);
    if (split.words.size() <= 1)
        return {};
    std::vector<float> startTimes{0.0f}, endTimes;
    for (std::size_t i = 1; i < path.textIndices.size(); ++i) {
        if (path.textIndices[i] != path.textIndices[i - 1]) {
            const float time = float(path.timeIndices[i]) * 0.02f;
            startTimes.push_back(time);
            endTimes.push_back(time);
        }
    }
    endTimes.push_back(path.timeIndices.empty() ? 1500 * 0.02f : float(path.timeIndices.back()) * 0.02f);

    std::vector<WordTiming> words;
    std::size_t position = 0;
    for (std::size_t w = 0; w < split.words.size() && w < split.wordTokens.size(); ++w) {
        const std::vector<std::int64_t> &tokens = split.wordTokens[w];
        const std::size_t last = position + tokens.size() - 1;
        // A word outside the lists (no tokens, or past a token without its
        // own log-probability) ends the window's words.
        if (tokens.empty() || position >= startTimes.size() || last >= endTimes.size() || last >= tokenLogProbs.size())
            break;
        float sum = 0;
        for (std::size_t k = position; k <= last; ++k)
            sum += tokenLogProbs[k];
        words.push_back(WordTiming{split.words[w], tokens, startTimes[position], endTimes[last],
                                   std::exp(sum / float(tokens.size()))});
        position += tokens.size();
    }
    return words;
}

std::pair<float, float> SegmentSeeker::calculateWordDurationConstraints(const std::vector<WordTiming> &alignment)
{
    std::vector<float> durations;
    for (const WordTiming &word : alignment)
        if (word.end - word.start > 0)
            durations.push_back(word.end - word.start);
    std::sort(durations.begin(), durations.end());
    const float median = durations.empty() ? 0.0f : durations[durations.size() / 2];
    const float constrained = std::min(median, 0.7f);
    return {constrained, constrained * 2};
}

std::vector<WordTiming> SegmentSeeker::truncateLongWordsAtSentenceBoundaries(std::vector<WordTiming> alignment,
                                                                             float maxDuration)
{
    static const std::set<std::string> marks = {".", "。", "!", "！", "?", "？"};
    for (std::size_t i = 1; i < alignment.size(); ++i) {
        WordTiming &word = alignment[i];
        if (word.end - word.start <= maxDuration)
            continue;
        if (marks.count(word.word))
            word.end = word.start + maxDuration;
        else if (marks.count(alignment[i - 1].word))
            word.start = word.end - maxDuration;
    }
    return alignment;
}

std::vector<WordTiming> SegmentSeeker::mergePunctuations(const std::vector<WordTiming> &alignment,
                                                         const std::string &prepended, const std::string &appended)
{
    if (alignment.empty())
        return {};
    std::vector<WordTiming> opened;
    if (!contains(prepended, trimmed(alignment.front().word)))
        opened.push_back(alignment.front());
    for (std::size_t i = 1; i < alignment.size(); ++i) {
        const WordTiming &previous = alignment[i - 1];
        const WordTiming &current = alignment[i];
        if (!previous.word.empty() && isAsciiSpace(previous.word.front())
            && contains(prepended, trimmed(previous.word))) {
            const WordTiming holder = opened.empty() ? previous : opened.back();
            const WordTiming word = joined(holder, current, current);
            if (opened.empty())
                opened.push_back(word);
            else
                opened.back() = word;
        } else {
            opened.push_back(current);
        }
    }
    if (opened.empty())
        return {};

    std::vector<WordTiming> closed{opened.front()};
    for (std::size_t i = 1; i < opened.size(); ++i) {
        const WordTiming &current = opened[i];
        const WordTiming &last = closed.back();
        if ((last.word.empty() || last.word.back() != ' ') && contains(appended, trimmed(current.word)))
            closed.back() = joined(last, current, last);
        else
            closed.push_back(current);
    }

    std::vector<WordTiming> kept;
    for (const WordTiming &word : closed)
        if (!word.word.empty() && prepended.find(word.word) == std::string::npos
            && appended.find(word.word) == std::string::npos)
            kept.push_back(word);
    return kept;
}

std::vector<TranscriptionSegment> SegmentSeeker::updateSegmentsWithWordTimings(
    std::vector<TranscriptionSegment> segments, const std::vector<WordTiming> &mergedAlignment, std::int64_t seek,
    float lastSpeechTimestamp, float median, float maxDuration, const WhisperTokenizer &tokenizer)
{
    const std::int64_t specialBegin = tokenizer.specialTokens().specialTokenBegin;
    const float seekTime = float(seek) / 16000.0f;
    std::size_t cursor = 0;
    float previousSegmentEnd = 0;
    for (std::size_t s = 0; s < segments.size(); ++s) {
        TranscriptionSegment &segment = segments[s];
        const auto textTokenCount = std::size_t(std::count_if(segment.tokens.begin(), segment.tokens.end(),
                                                               [&](std::int64_t t) { return t < specialBegin; }));
        std::vector<WordTiming> words;
        std::size_t taken = 0;
        while (cursor < mergedAlignment.size() && taken < textTokenCount) {
            const WordTiming &source = mergedAlignment[cursor++];
            std::vector<std::int64_t> kept;
            std::copy_if(source.tokens.begin(), source.tokens.end(), std::back_inserter(kept),
                         [&](std::int64_t t) { return t < specialBegin; });
            if (kept.empty())
                continue;
            WordTiming word;
            word.word = kept.size() != source.tokens.size() ? tokenizer.decode(kept) : source.word;
            word.tokens = kept;
            word.start = round2(seekTime + source.start);
            word.end = round2(seekTime + source.end);
            if (word.end - word.start < median * 0.25f) {
                std::optional<float> previousEnd;
                if (!words.empty())
                    previousEnd = words.back().end;
                else if (s > 0)
                    previousEnd = previousSegmentEnd;
                if (previousEnd && *previousEnd < word.start)
                    word.start = round2(word.start - std::min(median * 0.5f, word.start - *previousEnd));
            }
            word.probability = round2(source.probability);
            words.push_back(std::move(word));
            taken += kept.size();
        }

        if (!words.empty()) {
            WordTiming &w0 = words.front();
            WordTiming *w1 = words.size() > 1 ? &words[1] : nullptr;
            if (w0.end - lastSpeechTimestamp > median * 4
                && (w0.end - w0.start > maxDuration || (w1 && w1->end - w0.start > maxDuration * 2))) {
                if (w1 && w1->end - w1->start > maxDuration) {
                    const float boundary = std::max(w1->end * 0.5f, w1->end - maxDuration);
                    w0.end = boundary;
                    w1->start = boundary;
                }
                w0.start = std::max(w0.end - maxDuration, lastSpeechTimestamp);
            }
            if (segment.start < w0.end && w0.start < segment.start - 0.5f)
                w0.start = std::max(0.0f, std::min(segment.start, w0.end - median));
            else
                segment.start = w0.start;
            WordTiming &wl = words.back();
            if (wl.start < segment.end && segment.end + 0.5f < wl.end)
                wl.end = std::max(segment.end, wl.start + median);
            else
                segment.end = wl.end;
            lastSpeechTimestamp = segment.end;
        }
        segment.words = std::move(words);
        previousSegmentEnd = segment.end;
    }
    return segments;
}

std::vector<TranscriptionSegment> SegmentSeeker::addWordTimestamps(
    const std::vector<TranscriptionSegment> &segments, const MLMultiArray &alignmentWeights,
    const WhisperTokenizer &tokenizer, std::int64_t seek, const std::string &prependPunctuations,
    const std::string &appendPunctuations, float lastSpeechTimestamp) const
{
    std::vector<std::int64_t> wordTokenIds;
    std::vector<float> tokenLogProbs;
    for (const TranscriptionSegment &segment : segments) {
        for (std::size_t i = 0; i < segment.tokens.size(); ++i) {
            const std::int64_t token = segment.tokens[i];
            wordTokenIds.push_back(token);
            if (i < segment.tokenLogProbs.size()) {
                const auto found = segment.tokenLogProbs[i].find(token);
                if (found != segment.tokenLogProbs[i].end())
                    tokenLogProbs.push_back(found->second);
            }
        }
    }
    const std::vector<std::int64_t> &shape = alignmentWeights.shape();
    if (shape.empty())
        segmentingFailed("Invalid shape in alignmentWeights");
    const std::int64_t frames = shape.back();
    const auto rows = std::int64_t(wordTokenIds.size());
    if (rows == 0 || frames < 1)
        return segments;

    MLMultiArray matrix({rows, frames}, alignmentWeights.dataType());
    const std::int64_t available = frames > 0 ? alignmentWeights.count() / frames : 0;
    for (std::int64_t r = 0; r < std::min(rows, available); ++r)
        for (std::int64_t f = 0; f < frames; ++f)
            matrix.setValue(r * frames + f, alignmentWeights.value(r * frames + f));
    Logging::debug("Alignment weights shape: [" + std::to_string(rows) + ", " + std::to_string(frames) + "]");

    const std::vector<WordTiming> alignment = findAlignment(wordTokenIds, matrix, tokenLogProbs, tokenizer);
    const auto [median, maxDuration] = calculateWordDurationConstraints(alignment);
    std::vector<WordTiming> words = truncateLongWordsAtSentenceBoundaries(alignment, maxDuration);
    if (!words.empty())
        words = mergePunctuations(words, prependPunctuations, appendPunctuations);
    return updateSegmentsWithWordTimings(segments, words, seek, lastSpeechTimestamp, median, maxDuration, tokenizer);
}

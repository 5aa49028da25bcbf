// Online clustering of a one-hour meeting: 360 chunks of 10 s, three local
// speakers each, drawn from 8 voices whose embeddings carry noise.
#include "Sonexa/Diarizer/Clustering/SpeakerManager.h"
#include "Sonexa/Diarizer/Core/DiarizerConfig.h"
#include "Sonexa/Diarizer/Offline/Utils/VDSPOperations.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <vector>

namespace {

constexpr int voiceCount = 8;
constexpr int chunksPerHour = 360;
constexpr int speakersPerChunk = 3;

struct Assignment
{
    std::vector<float> embedding;
    float speechDuration;
};

// Every voice is a random direction; each embedding of it is that direction plus
// Gaussian noise of about half its length.
std::vector<std::vector<float>> makeVoices(std::mt19937 &random)
{
    std::normal_distribution<float> normal;
    std::vector<std::vector<float>> voices(voiceCount, std::vector<float>(SpeakerManager::embeddingSize));
    for (auto &voice : voices) {
        for (float &value : voice)
            value = normal(random);
        voice = VDSPOperations::l2Normalize(voice);
    }
    return voices;
}

std::vector<float> noisy(const std::vector<float> &voice, std::mt19937 &random)
{
    std::normal_distribution<float> noise(0.0f, 0.5f / 16.0f); // 256 values: a noise norm of about 0.5
    std::vector<float> embedding = voice;
    for (float &value : embedding)
        value += noise(random);
    return embedding;
}

std::vector<Assignment> makeMeeting(std::mt19937 &random, const std::vector<std::vector<float>> &voices)
{
    std::uniform_real_distribution<float> duration(1.0f, 8.0f);
    std::vector<int> order(voiceCount);
    std::vector<Assignment> meeting;
    for (int chunk = 0; chunk < chunksPerHour; ++chunk) {
        for (int i = 0; i < voiceCount; ++i)
            order[i] = i;
        std::shuffle(order.begin(), order.end(), random);
        for (int local = 0; local < speakersPerChunk; ++local)
            meeting.push_back({noisy(voices[order[local]], random), duration(random)});
    }
    return meeting;
}

void BM_OneHourMeeting(benchmark::State &state)
{
    std::mt19937 random(42);
    const auto voices = makeVoices(random);
    const auto meeting = makeMeeting(random, voices);
    std::size_t speakersFound = 0;
    double seconds = 0;
    for (auto _ : state) {
        SpeakerManager registry = SpeakerManager::forConfig(DiarizerConfig::defaultConfig());
        const auto start = std::chrono::steady_clock::now();
        for (const Assignment &assignment : meeting)
            benchmark::DoNotOptimize(registry.assignSpeaker(assignment.embedding, assignment.speechDuration));
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        speakersFound = registry.speakerCount();
    }
    const double assignments = double(meeting.size()) * double(state.iterations());
    state.counters["us_per_assignment"] = seconds / assignments * 1e6;
    state.counters["ms_per_hour"] = seconds / double(state.iterations()) * 1e3;
    state.counters["speakers_found"] = double(speakersFound);
}
BENCHMARK(BM_OneHourMeeting)->Unit(benchmark::kMillisecond);

// The steady state: 8 speakers that already hold 50 raw embeddings each.
void BM_AssignToFullRegistry(benchmark::State &state)
{
    std::mt19937 random(7);
    const auto voices = makeVoices(random);
    SpeakerManager registry = SpeakerManager::forConfig(DiarizerConfig::defaultConfig());
    for (int round = 0; round < 60; ++round)
        for (const auto &voice : voices)
            registry.assignSpeaker(noisy(voice, random), 3.0f);
    std::vector<std::vector<float>> embeddings;
    for (int i = 0; i < 1024; ++i)
        embeddings.push_back(noisy(voices[std::size_t(i) % voices.size()], random));

    std::size_t fullSpeakers = 0;
    for (const Speaker &speaker : registry.getSpeakerList())
        fullSpeakers += speaker.rawEmbeddings.size() == Speaker::maxRawEmbeddings;
    std::size_t next = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(registry.assignSpeaker(embeddings[next], 3.0f));
        next = (next + 1) % embeddings.size();
    }
    state.counters["speakers"] = double(registry.speakerCount());
    state.counters["speakers_with_50_raw"] = double(fullSpeakers);
}
BENCHMARK(BM_AssignToFullRegistry)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();

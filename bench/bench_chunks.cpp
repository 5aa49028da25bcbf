// Packing 120 frames of 1536x864 into a sealed chunk, the chunk's size against
// the sealed JPEGs it replaces, and reading single frames back (cold and cached),
// on synthetic screen-like frames. Then, on those and on 120 real screens of a
// scrolling terminal (made by bench/capture-terminal-screens; LUMORA_BENCH_SCREENS
// names another folder of PNGs), a summary per corpus: bytes per frame against
// the sealed JPEGs, the CPU time of packing, and how well the text recognised
// from frames read back out of the chunk agrees with the text recognised from
// their JPEGs, for the encoder's settings and for a few others beside them.
// The chunk manager's settings are set against the former ones in one line:
// bytes, agreement and the CPU of packing (medians of interleaved runs).
// LUMORA_BENCH_SKIP_SYNTHETIC=1 summarises the real screens only.
#include "Platform/Core/FileIO.h"
#include "Platform/Core/WorkerPool.h"
#include "Platform/Media/Image.h"
#include "Platform/Media/TextRecognizer.h"
#include "Platform/Media/VideoDecoder.h"
#include "Platform/Media/VideoEncoder.h"
#include "Security/EncryptionKeyManager.h"
#include "Security/FileEncryptor.h"
#include "Storage/ChunkManager.h"
#include "Storage/FrameStore.h"

#include "RealScreens.h"
#include "RecognitionAgreement.h"

#include <benchmark/benchmark.h>

#include <QImage>

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>

namespace {

using RecognitionAgreement::agreement;
using RecognitionAgreement::recognisedWords;

constexpr int frameCount = 120;

// A 1920x1080 desktop: a title bar, a side bar, a window of text lines in a
// pseudo-font and a coloured picture; each frame scrolls the text by one line,
// edits a few words and moves the pointer, like a screen captured every 5 seconds.
Image screenLikeFrame(int index)
{
    constexpr int width = 1920, height = 1080;
    Image image = Image::filled(width, height, 0xf4, 0xf2, 0xf0);
    const auto fill = [&](int x0, int y0, int x1, int y1, std::uint8_t b, std::uint8_t g, std::uint8_t r) {
        for (int y = std::max(0, y0); y < std::min(height, y1); ++y)
            for (int x = std::max(0, x0); x < std::min(width, x1); ++x) {
                std::uint8_t *p = image.row(y) + 4 * x;
                p[0] = b, p[1] = g, p[2] = r;
            }
    };
    fill(0, 0, width, 28, 0x30, 0x30, 0x30);         // top bar
    fill(0, 28, 260, height, 0xe0, 0xd8, 0xd0);      // side bar
    fill(1380, 120, 1860, 480, 0, 0, 0);             // picture area
    for (int y = 120; y < 480; ++y)
        for (int x = 1380; x < 1860; ++x) {
            std::uint8_t *p = image.row(y) + 4 * x;
            p[0] = std::uint8_t((x * 3 + y) / 7), p[1] = std::uint8_t(y / 2), p[2] = std::uint8_t(x / 8);
        }

    // Glyphs: 5x7 random bit patterns drawn at 2x into 9x16 cells.
    std::mt19937 glyphs(7);
    std::vector<std::uint64_t> font(96);
    for (std::uint64_t &glyph : font)
        glyph = glyphs();
    const auto drawLine = [&](int x, int y, int lineNumber, int maxChars, std::uint8_t ink) {
        std::mt19937 words(std::uint32_t(lineNumber * 7919));
        const int length = 20 + int(words() % std::uint32_t(maxChars - 20));
        for (int c = 0; c < length; ++c) {
            const std::uint32_t code = words() % 96;
            if (code < 14)
                continue; // a blank between words
            const std::uint64_t glyph = font[code];
            for (int gy = 0; gy < 7; ++gy)
                for (int gx = 0; gx < 5; ++gx)
                    if (glyph >> (gy * 5 + gx) & 1)
                        fill(x + c * 9 + gx * 1, y + gy * 2, x + c * 9 + gx + 1, y + gy * 2 + 2, ink, ink, ink);
        }
    };
    for (int line = 0; line < 58; ++line)
        drawLine(300, 60 + line * 17, line + index + (line % 9 == 0 ? index * 1000 : 0), 115, 0x20);
    for (int item = 0; item < 30; ++item)
        drawLine(16, 60 + item * 30, 100000 + item, 26, 0x50);
    const int pointerX = 400 + (index * 37) % 1200, pointerY = 200 + (index * 53) % 700;
    fill(pointerX, pointerY, pointerX + 12, pointerY + 18, 0, 0, 0);
    return image;
}

std::int64_t fileSize(const std::filesystem::path &path)
{
    std::error_code ignored;
    return std::int64_t(std::filesystem::file_size(path, ignored));
}

// Resident memory figures of this process in MiB: "VmHWM" (peak) or "VmRSS".
double memoryMiB(const std::string &field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field + ":", 0) == 0)
            return std::stod(line.substr(field.size() + 1)) / 1024.0;
    return 0;
}

void resetPeakMemory()
{
    std::ofstream("/proc/self/clear_refs") << "5";
}

// A data root with 120 stored frames, shared by all benchmarks of this run.
struct Setup
{
    std::filesystem::path root;
    std::unique_ptr<EncryptionKeyManager> keys;
    std::unique_ptr<FileEncryptor> encryptor;
    std::unique_ptr<FrameStore> frameStore;
    std::vector<ChunkManager::Frame> frames;
    std::int64_t jpegBytes = 0;
    std::optional<std::string> chunkPath;

    Setup()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "lumora-bench-XXXXXX").string();
        root = ::mkdtemp(pattern.data());
        keys = std::make_unique<EncryptionKeyManager>(root);
        encryptor = std::make_unique<FileEncryptor>(*keys);
        frameStore = std::make_unique<FrameStore>(root / "frames", *encryptor);
        const auto start = std::chrono::system_clock::time_point(std::chrono::seconds(1741352730));
        for (int i = 0; i < frameCount; ++i) {
            const auto time = start + std::chrono::seconds(5 * i);
            const std::string path = *frameStore->saveFrame(screenLikeFrame(i), time);
            jpegBytes += fileSize(frameStore->fullPath(path).string() + ".enc");
            frames.push_back({path, time});
        }
    }
    ~Setup()
    {
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }

    std::unique_ptr<ChunkManager> manager() const
    {
        return std::make_unique<ChunkManager>(root / "chunks", *frameStore, *encryptor);
    }
};

Setup &setup()
{
    static Setup instance;
    return instance;
}

void BM_PackChunk(benchmark::State &state)
{
    Setup &s = setup();
    const std::unique_ptr<ChunkManager> manager = s.manager();
    const double rssBefore = memoryMiB("VmRSS");
    double peak = 0;
    for (auto _ : state) {
        resetPeakMemory();
        s.chunkPath = manager->encodeFramesToChunk(s.frames, s.frames.front().timestamp);
        peak = std::max(peak, memoryMiB("VmHWM"));
        if (!s.chunkPath)
            state.SkipWithError("no chunk was made");
    }
    const std::int64_t chunkBytes = fileSize(manager->baseDirectory() / (s.chunkPath.value_or("") + ".enc"));
    state.counters["peak_rss_MiB"] = peak;
    state.counters["peak_over_start_MiB"] = peak - rssBefore;
    state.counters["chunk_B_per_frame"] = double(chunkBytes) / frameCount;
    state.counters["jpeg_B_per_frame"] = double(s.jpegBytes) / frameCount;
    state.counters["chunk_to_jpeg"] = double(chunkBytes) / double(s.jpegBytes);
}
BENCHMARK(BM_PackChunk)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime()->Iterations(3);

void BM_ExtractFrameCold(benchmark::State &state)
{
    Setup &s = setup();
    if (!s.chunkPath)
        s.chunkPath = s.manager()->encodeFramesToChunk(s.frames, s.frames.front().timestamp);
    const int index = int(state.range(0));
    for (auto _ : state) {
        const std::unique_ptr<ChunkManager> manager = s.manager(); // an empty cache every time
        if (!manager->extractFrame(*s.chunkPath, index))
            state.SkipWithError("no frame");
    }
}
BENCHMARK(BM_ExtractFrameCold)->Arg(0)->Arg(29)->Arg(60)->Arg(119)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

void BM_ExtractFrameCached(benchmark::State &state)
{
    Setup &s = setup();
    if (!s.chunkPath)
        s.chunkPath = s.manager()->encodeFramesToChunk(s.frames, s.frames.front().timestamp);
    const std::unique_ptr<ChunkManager> manager = s.manager();
    manager->extractFrame(*s.chunkPath, 29);
    for (auto _ : state)
        benchmark::DoNotOptimize(manager->extractFrame(*s.chunkPath, 29));
}
BENCHMARK(BM_ExtractFrameCached)->Unit(benchmark::kMicrosecond);

// User plus system CPU seconds of every thread of this process so far.
double processCpuSeconds()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval &time) { return double(time.tv_sec) + double(time.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// A corpus of full-size screens stored through the frame store, as the capture
// path stores them.
struct Corpus
{
    std::string name;
    std::filesystem::path root;
    std::unique_ptr<EncryptionKeyManager> keys;
    std::unique_ptr<FileEncryptor> encryptor;
    std::unique_ptr<FrameStore> frameStore;
    std::vector<ChunkManager::Frame> frames;
    std::int64_t sealedJpegBytes = 0;

    Corpus(std::string corpusName, const std::function<std::optional<Image>(int)> &screen, int count)
        : name(std::move(corpusName))
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "lumora-bench-XXXXXX").string();
        root = ::mkdtemp(pattern.data());
        keys = std::make_unique<EncryptionKeyManager>(root);
        encryptor = std::make_unique<FileEncryptor>(*keys);
        frameStore = std::make_unique<FrameStore>(root / "frames", *encryptor);
        const auto start = std::chrono::system_clock::time_point(std::chrono::seconds(1741352730));
        for (int i = 0; i < count; ++i) {
            const std::optional<Image> image = screen(i);
            if (!image)
                break;
            const auto time = start + std::chrono::seconds(5 * i);
            const std::string path = *frameStore->saveFrame(*image, time);
            sealedJpegBytes += fileSize(frameStore->fullPath(path).string() + ".enc");
            frames.push_back({path, time});
        }
    }
    ~Corpus()
    {
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }
};

// The first 120 real screens.
std::vector<std::filesystem::path> realScreenFiles()
{
    std::vector<std::filesystem::path> files = RealScreens::files(LUMORA_BENCH_SCREENS_DIR);
    if (files.size() > std::size_t(frameCount))
        files.resize(std::size_t(frameCount));
    return files;
}

struct Candidate
{
    std::string name;
    VideoEncoder::Settings settings;
    // The chunk manager's settings and the ones they replaced are compared.
    enum class Role { other, former, current };
    Role role = Role::other;
};

// The settings the chunk manager used before these: one reference frame.
VideoEncoder::Settings formerSettings(int width, int height)
{
    VideoEncoder::Settings settings{width, height};
    settings.referenceFrames = 1;
    return settings;
}

// The encoder's own settings (as the chunk manager uses them), the ones they
// replaced, the earlier average-rate settings and constant-quality ones with
// the preset's short motion search, and other rate factors and presets beside
// them.
std::vector<Candidate> candidates(int width, int height)
{
    const auto make = [&](VideoEncoder::Settings::RateControl control, int crf, const char *preset) {
        VideoEncoder::Settings settings;
        settings.width = width;
        settings.height = height;
        settings.rateControl = control;
        settings.constantRateFactor = crf;
        settings.preset = preset;
        return settings;
    };
    using RC = VideoEncoder::Settings::RateControl;
    const VideoEncoder::Settings standard{width, height};
    const auto presetSearch = [](VideoEncoder::Settings settings) {
        settings.motionSearchRange = 0;
        settings.referenceFrames = 0;
        return settings;
    };
    // The former constant-quality settings let x264 place key frames at scene
    // cuts too ("ultrafast" never does).
    const auto sceneCuts = [](VideoEncoder::Settings settings) {
        settings.encoderOptions = "scenecut=40";
        return settings;
    };
    std::vector<Candidate> list = {
        {"average 2 Mbit/s, ultrafast (before)", presetSearch(make(RC::average, 0, "ultrafast"))},
        {"crf 20, veryfast, preset's search (before)", sceneCuts(presetSearch(make(RC::cappedQuality, 20, "veryfast")))},
        {"crf 20, superfast, 1 reference (former)", formerSettings(width, height), Candidate::Role::former},
        {"chunk manager's settings (crf " + std::to_string(standard.constantRateFactor) + ", " + standard.preset + ", " +
             std::to_string(standard.referenceFrames) + " refs)",
         standard, Candidate::Role::current},
    };
    // e.g. "24,27,30,33", with a preset of its own: "22,24/faster", and with
    // more of x264's options: "20/superfast/aq-mode=2:psy=0" (entries split at
    // ","); the other settings are the chunk manager's ("ref=1" overrides them).
    // LUMORA_BENCH_SWEEP_ONLY=1 leaves the fixed candidates above out.
    const char *extra = std::getenv("LUMORA_BENCH_CRF_SWEEP");
    if (const char *only = std::getenv("LUMORA_BENCH_SWEEP_ONLY"); only && *only == '1' && extra && *extra)
        list.clear();
    std::istringstream values(extra ? extra : "");
    for (std::string value; std::getline(values, value, ',');) {
        if (value.empty())
            continue;
        const std::size_t slash = value.find('/');
        const std::size_t second = slash == std::string::npos ? slash : value.find('/', slash + 1);
        const std::string crf = value.substr(0, slash);
        const std::string preset = slash == std::string::npos ? standard.preset
                                                              : value.substr(slash + 1, second - slash - 1);
        const std::string options = second == std::string::npos ? std::string() : value.substr(second + 1);
        Candidate candidate{"crf " + crf + ", " + preset + (options.empty() ? "" : ", " + options),
                            make(RC::cappedQuality, std::stoi(crf), preset.c_str())};
        candidate.settings.encoderOptions = options;
        list.push_back(std::move(candidate));
    }
    return list;
}

// Encodes the corpus's JPEGs with some settings; the sealed chunk's size and the
// CPU seconds of the encode alone (the JPEGs are decoded beforehand).
struct Encoded
{
    Bytes video;
    std::int64_t sealedBytes = 0;
    double cpuSeconds = 0;
};

Encoded encodeWith(const Corpus &corpus, const std::vector<Image> &pictures, const VideoEncoder::Settings &settings)
{
    Encoded result;
    const double before = processCpuSeconds();
    VideoEncoder encoder(settings);
    encoder.start();
    for (std::size_t i = 0; i < pictures.size(); ++i)
        encoder.append(pictures[i], std::int64_t(i));
    result.video = encoder.finish();
    result.cpuSeconds = processCpuSeconds() - before;
    result.sealedBytes = std::int64_t(corpus.encryptor->encrypt(result.video).size());
    return result;
}

// Packs the corpus as the chunk manager does (loads each stored frame, makes it
// the video's size, encodes, seals) with some settings: the CPU seconds of it all.
double packingCpuSeconds(const Corpus &corpus, const VideoEncoder::Settings &settings)
{
    const double before = processCpuSeconds();
    VideoEncoder encoder(settings);
    encoder.start();
    for (std::size_t i = 0; i < corpus.frames.size(); ++i) {
        Image image = *corpus.frameStore->loadImage(corpus.frames[i].imagePath);
        if (image.width != settings.width || image.height != settings.height)
            image = *ImageIO::scaled(image, settings.width, settings.height);
        encoder.append(image, std::int64_t(i));
    }
    benchmark::DoNotOptimize(corpus.encryptor->encrypt(encoder.finish()));
    return processCpuSeconds() - before;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// The CPU of packing with the former and with the chunk manager's settings,
// in turns (the order alternating), so that a change in the machine's load
// falls on both: LUMORA_BENCH_PACK_ROUNDS rounds, 3 unless set (0 skips it).
void comparePacking(const Corpus &corpus, int width, int height)
{
    const char *roundsText = std::getenv("LUMORA_BENCH_PACK_ROUNDS");
    const int rounds = roundsText ? std::atoi(roundsText) : 3;
    if (rounds <= 0)
        return;
    const VideoEncoder::Settings former = formerSettings(width, height);
    const VideoEncoder::Settings current{width, height};
    std::vector<double> formerCpu, currentCpu;
    for (int round = 0; round < rounds; ++round) {
        if (round % 2 == 0)
            formerCpu.push_back(packingCpuSeconds(corpus, former));
        currentCpu.push_back(packingCpuSeconds(corpus, current));
        if (round % 2 == 1)
            formerCpu.push_back(packingCpuSeconds(corpus, former));
    }
    const double before = median(formerCpu), after = median(currentCpu);
    std::printf("  packing CPU per chunk (load, encode, seal), median of %d interleaved runs each: former settings "
                "%.2f s, the chunk manager's %.2f s (%.2f x)\n",
                rounds, before, after, after / before);
}

struct Outcome
{
    double bytesToJpeg = 0;
    std::optional<double> agreement;
};

// The chunk manager's settings against the ones they replaced, in one line.
void compareOutcomes(const std::optional<Outcome> &former, const std::optional<Outcome> &current)
{
    if (!former || !current)
        return;
    std::printf("  the chunk manager's settings against the former ones: %.3f of their bytes (%.3f -> %.3f x the "
                "sealed JPEGs)",
                current->bytesToJpeg / former->bytesToJpeg, former->bytesToJpeg, current->bytesToJpeg);
    if (former->agreement && current->agreement)
        std::printf(", agreement %.3f -> %.3f", *former->agreement, *current->agreement);
    std::printf("\n");
}

enum class Agreement { measured, skipped };

void summarise(const Corpus &corpus, Agreement measure)
{
    const int count = int(corpus.frames.size());
    if (count == 0)
        return;
    std::printf("\n%s: %d frames, sealed JPEGs %.0f B per frame\n", corpus.name.c_str(), count,
                double(corpus.sealedJpegBytes) / count);

    // Packing as the scheduler does it: load, scale, encode, seal, write.
    ChunkManager manager(corpus.root / "chunks", *corpus.frameStore, *corpus.encryptor);
    const double cpuBefore = processCpuSeconds();
    const auto wallBefore = std::chrono::steady_clock::now();
    const std::optional<std::string> chunk = manager.encodeFramesToChunk(corpus.frames, corpus.frames.front().timestamp);
    const double packCpu = processCpuSeconds() - cpuBefore;
    const double packWall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBefore).count();
    if (!chunk) {
        std::printf("  packing failed\n");
        return;
    }
    const std::int64_t chunkBytes = fileSize(manager.baseDirectory() / (*chunk + ".enc"));
    std::printf("  packed by the chunk manager: %.0f B per frame, %.3f x the sealed JPEGs (target <= 0.4 on real "
                "screens); packing CPU %.2f s (target <= 3 s), wall %.2f s\n",
                double(chunkBytes) / count, double(chunkBytes) / double(corpus.sealedJpegBytes), packCpu, packWall);

    // The frames as stored, then the same frames read back from each encode.
    std::vector<Image> pictures;
    for (const ChunkManager::Frame &frame : corpus.frames) {
        Image image = *corpus.frameStore->loadImage(frame.imagePath);
        const int width = image.width & ~1, height = image.height & ~1;
        pictures.push_back(image.width == width && image.height == height ? std::move(image)
                                                                          : *ImageIO::scaled(image, width, height));
    }
    // LUMORA_BENCH_AGREEMENT_FRAMES=0 lists sizes and CPU only (a quick sweep).
    const char *sampleText = std::getenv("LUMORA_BENCH_AGREEMENT_FRAMES");
    if (sampleText && std::atoi(sampleText) == 0)
        measure = Agreement::skipped;
    const int width = pictures.front().width, height = pictures.front().height;
    comparePacking(corpus, width, height);
    std::optional<Outcome> former, current;
    const auto keep = [&](const Candidate &candidate, const Outcome &outcome) {
        if (candidate.role == Candidate::Role::former)
            former = outcome;
        else if (candidate.role == Candidate::Role::current)
            current = outcome;
    };
    if (measure == Agreement::skipped) {
        // Sizes only: recognising the synthetic frames' random glyphs finds no words
        // and takes minutes a frame.
        for (const Candidate &candidate : candidates(width, height)) {
            Encoded encoded;
            try {
                encoded = encodeWith(corpus, pictures, candidate.settings);
            } catch (const std::exception &error) {
                std::printf("    %-44s failed: %s\n", candidate.name.c_str(), error.what());
                continue;
            }
            const double ratio = double(encoded.sealedBytes) / double(corpus.sealedJpegBytes);
            std::printf("    %-44s %8.0f B/frame %6.3f x JPEG  encode CPU %5.2f s\n", candidate.name.c_str(),
                        double(encoded.sealedBytes) / count, ratio, encoded.cpuSeconds);
            keep(candidate, {ratio, std::nullopt});
        }
        compareOutcomes(former, current);
        return;
    }
    const int samples = std::clamp(sampleText ? std::atoi(sampleText) : 8, 1, count);
    std::vector<int> sampled;
    for (int k = 0; k < samples; ++k)
        sampled.push_back(int((std::int64_t(k) * count) / samples + (count / samples) / 2) % count);

    // Recognition runs on a few threads, each with engines of its own.
    WorkerPool recognisers(3);
    const auto recogniseAll = [&](const std::vector<Image> &images) {
        std::vector<std::future<std::map<std::string, int>>> pending;
        for (const Image &image : images)
            pending.push_back(recognisers.async([&image] { return recognisedWords(image); }));
        std::vector<std::map<std::string, int>> words;
        for (auto &future : pending)
            words.push_back(future.get());
        return words;
    };
    std::vector<Image> jpegSamples;
    for (int index : sampled)
        jpegSamples.push_back(pictures[std::size_t(index)]);
    const std::vector<std::map<std::string, int>> jpegWords = recogniseAll(jpegSamples);
    int jpegWordCount = 0;
    for (const auto &words : jpegWords)
        for (const auto &entry : words)
            jpegWordCount += entry.second;
    std::printf("  recognition agreement on %d sampled frames (%d words from their JPEGs), 1 = same text:\n",
                samples, jpegWordCount);

    for (const Candidate &candidate : candidates(width, height)) {
        Encoded encoded;
        try {
            encoded = encodeWith(corpus, pictures, candidate.settings);
        } catch (const std::exception &error) {
            std::printf("    %-44s failed: %s\n", candidate.name.c_str(), error.what());
            continue;
        }
        std::vector<Image> readBack;
        VideoDecoder decoder(encoded.video);
        for (int index : sampled)
            readBack.push_back(decoder.frameAt(index));
        const std::vector<std::map<std::string, int>> words = recogniseAll(readBack);
        double sum = 0, worst = 1;
        for (std::size_t k = 0; k < words.size(); ++k) {
            const double value = agreement(jpegWords[k], words[k]);
            sum += value;
            worst = std::min(worst, value);
        }
        const double ratio = double(encoded.sealedBytes) / double(corpus.sealedJpegBytes);
        const double mean = sum / double(words.size());
        std::printf("    %-44s %8.0f B/frame %6.3f x JPEG  encode CPU %5.2f s  agreement mean %.3f, worst %.3f\n",
                    candidate.name.c_str(), double(encoded.sealedBytes) / count, ratio, encoded.cpuSeconds, mean,
                    worst);
        keep(candidate, {ratio, mean});
    }
    compareOutcomes(former, current);
}

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    if (const char *skip = std::getenv("LUMORA_BENCH_SKIP_SUMMARY"); skip && *skip == '1')
        return 0;
    if (const char *skip = std::getenv("LUMORA_BENCH_SKIP_SYNTHETIC"); !skip || *skip != '1')
        summarise(Corpus("synthetic screen-like frames",
                         [](int i) { return std::optional<Image>(screenLikeFrame(i)); }, frameCount),
                  Agreement::skipped);
    const std::vector<std::filesystem::path> files = realScreenFiles();
    if (files.empty()) {
        std::printf("\nreal screens: none found (make them with bench/capture-terminal-screens %s)\n",
                    LUMORA_BENCH_SCREENS_DIR);
        return 0;
    }
    summarise(Corpus("real screens of a scrolling terminal", [&](int i) { return RealScreens::load(files[std::size_t(i)]); },
                     int(files.size())),
              Agreement::measured);
    return 0;
}

// Saving a frame (scale to 0.8, JPEG 85, seal, durable write) against a bare
// libjpeg-turbo encode of the same scaled image, in CPU time of every thread of
// the process (scaling included), and the seal throughput. With real screens
// (bench/capture-terminal-screens), how legible the stored frames stay: text
// recognised from the stored JPEG against text recognised from the full-size
// screen, for the frame store's scaling and for Qt's smooth scaling beside it.
#include "Platform/Core/Crypto.h"
#include "Platform/Core/ProcessSettings.h"
#include "Platform/Core/WorkerPool.h"
#include "Platform/Media/Image.h"
#include "Platform/Media/TextRecognizer.h"
#include "Security/EncryptionKeyManager.h"
#include "Security/FileEncryptor.h"
#include "Storage/FrameStore.h"

#include <QImage>
#include <turbojpeg.h>

#include <sys/resource.h>

#include "RealScreens.h"
#include "RecognitionAgreement.h"

#include <benchmark/benchmark.h>
#include <cstdlib>
#include <filesystem>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <sstream>
#include <random>
#include <vector>

namespace {

using RecognitionAgreement::agreement;
using RecognitionAgreement::recognisedWords;

// A screen-like picture: light background, rows of dark word-sized blocks.
Image screenLike(int width, int height)
{
    Image image = Image::filled(width, height, 245, 245, 245);
    std::mt19937 random(42);
    for (int line = 20; line + 14 < height; line += 22) {
        int x = 16;
        while (x < width - 80) {
            const int word = 12 + int(random() % 60);
            for (int y = line; y < line + 13; ++y)
                for (int dx = 0; dx < word; ++dx)
                    if ((random() & 3) != 0) {
                        std::uint8_t *pixel = image.row(y) + 4 * (x + dx);
                        pixel[0] = pixel[1] = pixel[2] = std::uint8_t(30 + random() % 40);
                    }
            x += word + 7;
        }
    }
    return image;
}

struct Fixture
{
    std::filesystem::path root;
    EncryptionKeyManager keys;
    FileEncryptor encryptor;
    FrameStore store;
    Fixture()
        : root(std::filesystem::temp_directory_path() / ("lumora-bench-" + std::to_string(::getpid()))),
          keys(root), encryptor(keys), store(root / "frames", encryptor)
    {
    }
    ~Fixture() { std::filesystem::remove_all(root); }
};

Fixture &fixture()
{
    static Fixture instance;
    return instance;
}

void SaveFrame(benchmark::State &state)
{
    const Image frame = screenLike(int(state.range(0)), int(state.range(1)));
    auto time = std::chrono::system_clock::now();
    for (auto _ : state) {
        time += std::chrono::milliseconds(1);
        benchmark::DoNotOptimize(fixture().store.saveFrame(frame, time));
    }
}

void BareJpegOfScaledFrame(benchmark::State &state)
{
    const Image frame = screenLike(int(state.range(0)), int(state.range(1)));
    const auto small = ImageIO::scaled(frame, int(frame.width * 0.8), int(frame.height * 0.8));
    for (auto _ : state)
        benchmark::DoNotOptimize(ImageIO::encodeJpeg(*small, FrameStore::jpegQuality));
}

void Seal(benchmark::State &state)
{
    const Bytes plain = Crypto::randomBytes(std::size_t(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(fixture().encryptor.encrypt(plain));
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

} // namespace

BENCHMARK(SaveFrame)->Args({1920, 1080})->Args({2880, 1800})->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BareJpegOfScaledFrame)->Args({1920, 1080})->Args({2880, 1800})->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(Seal)->Arg(300 << 10)->Arg(16 << 20)->Unit(benchmark::kMillisecond);

namespace {

// User plus system CPU seconds of every thread of this process so far.
double processCpuSeconds()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval &time) { return double(time.tv_sec) + double(time.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// libjpeg-turbo alone: the same quality, subsampling and DCT as the frame store.
Bytes bareTurboJpeg(const Image &image)
{
    std::unique_ptr<void, int (*)(tjhandle)> handle(tjInitCompress(), &tjDestroy);
    unsigned char *buffer = nullptr;
    unsigned long size = 0;
    tjCompress2(handle.get(), image.pixels.data(), image.width, image.bytesPerRow, image.height, TJPF_BGRX, &buffer,
                &size, TJSAMP_420, FrameStore::jpegQuality, TJFLAG_FASTDCT);
    Bytes bytes(buffer, buffer + size);
    tjFree(buffer);
    return bytes;
}

// CPU milliseconds per run of `work`, the median of 7 batches of 5 runs.
double cpuMillisecondsPerRun(const std::function<void()> &work)
{
    std::vector<double> batches;
    for (int batch = 0; batch < 7; ++batch) {
        const double before = processCpuSeconds();
        for (int i = 0; i < 5; ++i)
            work();
        batches.push_back((processCpuSeconds() - before) * 1000.0 / 5);
    }
    std::sort(batches.begin(), batches.end());
    return batches[batches.size() / 2];
}

// The ratio the save is judged by: CPU per save over CPU per bare encode.
void printRatios()
{
    std::printf("\nCPU time of every thread of the process (median of 7 batches of 5; target: save <= 1.5 x bare)\n");
    for (const auto &[width, height] : {std::pair{1920, 1080}, std::pair{2880, 1800}}) {
        const Image frame = screenLike(width, height);
        const auto small = ImageIO::scaled(frame, int(width * 0.8), int(height * 0.8));
        auto time = std::chrono::system_clock::now();
        const double save = cpuMillisecondsPerRun([&] {
            time += std::chrono::milliseconds(1);
            fixture().store.saveFrame(frame, time);
        });
        const double scale = cpuMillisecondsPerRun(
            [&] { benchmark::DoNotOptimize(ImageIO::scaled(frame, int(width * 0.8), int(height * 0.8))); });
        const double bare = cpuMillisecondsPerRun([&] { benchmark::DoNotOptimize(bareTurboJpeg(*small)); });
        std::printf("  %dx%d: save %.2f ms CPU (of which scaling %.2f ms), bare libjpeg-turbo encode %.2f ms CPU, "
                    "ratio %.2f\n",
                    width, height, save, scale, bare, save / bare);
    }
}

// Qt's smooth scaling, which the frame store used before.
Image qtSmoothlyScaled(const Image &image, int width, int height)
{
    const QImage source(image.pixels.data(), image.width, image.height, image.bytesPerRow, QImage::Format_RGB32);
    const QImage small = source.scaled(width, height, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    Image result = Image::filled(width, height, 0, 0, 0);
    for (int y = 0; y < height; ++y)
        std::memcpy(result.row(y), small.constScanLine(y), std::size_t(result.bytesPerRow));
    return result;
}

void printLegibility()
{
    const std::filesystem::path path = RealScreens::folder(LUMORA_BENCH_SCREENS_DIR);
    const std::vector<std::filesystem::path> files = RealScreens::files(LUMORA_BENCH_SCREENS_DIR);
    if (files.empty()) {
        std::printf("\nlegibility: no real screens (make them with bench/capture-terminal-screens %s)\n",
                    path.c_str());
        return;
    }
    const char *sampleText = std::getenv("LUMORA_BENCH_AGREEMENT_FRAMES");
    const std::size_t samples = std::clamp<std::size_t>(sampleText ? std::size_t(std::atoi(sampleText)) : 6, 1,
                                                        files.size());
    WorkerPool recognisers(3);
    struct Sample
    {
        std::future<std::map<std::string, int>> full, store, qt;
    };
    std::vector<Sample> pending;
    for (std::size_t k = 0; k < samples; ++k) {
        const auto screen = std::make_shared<Image>(*RealScreens::load(files[k * files.size() / samples]));
        const int width = int(screen->width * FrameStore::scale), height = int(screen->height * FrameStore::scale);
        const auto throughJpeg = [](const Image &image) {
            return *ImageIO::decode(*ImageIO::encodeJpeg(image, FrameStore::jpegQuality));
        };
        Sample sample;
        sample.full = recognisers.async([screen] { return recognisedWords(*screen); });
        sample.store = recognisers.async([=] {
            return recognisedWords(*ImageIO::decode(*ImageIO::scaledJpeg(*screen, width, height, FrameStore::jpegQuality)));
        });
        sample.qt = recognisers.async([=] { return recognisedWords(throughJpeg(qtSmoothlyScaled(*screen, width, height))); });
        pending.push_back(std::move(sample));
    }
    double store = 0, qt = 0;
    for (Sample &sample : pending) {
        const auto full = sample.full.get();
        store += agreement(full, sample.store.get());
        qt += agreement(full, sample.qt.get());
    }
    std::printf("\nlegibility on %zu real screens: text from the stored JPEG against text from the full-size screen "
                "(1 = same text)\n  frame store's scaling (libyuv box): %.3f\n  Qt's smooth scaling (before):       "
                "%.3f\n",
                samples, store / double(samples), qt / double(samples));
}

} // namespace

int main(int argc, char **argv)
{
    ProcessSettings::configureHeap(); // as the application runs
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    printRatios();
    printLegibility();
    return 0;
}

// Saving a frame (scale to 0.8, JPEG 85, seal, durable write) against the bare JPEG
// encode of the same scaled image, and the seal throughput.
#include "Platform/Crypto.h"
#include "Platform/Image.h"
#include "Security/EncryptionKeyManager.h"
#include "Security/FileEncryptor.h"
#include "Storage/FrameStore.h"

#include <benchmark/benchmark.h>
#include <cstdlib>
#include <filesystem>
#include <algorithm>
#include <cstdio>
#include <random>
#include <vector>

namespace {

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

BENCHMARK(SaveFrame)->Args({1920, 1080})->Args({2880, 1800})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BareJpegOfScaledFrame)->Args({1920, 1080})->Args({2880, 1800})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Seal)->Arg(300 << 10)->Arg(16 << 20)->Unit(benchmark::kMillisecond);

// The ratio the save is judged by: median save time over median bare encode time.
static void printRatios()
{
    for (const auto &[width, height] : {std::pair{1920, 1080}, std::pair{2880, 1800}}) {
        const Image frame = screenLike(width, height);
        const auto small = ImageIO::scaled(frame, int(width * 0.8), int(height * 0.8));
        auto median = [](auto work) {
            std::vector<double> times;
            for (int i = 0; i < 25; ++i) {
                const auto start = std::chrono::steady_clock::now();
                work();
                times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
            }
            std::sort(times.begin(), times.end());
            return times[times.size() / 2];
        };
        auto time = std::chrono::system_clock::now();
        const double save = median([&] {
            time += std::chrono::milliseconds(1);
            fixture().store.saveFrame(frame, time);
        });
        const double bare = median([&] { ImageIO::encodeJpeg(*small, FrameStore::jpegQuality); });
        std::printf("%dx%d: save %.2f ms, bare JPEG encode %.2f ms, ratio %.2f\n", width, height, save, bare,
                    save / bare);
    }
}

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    printRatios();
    return 0;
}

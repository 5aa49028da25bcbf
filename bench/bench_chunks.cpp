// Packing 120 screen-like frames of 1536x864 into a sealed chunk, the chunk's size
// against the sealed JPEGs it replaces, and reading single frames back (cold and cached).
#include "Platform/FileIO.h"
#include "Platform/Image.h"
#include "Security/EncryptionKeyManager.h"
#include "Security/FileEncryptor.h"
#include "Storage/ChunkManager.h"
#include "Storage/FrameStore.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>

namespace {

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

} // namespace

BENCHMARK_MAIN();

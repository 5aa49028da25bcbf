// processFrame on full screens: hash, sealed JPEG, segment and frame rows.
#include "Capture/ExclusionManager.h"
#include "Capture/FrameProcessor.h"
#include "OCR/OCRManager.h"
#include "Platform/Core/Console.h"
#include "Platform/Core/UserDefaults.h"
#include "Security/EncryptionKeyManager.h"
#include "Security/FileEncryptor.h"
#include "Storage/Database.h"
#include "Storage/FrameStore.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

namespace {

// A screen-like picture: bands of colour with fine detail, different per variant.
Image screen(int width, int height, int variant)
{
    Image image = Image::filled(width, height, 240, 240, 240);
    for (int y = 0; y < height; ++y) {
        std::uint8_t *row = image.row(y);
        for (int x = 0; x < width; ++x) {
            const bool text = ((x / 7 + y / 17 + variant) % 5 == 0) && (y % 17 < 12);
            row[x * 4] = text ? 20 : std::uint8_t(200 + (x * 31 + variant * 50) % 55);
            row[x * 4 + 1] = text ? 20 : std::uint8_t(210 + (y * 7) % 45);
            row[x * 4 + 2] = text ? 30 : 230;
        }
    }
    return image;
}

void BM_ProcessFrame(benchmark::State &state)
{
    const int width = int(state.range(0));
    const int height = int(state.range(1));
    char pattern[] = "/tmp/lumora-bench-XXXXXX";
    const std::filesystem::path root = ::mkdtemp(pattern);
    {
        EncryptionKeyManager keys(root);
        FileEncryptor encryptor(keys);
        Database database(root / "db.sqlite", keys);
        FrameStore frameStore(root / "frames", encryptor);
        UserDefaults defaults((root / "settings.ini").string());
        ExclusionManager exclusions(defaults);
        ManualClock clock;
        // Recognition is measured on its own; here it answers at once.
        OCRManager::setInProcessEngine([](const Image &, bool, bool) { return std::vector<TextObservation>{}; });
        FrameProcessor processor(database, frameStore, exclusions, clock);
        const Image screens[2] = {screen(width, height, 0), screen(width, height, 1)};
        const RunningApplication terminal{"org.gnome.Terminal", "Terminal"};
        int next = 0;
        for (auto _ : state) {
            clock.advance(std::chrono::seconds(5));
            processor.processFrame(screens[next], terminal, "shell");
            next ^= 1;
            state.PauseTiming();
            processor.waitForRecognitions();
            state.ResumeTiming();
        }
    }
    std::filesystem::remove_all(root);
}
BENCHMARK(BM_ProcessFrame)->Args({1920, 1080})->Args({2560, 1440})->Unit(benchmark::kMillisecond)->Iterations(40);

} // namespace

int main(int argc, char **argv)
{
    Console::setSink([](const std::string &) {});
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

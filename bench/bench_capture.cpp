#include "Platform/Services/ScreenSource.h"
#include "Platform/Services/X11ScreenGrabber.h"
#include "Platform/Services/X11ScreenSource.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <thread>

namespace {

double processCpuSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// One grab of a width x height rectangle, through shared memory or the reply.
void BM_GrabFrame(benchmark::State &state)
{
    const int width = int(state.range(0));
    const int height = int(state.range(1));
    const bool useSharedMemory = state.range(2) != 0;
    auto connection = X11Connection::open();
    if (!connection) {
        state.SkipWithError("no X display");
        return;
    }
    const xcb_screen_t *screen = connection->screen();
    if (screen->width_in_pixels < width || screen->height_in_pixels < height) {
        state.SkipWithError("the X screen is smaller than the frame");
        return;
    }
    X11ScreenGrabber grabber(connection, useSharedMemory);
    for (auto _ : state) {
        Image frame = grabber.grab(0, 0, width, height);
        benchmark::DoNotOptimize(frame.pixels.data());
    }
    state.SetLabel(grabber.usesSharedMemory() ? "shm" : "plain");
}
BENCHMARK(BM_GrabFrame)
    ->Args({1920, 1080, 1})
    ->Args({1920, 1080, 0})
    ->Args({3840, 2160, 1})
    ->Args({3840, 2160, 0})
    ->Unit(benchmark::kMillisecond);

// The CPU share of this process while the one-frame-per-second stream runs.
void BM_StreamCpuShare(benchmark::State &state)
{
    X11ScreenSource source;
    std::vector<ScreenDisplay> displays;
    try {
        displays = source.shareableDisplays();
    } catch (const std::exception &error) {
        state.SkipWithError(error.what());
        return;
    }
    ScreenDisplay display = displays.front();
    DisplayStreamConfiguration configuration;
    configuration.width = display.width;
    configuration.height = display.height;
    std::atomic<int> frames{0};
    for (auto _ : state) {
        auto stream = source.makeStream(
            display, configuration, [&](Image) { ++frames; }, [](const std::string &) {});
        const double cpuBefore = processCpuSeconds();
        const auto wallBefore = std::chrono::steady_clock::now();
        stream->startCapture();
        std::this_thread::sleep_for(std::chrono::seconds(30));
        stream->stopCapture();
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBefore).count();
        state.counters["cpu_percent"] = 100.0 * (processCpuSeconds() - cpuBefore) / wall;
    }
    state.counters["frames"] = frames.load();
    state.SetLabel(std::to_string(display.width) + "x" + std::to_string(display.height));
}
BENCHMARK(BM_StreamCpuShare)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace

BENCHMARK_MAIN();

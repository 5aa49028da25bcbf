// From an arrow key to the next frame shown in the preview, for chunk frames in
// and out of the chunk reader's cache, and the timeline strip's redraw with a
// full window of 2000 frames.
#include "Platform/Core/FileIO.h"
#include "Platform/Media/Image.h"
#include "Security/EncryptionKeyManager.h"
#include "Security/FileEncryptor.h"
#include "Storage/ChunkManager.h"
#include "Storage/Database.h"
#include "Storage/DatabaseTimelineStore.h"
#include "Storage/FrameStore.h"
#include "Storage/Statement.h"
#include "Storage/TimeFormatting.h"
#include "Views/FrameImageLoader.h"
#include "Views/FramePreviewView.h"
#include "Views/NavigationState.h"
#include "Views/SearchKeyboardNavigation.h"
#include "Views/TimelineView.h"

#include <QApplication>
#include <QKeyEvent>
#include <QPushButton>
#include <QVBoxLayout>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

namespace {

constexpr int chunkFrames = 60; // more than the reader's cache holds: a plain walk always misses

// The application object lives in main(), so that it and the store go before the
// process's exit handlers run: Qt's own globals are gone by then, and an
// application object destroyed after them crashes the exit.
QApplication *runningApplication = nullptr;

QApplication &application()
{
    return *runningApplication;
}

// A data root holding one chunk of 1536 x 864 frames (a 1920 x 1080 screen at 0.8).
struct Store
{
    Store()
        : root(std::filesystem::temp_directory_path() / ("lumora-bench-timeline-" + std::to_string(::getpid()))),
          keys((std::filesystem::create_directories(root), root)), encryptor(keys),
          frameStore(root / "frames", encryptor), chunkManager(root / "chunks", frameStore, encryptor),
          database(root / "db.sqlite", keys), timelineStore(database), loader(frameStore, timelineStore, chunkManager)
    {
        const auto base = std::chrono::system_clock::time_point(std::chrono::seconds(1741352730));
        std::vector<ChunkManager::Frame> frames;
        for (int i = 0; i < chunkFrames; ++i) {
            Image image = Image::filled(1536, 864, std::uint8_t(i * 4), 120, std::uint8_t(250 - i * 4));
            for (int y = 100; y < 800; y += 20)
                for (int x = 50 + (i * 7) % 100; x < 1400; x += 3)
                    image.row(y)[4 * x] = 10;
            const std::string path = "f" + std::to_string(i) + ".jpg";
            std::filesystem::path sealed = frameStore.fullPath(path);
            sealed += ".enc";
            std::filesystem::create_directories(sealed.parent_path());
            FileIO::writeFileDurably(sealed, encryptor.encrypt(*ImageIO::encodeJpeg(image, 85)));
            frames.push_back({path, base + std::chrono::seconds(5 * i)});
        }
        const std::string chunkPath = chunkManager.encodeFramesToChunk(frames, base).value();
        const std::int64_t chunk = database.insertVideoChunk(base, base, chunkPath, chunkFrames);
        for (int i = 0; i < chunkFrames; ++i) {
            Statement insert(database, "INSERT INTO frame (createdAt, imagePath, width, height, ocrStatus, chunkId, "
                                       "frameIndex) VALUES (?, 'gone.jpg', 1536, 864, 'done', ?, ?)");
            insert.bind(1, TimeFormatting::iso8601(base + std::chrono::seconds(5 * i))).bind(2, chunk).bind(3, i);
            SearchResultItem item;
            item.id = insert.insert();
            item.imagePath = "gone.jpg";
            item.createdAt = TimeFormatting::iso8601(base + std::chrono::seconds(5 * i));
            item.chunkId = chunk;
            item.frameIndex = i;
            items.push_back(item);
        }
    }
    ~Store() { std::filesystem::remove_all(root); }

    std::filesystem::path root;
    EncryptionKeyManager keys;
    FileEncryptor encryptor;
    FrameStore frameStore;
    ChunkManager chunkManager;
    Database database;
    DatabaseTimelineStore timelineStore;
    FrameImageLoader loader;
    std::vector<SearchResultItem> items;
};

std::unique_ptr<Store> storeInstance;

Store &store()
{
    if (!storeInstance)
        storeInstance = std::make_unique<Store>();
    return *storeInstance;
}

// The search window's right pane in small: a preview, a focus holder and the
// keyboard catcher whose left arrow replaces the preview with the next frame.
struct Pane
{
    explicit Pane(std::function<int(int)> next) : nextIndex(std::move(next))
    {
        auto *layout = new QVBoxLayout(&window);
        focus = new QPushButton("focus", &window);
        layout->addWidget(focus);
        catcher = new KeyboardScrollView(&window);
        catcher->onLeftArrow = [this] { show(nextIndex(index)); };
        window.resize(1200, 800);
        window.show();
        show(0);
        waitForImage();
    }

    void show(int newIndex)
    {
        index = newIndex;
        delete preview;
        preview = new FramePreviewView(store().items[std::size_t(index)], navigation, nullptr, nullptr, store().loader,
                                       store().timelineStore, &window);
        window.layout()->addWidget(preview);
        preview->show();
    }

    void waitForImage()
    {
        while (preview->fullImage().isNull() && !preview->loadFailed())
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
    }

    void pressLeft()
    {
        QKeyEvent press(QEvent::KeyPress, Qt::Key_Left, Qt::NoModifier);
        QApplication::sendEvent(focus, &press);
        waitForImage();
    }

    QWidget window;
    QPushButton *focus = nullptr;
    KeyboardScrollView *catcher = nullptr;
    FramePreviewView *preview = nullptr;
    NavigationState navigation;
    std::function<int(int)> nextIndex;
    int index = 0;
};

void BM_ArrowToPreviewCachedChunkFrame(benchmark::State &state)
{
    application();
    Pane pane([](int index) { return index == 0 ? 1 : 0; }); // two frames back and forth: always cached
    pane.pressLeft();
    for (auto _ : state)
        pane.pressLeft();
}
BENCHMARK(BM_ArrowToPreviewCachedChunkFrame)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ArrowToPreviewUncachedChunkFrame(benchmark::State &state)
{
    application();
    // A walk over more frames than the cache holds never finds its frame cached.
    Pane pane([](int index) { return (index + 1) % chunkFrames; });
    for (auto _ : state)
        pane.pressLeft();
}
BENCHMARK(BM_ArrowToPreviewUncachedChunkFrame)->Unit(benchmark::kMillisecond)->UseRealTime();

std::vector<FrameRecord> timelineWindow(std::int64_t firstId)
{
    std::vector<FrameRecord> frames;
    const auto newest = std::chrono::system_clock::time_point(std::chrono::seconds(1741352730));
    for (int i = 0; i < 2000; ++i) {
        FrameRecord frame;
        frame.id = firstId + i;
        frame.createdAt = TimeFormatting::iso8601(newest - std::chrono::seconds(5 * i));
        frame.imagePath = "none.jpg";
        frames.push_back(frame);
    }
    return frames;
}

void BM_TimelineRedraw2000Frames(benchmark::State &state)
{
    application();
    TimelineView strip(store().timelineStore, store().loader, Clock::system());
    strip.resize(1400, 150);
    strip.setFrames(timelineWindow(1));
    strip.show();
    QCoreApplication::processEvents();
    for (auto _ : state)
        strip.repaint();
}
BENCHMARK(BM_TimelineRedraw2000Frames)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TimelineNewWindow2000Frames(benchmark::State &state)
{
    application();
    TimelineView strip(store().timelineStore, store().loader, Clock::system());
    strip.resize(1400, 150);
    strip.show();
    std::int64_t first = 1;
    for (auto _ : state) {
        strip.setFrames(timelineWindow(first += 2000)); // new ids: new cells and a recordings query
        strip.setSelectedFrame(strip.frames()[1000]);
        strip.repaint();
    }
}
BENCHMARK(BM_TimelineNewWindow2000Frames)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    int qtArgc = 1;
    QApplication app(qtArgc, argv);
    runningApplication = &app;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The store's loader and views go while the application still exists.
    storeInstance.reset();
    QCoreApplication::processEvents();
    runningApplication = nullptr;
    return 0;
}

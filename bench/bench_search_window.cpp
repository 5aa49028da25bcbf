// The whole search view on the 1,000,000-frame store: the time from Enter in the
// search field until the first results are shown (the list built and painted).
#include "BenchStore.h"

#include "Security/EncryptionKeyManager.h"
#include "Security/FileEncryptor.h"
#include "Storage/ChunkManager.h"
#include "Storage/Database.h"
#include "Storage/DatabaseSearchStore.h"
#include "Storage/DatabaseTimelineStore.h"
#include "Storage/FrameStore.h"
#include "Views/FrameImageLoader.h"
#include "Views/SearchResultRows.h"
#include "Views/SearchView.h"
#include "Views/SearchViewModel.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QThreadPool>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

QApplication &application()
{
    static int argc = 1;
    static char name[] = "bench_search_window";
    static char *argv[] = {name, nullptr};
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static QApplication app(argc, argv);
    return app;
}

struct Window
{
    Window()
        : bench(BenchStore::defaultFolder(1'000'000), BenchStore::Options{}), keys(bench.folder()),
          encryptor(keys), frameStore(bench.folder() / "frames", encryptor),
          chunkManager(bench.folder() / "chunks", frameStore, encryptor), searchStore(bench.database()),
          timelineStore(bench.database()), loader(frameStore, timelineStore, chunkManager)
    {
        view = std::make_unique<SearchView>(
            SearchView::Services{searchStore, Clock::system(), timelineStore, loader, nullptr});
        view->resize(1400, 900);
        view->show();
        QApplication::processEvents();
    }
    BenchStore bench;
    EncryptionKeyManager keys;
    FileEncryptor encryptor;
    FrameStore frameStore;
    ChunkManager chunkManager;
    DatabaseSearchStore searchStore;
    DatabaseTimelineStore timelineStore;
    FrameImageLoader loader;
    std::unique_ptr<SearchView> view;
};

Window &window()
{
    application();
    static Window instance;
    return instance;
}

// Types the word, presses Enter and waits until the list shows its first rows.
double searchToFirstResults(const char *word)
{
    SearchView &view = *window().view;
    view.searchField()->setFocus();
    view.searchField()->setText(QString::fromLatin1(word));
    view.viewModel().setSearchQuery(word);
    QElapsedTimer timer;
    timer.start();
    emit view.searchField()->returnPressed();
    const auto shown = [&] {
        const SearchView::ContentState state = view.contentState();
        if (state == SearchView::ContentState::searching)
            return false;
        return state != SearchView::ContentState::results || !view.resultRows().empty();
    };
    while (!shown())
        QApplication::processEvents(QEventLoop::AllEvents, 5);
    view.repaint();
    return timer.nsecsElapsed() / 1e6;
}

void run(benchmark::State &state, const char *word)
{
    double slowest = 0;
    for (auto _ : state) {
        const double ms = searchToFirstResults(word);
        slowest = std::max(slowest, ms);
        state.SetIterationTime(ms / 1000.0);
        // Let the preview and thumbnail loads of this round end before the next.
        QThreadPool::globalInstance()->waitForDone();
        QApplication::processEvents();
    }
    state.counters["hits"] = static_cast<double>(window().view->viewModel().searchResults().size());
    state.counters["slowest_ms"] = slowest;
    std::printf("Enter to first results for \"%s\": slowest %.1f ms (target 300 ms)\n", word, slowest);
}

void BM_EnterToFirstResultsCommonWord(benchmark::State &state)
{
    run(state, BenchStore::commonWord);
}
BENCHMARK(BM_EnterToFirstResultsCommonWord)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

void BM_EnterToFirstResultsRareWord(benchmark::State &state)
{
    run(state, BenchStore::rareWord);
}
BENCHMARK(BM_EnterToFirstResultsRareWord)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

// The store's two searches alone, for comparison: what the view adds is the rest.
void BM_StoreSearchesCommonWord(benchmark::State &state)
{
    DatabaseSearchStore &store = window().searchStore;
    for (auto _ : state) {
        benchmark::DoNotOptimize(store.searchFrames(BenchStore::commonWord, true, SearchViewModel::searchHitLimit, {}));
        benchmark::DoNotOptimize(store.searchTranscripts(BenchStore::commonWord, SearchViewModel::transcriptHitLimit));
    }
}
BENCHMARK(BM_StoreSearchesCommonWord)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Leaves without tearing the cached store and the window down.
    std::fflush(stdout);
    std::_Exit(0);
}

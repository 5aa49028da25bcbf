// The search model on a large encrypted store: a search (store calls and
// grouping), one timeline page load and the window around a moment.
#include "Security/EncryptionKeyManager.h"
#include "Storage/Database.h"
#include "Storage/DatabaseSearchStore.h"
#include "Storage/Statement.h"
#include "Storage/TimeFormatting.h"
#include "Views/SearchViewModel.h"

#include <QCoreApplication>

#include <stdexcept>
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>

namespace {

const int frameCount = [] {
    const char *text = std::getenv("LUMORA_BENCH_FRAMES");
    return text ? std::atoi(text) : 200000;
}();
const auto newest = TimeFormatting::parseIso8601("2026-03-02T12:00:00Z").value();

struct Fixture
{
    std::filesystem::path root;
    std::unique_ptr<EncryptionKeyManager> keys;
    std::unique_ptr<Database> database;
    std::unique_ptr<DatabaseSearchStore> store;
    std::unique_ptr<ManualClock> clock;
    std::unique_ptr<SearchViewModel> model;
};

std::string word(std::mt19937 &random)
{
    // A Zipf-like vocabulary of 20000 words: low numbers are common.
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    const int rank = static_cast<int>(std::pow(20000.0, uniform(random)));
    // Appended, not "w" + a temporary string: GCC would report a false overlap (-Wrestrict).
    std::string text = "w";
    text += std::to_string(rank);
    return text;
}

// One frame every 5 seconds up to `newest`, 12 applications, 60 recognised words each.
Fixture &fixture()
{
    static Fixture f = [] {
        Fixture made;
        char pattern[] = "/tmp/lumora-bench-XXXXXX";
        made.root = ::mkdtemp(pattern);
        made.keys = std::make_unique<EncryptionKeyManager>(made.root);
        made.database = std::make_unique<Database>(made.root / "db.sqlite", *made.keys);
        Database &db = *made.database;
        const auto started = std::chrono::steady_clock::now();
        std::mt19937 random(42);
        std::vector<std::int64_t> segments;
        for (int app = 0; app < 12; ++app) {
            const auto appId = db.upsertApp("org.example.App" + std::to_string(app), "App " + std::to_string(app));
            Statement segment(db, "INSERT INTO segment (appId, startTime, endTime, windowTitle) VALUES (?, ?, ?, ?)");
            segment.bind(1, appId).bind(2, "2020-01-01T00:00:00Z").bind(3, "2020-01-01T00:00:00Z").bind(4, "Window");
            segments.push_back(segment.insert());
        }
        const int batch = 10000;
        for (int start = 0; start < frameCount; start += batch) {
            Database::Transaction transaction(db);
            Statement frame(db, "INSERT INTO frame (createdAt, segmentId, imagePath, width, height, ocrStatus) "
                                "VALUES (?, ?, ?, 1536, 864, 'done')");
            Statement content(db, "INSERT INTO ocrContent (frameId, text) VALUES (?, ?)");
            for (int i = start; i < std::min(frameCount, start + batch); ++i) {
                const auto createdAt = newest - std::chrono::seconds(5LL * (frameCount - 1 - i));
                frame.reset();
                frame.bind(1, TimeFormatting::iso8601(createdAt))
                    .bind(2, segments[std::size_t(i / 60) % segments.size()])
                    .bind(3, "frames/" + std::to_string(i) + ".jpg");
                const std::int64_t id = frame.insert();
                std::string text;
                for (int w = 0; w < 60; ++w)
                    text += word(random) + ' ';
                content.reset();
                content.bind(1, id).bind(2, text);
                if (!content.run())
                    throw std::runtime_error("a statement of the bench store failed");
            }
            transaction.commit();
        }
        std::printf("Built a store of %d frames in %.1f s\n", frameCount,
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
        made.store = std::make_unique<DatabaseSearchStore>(db);
        made.clock = std::make_unique<ManualClock>(newest);
        made.model = std::make_unique<SearchViewModel>(*made.store, *made.clock);
        return made;
    }();
    return f;
}

void searchFor(benchmark::State &state, const std::string &query, SortOrder order)
{
    SearchViewModel &model = *fixture().model;
    model.setSortOrder(order);
    model.setSearchQuery(query);
    for (auto _ : state) {
        model.performSearch();
        while (model.isLoading())
            QCoreApplication::processEvents();
        benchmark::DoNotOptimize(model.groupedSearchResults().size());
    }
    state.counters["hits"] = double(model.searchResults().size());
    state.counters["groups"] = double(model.groupedSearchResults().size());
}

void BM_performSearch_common_recent(benchmark::State &state) { searchFor(state, "w1", SortOrder::recent); }
void BM_performSearch_common_relevant(benchmark::State &state) { searchFor(state, "w1", SortOrder::relevant); }
void BM_performSearch_rare_recent(benchmark::State &state) { searchFor(state, "w15000", SortOrder::recent); }
void BM_performSearch_twoWords_relevant(benchmark::State &state) { searchFor(state, "w3 w40", SortOrder::relevant); }

// Times a step that loads one page of 500 older frames into a window of 501.
void BM_timelinePageLoad(benchmark::State &state)
{
    SearchViewModel &model = *fixture().model;
    std::mt19937 random(7);
    std::uniform_int_distribution<int> age(2000, frameCount - 2000);
    for (auto _ : state) {
        state.PauseTiming();
        model.loadTimelineAround(newest - std::chrono::seconds(5LL * age(random)), std::nullopt);
        const int step = int(model.timelineFrames().size()) - 1 - model.timelineIndex();
        state.ResumeTiming();
        model.navigateTimeline(step);
    }
}

void BM_loadTimelineAround(benchmark::State &state)
{
    SearchViewModel &model = *fixture().model;
    std::mt19937 random(9);
    std::uniform_int_distribution<int> age(0, frameCount - 1);
    for (auto _ : state) {
        const std::int64_t id = age(random) + 1;
        model.loadTimelineAround(newest - std::chrono::seconds(5LL * (frameCount - id)), id);
        benchmark::DoNotOptimize(model.selectedFrame());
    }
}

BENCHMARK(BM_performSearch_common_recent)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_performSearch_common_relevant)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_performSearch_rare_recent)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_performSearch_twoWords_relevant)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_timelinePageLoad)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_loadTimelineAround)->Unit(benchmark::kMillisecond)->MinTime(2);

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    fixture();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::filesystem::remove_all(fixture().root);
    return 0;
}

// Search and selection latency on a store of a million frames, encrypted and as
// an unencrypted copy of the same database. Set LUMORA_BENCH_FRAMES for a
// smaller store while trying things out.
#include "BenchStore.h"

#include "Storage/Database.h"
#include "Storage/Records.h"
#include "Storage/Statement.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <time.h>

namespace {

using namespace std::chrono_literals;

int frameCount()
{
    const char *value = std::getenv("LUMORA_BENCH_FRAMES");
    return value && *value ? std::max(1000, std::atoi(value)) : 1'000'000;
}

BenchStore &store()
{
    static BenchStore instance(BenchStore::defaultFolder(frameCount()), {frameCount()});
    return instance;
}

// The store's page cache setting ("PRAGMA cache_size"), which the plain copy gets
// too, so that the two differ by the encryption alone. LUMORA_BENCH_PAGE_CACHE
// sets another one on both (e.g. -2000, the library's default) for comparison.
std::string pageCacheSetting()
{
    static const std::string setting = [] {
        if (const char *value = std::getenv("LUMORA_BENCH_PAGE_CACHE"); value && *value) {
            store().database().execute(std::string("PRAGMA cache_size=") + value);
            return std::string(value);
        }
        Statement query(store().database(), "PRAGMA cache_size");
        return query && query.next() ? query.columnText(0) : std::string("-2000");
    }();
    return setting;
}

struct ConnectionCloser
{
    void operator()(sqlite3 *connection) const { sqlite3_close(connection); }
};

// The unencrypted copy, opened like the store opens its file, less the key.
sqlite3 *plainConnection()
{
    static std::unique_ptr<sqlite3, ConnectionCloser> connection = [] {
        sqlite3 *raw = nullptr;
        sqlite3_open_v2(store().plainCopy().c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr);
        sqlite3_exec(raw, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
        sqlite3_exec(raw, ("PRAGMA cache_size=" + pageCacheSetting()).c_str(), nullptr, nullptr, nullptr);
        return std::unique_ptr<sqlite3, ConnectionCloser>(raw);
    }();
    return connection.get();
}

// The store's own frame search, run on the plain copy.
std::size_t plainSearch(const std::string &query, bool sortByRecent, int limit)
{
    static std::recursive_mutex lock;
    return Database::searchFrames(plainConnection(), lock, query, sortByRecent, limit).size();
}

const Database::Date newest = BenchStore::newestFrameTime();

struct Query
{
    const char *name;
    std::function<std::size_t()> run;
};

std::vector<Query> queries()
{
    const auto encrypted = [](const char *word, bool recent) {
        return [word, recent] { return store().database().searchFrames(word, recent, 500).size(); };
    };
    const auto plain = [](const char *word, bool recent) {
        return [word, recent] { return plainSearch(word, recent, 500); };
    };
    return {
        {"searchFrames/common/bm25/encrypted", encrypted(BenchStore::commonWord, false)},
        {"searchFrames/common/bm25/plain", plain(BenchStore::commonWord, false)},
        {"searchFrames/common/recent/encrypted", encrypted(BenchStore::commonWord, true)},
        {"searchFrames/common/recent/plain", plain(BenchStore::commonWord, true)},
        {"searchFrames/rare/bm25/encrypted", encrypted(BenchStore::rareWord, false)},
        {"searchFrames/rare/bm25/plain", plain(BenchStore::rareWord, false)},
        {"searchFrames/rare/recent/encrypted", encrypted(BenchStore::rareWord, true)},
        {"searchFrames/rare/recent/plain", plain(BenchStore::rareWord, true)},
        {"getUnchunkedFrames", [] { return store().database().getUnchunkedFrames(newest - 15min, newest - 24h, 500).size(); }},
        {"getPendingOCRFrames", [] { return store().database().getPendingOCRFrames(INT64_MAX, newest - 120s, 100).size(); }},
        {"getPendingOCRFrameCount", [] { return std::size_t(store().database().getPendingOCRFrameCount(newest - 120s)); }},
    };
}

// This thread's CPU time: every query runs on the calling thread, so this
// counts its whole cost, and unlike wall time it holds on a loaded machine.
double threadCpuMilliseconds()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
}

struct Medians
{
    double wall = 0;
    double cpu = 0;
};

Medians medianMilliseconds(const std::function<std::size_t()> &run, int repetitions, std::size_t &rows)
{
    rows = run(); // warm the page cache
    std::vector<double> walls, cpus;
    for (int i = 0; i < repetitions; ++i) {
        const auto start = std::chrono::steady_clock::now();
        const double cpuStart = threadCpuMilliseconds();
        rows = run();
        cpus.push_back(threadCpuMilliseconds() - cpuStart);
        walls.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(walls.begin(), walls.end());
    std::sort(cpus.begin(), cpus.end());
    return {walls[walls.size() / 2], cpus[cpus.size() / 2]};
}

void printSummary()
{
    std::printf("\nMedians over 21 runs on %d frames, page cache %s on both connections (targets: search <= 100 "
                "ms, encrypted <= 1.1 x plain for a common word by relevance, pending count and selection <= 5 ms)\n",
                frameCount(), pageCacheSetting().c_str());
    std::printf("  %-40s %9s     %9s\n", "", "wall", "CPU");
    std::vector<Medians> medians;
    const std::vector<Query> all = queries();
    for (const Query &query : all) {
        std::size_t rows = 0;
        medians.push_back(medianMilliseconds(query.run, 21, rows));
        std::printf("  %-40s %9.2f ms  %9.2f ms  %6zu rows\n", query.name, medians.back().wall, medians.back().cpu,
                    rows);
    }
    for (std::size_t i = 0; i < 8; i += 2)
        std::printf("  %-40s %9.2f x   %9.2f x\n", (std::string(all[i].name) + " / plain").c_str(),
                    medians[i].wall / medians[i + 1].wall, medians[i].cpu / medians[i + 1].cpu);
}

} // namespace

int main(int argc, char **argv)
{
    store(); // build or open before any timing
    pageCacheSetting();
    for (const Query &query : queries()) {
        benchmark::RegisterBenchmark(query.name, [run = query.run](benchmark::State &state) {
            for (auto _ : state)
                benchmark::DoNotOptimize(run());
        })->Unit(benchmark::kMillisecond);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    printSummary();
    return 0;
}

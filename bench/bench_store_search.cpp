// Search and selection latency on a store of a million frames, encrypted and as
// an unencrypted copy of the same database. Set LUMORA_BENCH_FRAMES for a
// smaller store while trying things out.
//
// The first search of a fresh process is timed too, as a user meets it after
// the files have left memory: each side runs in a child process of its own,
// the two sides taking turns, after every database file's pages have been
// dropped from the system's page cache (the bench says how much of them stayed
// where that is not permitted). The plain side there is a usual program's
// search: one full-text query ranked by relevance and joined to its frames,
// on the unencrypted copy.
#include "BenchStore.h"

#include "Storage/Database.h"
#include "Storage/Records.h"
#include "Storage/Statement.h"

#include <stdexcept>
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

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
// A child process timing the plain side is handed the setting, so that it
// need not open the encrypted store to learn it.
std::optional<std::string> pageCacheGiven;

std::string pageCacheSetting()
{
    static const std::string setting = [] {
        if (pageCacheGiven)
            return *pageCacheGiven;
        if (const char *value = std::getenv("LUMORA_BENCH_PAGE_CACHE"); value && *value) {
            if (!store().database().execute(std::string("PRAGMA cache_size=") + value))
                throw std::runtime_error("a statement of the bench store failed");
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
        const std::filesystem::path plain = BenchStore::defaultFolder(frameCount()) / "plain.sqlite";
        sqlite3_open_v2(plain.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr);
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

// A usual program's relevance search on the plain copy: one statement that
// ranks the matches and joins each to its frame, segment and app.
std::size_t usualSearch(const std::string &word, int limit)
{
    sqlite3_stmt *statement = nullptr;
    const char *sql = "SELECT f.id, f.createdAt, f.imagePath, s.windowTitle, a.name FROM ocrFts "
                      "JOIN frame f ON f.id = ocrFts.rowid LEFT JOIN segment s ON s.id = f.segmentId "
                      "LEFT JOIN app a ON a.id = s.appId WHERE ocrFts MATCH ? ORDER BY bm25(ocrFts) LIMIT ?";
    if (sqlite3_prepare_v2(plainConnection(), sql, -1, &statement, nullptr) != SQLITE_OK)
        return 0;
    const std::string expression = "\"" + word + "\"";
    sqlite3_bind_text(statement, 1, expression.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int(statement, 2, limit);
    std::size_t rows = 0;
    while (sqlite3_step(statement) == SQLITE_ROW)
        ++rows;
    sqlite3_finalize(statement);
    return rows;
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
        {"usual search/common/bm25/plain", [] { return usualSearch(BenchStore::commonWord, 500); }},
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

double processCpuMilliseconds()
{
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
}

double elapsedMilliseconds(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since).count();
}

// In a child process: opens one side the way its first user would and runs one
// relevance search for the common word, then prints the opening's and the
// search's wall time and the search's CPU time.
int runFirstSearch(const std::string &side)
{
    const auto openStart = std::chrono::steady_clock::now();
    std::function<std::size_t()> search;
    std::unique_ptr<BenchStore> encrypted;
    if (side == "encrypted") {
        encrypted = std::make_unique<BenchStore>(BenchStore::defaultFolder(frameCount()),
                                                 BenchStore::Options{frameCount()});
        search = [&] { return encrypted->database().searchFrames(BenchStore::commonWord, false, 500).size(); };
    } else {
        plainConnection();
        search = [] { return usualSearch(BenchStore::commonWord, 500); };
    }
    const double open = elapsedMilliseconds(openStart);
    const auto start = std::chrono::steady_clock::now();
    const double cpuStart = processCpuMilliseconds();
    const std::size_t rows = search();
    const double cpu = processCpuMilliseconds() - cpuStart;
    // The store's opening prints lines of its own; the parent looks for this one.
    std::printf("first-search: %.3f %.3f %.3f %zu\n", open, elapsedMilliseconds(start), cpu, rows);
    return rows > 0 ? 0 : 1;
}

// The database files, each side's.
const std::array<const char *, 4> databaseFiles{"db.sqlite", "db.sqlite-wal", "plain.sqlite", "plain.sqlite-wal"};

// Asks the system to drop the file's pages from its page cache (written ones
// are written out first) and returns the fraction of its pages still cached.
double dropFromPageCache(const std::filesystem::path &file)
{
    const int descriptor = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0)
        return 0;
    ::fdatasync(descriptor);
    ::posix_fadvise(descriptor, 0, 0, POSIX_FADV_DONTNEED);
    double cached = 0;
    struct stat status{};
    if (::fstat(descriptor, &status) == 0 && status.st_size > 0) {
        void *mapping = ::mmap(nullptr, std::size_t(status.st_size), PROT_READ, MAP_SHARED, descriptor, 0);
        if (mapping != MAP_FAILED) {
            const std::size_t page = std::size_t(::sysconf(_SC_PAGESIZE));
            std::vector<unsigned char> resident((std::size_t(status.st_size) + page - 1) / page);
            if (::mincore(mapping, std::size_t(status.st_size), resident.data()) == 0)
                cached = double(std::count_if(resident.begin(), resident.end(), [](unsigned char r) { return r & 1; })) /
                         double(resident.size());
            ::munmap(mapping, std::size_t(status.st_size));
        }
    }
    ::close(descriptor);
    return cached;
}

// Drops every database file from the page cache; the largest fraction that stayed.
double dropDatabaseFiles()
{
    double stayed = 0;
    for (const char *file : databaseFiles)
        stayed = std::max(stayed, dropFromPageCache(store().folder() / file));
    return stayed;
}

struct FirstSearch
{
    double open = 0;
    double search = 0;
    double cpu = 0;
};

std::optional<FirstSearch> firstSearchInChild(const std::string &side)
{
    const std::string command = std::filesystem::read_symlink("/proc/self/exe").string() + " --first-search " + side + " " + pageCacheSetting();
    FILE *child = popen(command.c_str(), "r");
    if (!child)
        return std::nullopt;
    FirstSearch result;
    std::size_t rows = 0;
    int read = 0;
    std::array<char, 512> line{};
    while (std::fgets(line.data(), int(line.size()), child))
        if (read != 4)
            read = std::sscanf(line.data(), "first-search: %lf %lf %lf %zu", &result.open, &result.search, &result.cpu,
                               &rows);
    if (pclose(child) != 0 || read != 4)
        return std::nullopt;
    return result;
}

void printFirstSearches(int rounds)
{
    std::array<std::vector<FirstSearch>, 2> sides;
    const std::array<const char *, 2> names{"encrypted", "plain"};
    double stayedCached = 0;
    for (int round = 0; round < rounds; ++round) {
        for (std::size_t side = 0; side < 2; ++side) {
            // The sides swap places every round, so neither always runs first.
            const std::size_t which = (side + std::size_t(round)) % 2;
            stayedCached = std::max(stayedCached, dropDatabaseFiles());
            if (const auto result = firstSearchInChild(names[which]))
                sides[which].push_back(*result);
        }
    }
    if (sides[0].empty() || sides[1].empty()) {
        std::printf("\nFirst search in a fresh process: a child run failed\n");
        return;
    }
    const auto median = [](std::vector<FirstSearch> runs, double FirstSearch::*field) {
        std::sort(runs.begin(), runs.end(), [&](const auto &a, const auto &b) { return a.*field < b.*field; });
        return runs[runs.size() / 2].*field;
    };
    std::printf("\nFirst relevance search for a common word in a fresh process, the files' pages dropped from the "
                "page cache before each (at most %.0f %% of a file's pages stayed cached), medians over %zu runs per "
                "side; plain: a usual program's query on the unencrypted copy (target: encrypted <= 1.1 x plain)\n",
                100 * stayedCached, std::min(sides[0].size(), sides[1].size()));
    std::printf("  %-40s %9s     %9s     %9s\n", "", "open", "search", "search CPU");
    for (std::size_t side = 0; side < 2; ++side)
        std::printf("  %-40s %9.2f ms  %9.2f ms  %9.2f ms\n",
                    (std::string("first searchFrames/common/bm25/") + names[side]).c_str(),
                    median(sides[side], &FirstSearch::open), median(sides[side], &FirstSearch::search),
                    median(sides[side], &FirstSearch::cpu));
    std::printf("  %-40s %9.2f x   %9.2f x   %9.2f x\n", "encrypted / plain",
                median(sides[0], &FirstSearch::open) / median(sides[1], &FirstSearch::open),
                median(sides[0], &FirstSearch::search) / median(sides[1], &FirstSearch::search),
                median(sides[0], &FirstSearch::cpu) / median(sides[1], &FirstSearch::cpu));
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 4 && std::strcmp(argv[1], "--first-search") == 0) {
        pageCacheGiven = argv[3];
        return runFirstSearch(argv[2]);
    }
    store(); // build or open before any timing
    store().plainCopy();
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
    printFirstSearches(11);
    printSummary();
    return 0;
}

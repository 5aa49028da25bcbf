// Sealing a long recording, and opening it again into a private copy, as an
// import and a transcription do, or for reading as it is decrypted, as the
// review window plays it (the whole container authenticated, then read through
// once in a player's pieces): the rate, and how far the peak resident size
// grows above the size before. Target: the growth stays within a few MiB
// whatever the file's size (here 512 MiB: about 2 MiB to seal, 5 MiB to open).
#include "Platform/Core/ConfinedFolder.h"
#include "Platform/Core/FileIO.h"
#include "Security/EncryptionKeyManager.h"
#include "Security/FileEncryptor.h"
#include "Security/SealedFileReader.h"
#include "Support/ProcessMemory.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kFileBytes = std::size_t(512) << 20;

// A folder of its own with the plain file, its key and a private folder for the copies.
struct SealedFiles
{
    SealedFiles()
    {
        fs::create_directories(root / "runtime");
        fs::permissions(root / "runtime", fs::perms::owner_all);
        ::setenv("XDG_RUNTIME_DIR", (root / "runtime").c_str(), 1);
        std::ofstream out(plain, std::ios::binary);
        std::vector<char> piece(std::size_t(1) << 20);
        for (std::size_t written = 0; written < kFileBytes; written += piece.size()) {
            for (std::size_t i = 0; i < piece.size(); i += 4096)
                piece[i] = char(written >> 20);
            out.write(piece.data(), std::streamsize(piece.size()));
        }
    }
    ~SealedFiles()
    {
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }

    // Seals the plain file into a new sealed file beside it, as an import does.
    void seal() const
    {
        const ConfinedFolder folder(root);
        encryptor.sealIntoNewFile(folder.openFile(plain.filename(), UINT64_MAX), folder, sealed.filename());
    }

    const fs::path root = fs::temp_directory_path() / ("lumora-bench-sealed-" + FileIO::makeUuidString());
    const fs::path plain = root / "imported.wav";
    const fs::path sealed = root / "imported.wav.enc";
    EncryptionKeyManager keys{root};
    FileEncryptor encryptor{keys};
};

void reportGrowth(benchmark::State &state, double residentBeforeKiB)
{
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(kFileBytes));
    state.counters["peak_growth_mib"] = (ProcessMemory::statusKiB("VmHWM") - residentBeforeKiB) / 1024;
}

void BM_SealFile(benchmark::State &state)
{
    SealedFiles files;
    ProcessMemory::resetPeakResident();
    const double before = ProcessMemory::statusKiB("VmRSS");
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove(files.sealed);
        state.ResumeTiming();
        files.seal();
    }
    reportGrowth(state, before);
}
BENCHMARK(BM_SealFile)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_OpenSealedIntoPrivateCopy(benchmark::State &state)
{
    SealedFiles files;
    files.seal();
    ProcessMemory::resetPeakResident();
    const double before = ProcessMemory::statusKiB("VmRSS");
    for (auto _ : state) {
        const fs::path copy = files.encryptor.decryptToPrivateTemporaryFile(files.sealed, "wav");
        fs::remove(copy);
    }
    reportGrowth(state, before);
}
BENCHMARK(BM_OpenSealedIntoPrivateCopy)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_OpenSealedForReading(benchmark::State &state)
{
    SealedFiles files;
    files.seal();
    ProcessMemory::resetPeakResident();
    const double before = ProcessMemory::statusKiB("VmRSS");
    std::vector<std::uint8_t> piece(std::size_t(1) << 16);
    for (auto _ : state) {
        const std::unique_ptr<SealedFileReader> reader = files.encryptor.openSealedFile(files.sealed);
        for (std::uint64_t offset = 0; offset < reader->size();)
            offset += reader->read(offset, piece);
    }
    reportGrowth(state, before);
}
BENCHMARK(BM_OpenSealedForReading)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace

BENCHMARK_MAIN();

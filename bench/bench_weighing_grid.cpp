// Whether what the weighing says a model needs follows the model's shapes:
// over a grid of speech models (widths, encoder layers, attention heads from
// 1 to 40, over the encoder's 30-second window of 1500 frames and the
// decoder's 224 positions) and the speaker models (10-second chunks, three
// rows a call, a speaker talking in each chunk so that the embedding runs as
// on a meeting), each case's job runs in a memory group of its own at the
// least limit at which the weighing accepts the model, as Lumora runs a job:
// one heap arena, large buffers kept in the heap while the job runs, the
// model loaded and weighed in a process that has not run the runtime.
//
// Per case: the figure said (what a refusal says the model needs), the
// least limit the weighing accepts, the resident peak of the load and the
// job above the process's size when it weighed, and the peak of what the
// group was charged for them above its charge then (both in a run with room
// to spare), and how many jobs at the least limit ran to the end (each in a
// fresh process, as a job after a restart). The figure is weighed against
// the group's room, so the goals hold it to what the group is charged: it
// suffices, every job at the least limit running to the end, and it is at
// most twice the charged peak (the resident peak besides counts the runtime
// libraries' shared pages, which no group is charged for). The page cache
// of the model's files and of the runtime's libraries is the kernel's to
// take back, and the figure leaves it out: the run with room reads them
// already cached (a run of the smallest case first, and every file of the
// case's folder read beforehand), so that its charge is what the run itself
// takes; each job at the limit reads the folder's files afresh, its pages
// charged to the group, to show that the figure suffices with them.
//
//   bench_weighing_grid [--jobs N] [--quick] [--only TEXT]
// --quick runs a reduced grid; --jobs sets the jobs at the limit (3);
// --only runs the cases whose names hold TEXT ("speaker").
#include "Orvane/Core/Orvane.h"
#include "Orvane/Core/OrvanePrograms.h"
#include "Orvane/Core/SpeechModelSet.h"
#include "Platform/Core/MemoryBudget.h"
#include "Platform/Core/ProcessSettings.h"
#include "Platform/ML/MLModelError.h"
#include "Platform/ML/MLRuntime.h"
#include "Platform/ML/ModelFolder.h"
#include "Platform/ML/ModelSet.h"
#include "Sonexa/Diarizer/Core/DiarizerConfig.h"
#include "Sonexa/Diarizer/Core/DiarizerManager.h"
#include "Sonexa/Diarizer/Core/DiarizerModels.h"
#include "Sonexa/ModelNames.h"
#include "Sonexa/Shared/SonexaPrograms.h"
#include "Sonexa/Shared/SpeakerModelSet.h"
#include "Support/DiarizerTestModels.h"
#include "Support/MemoryGroup.h"
#include "Support/OrvaneFixture/OrvaneFixture.h"
#include "Support/ProcessMemory.h"

#include "ChildProgram.h"

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <iterator>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>


namespace fs = std::filesystem;

namespace {

constexpr const char *childFlag = "--run-job";
constexpr std::uint64_t mebibyte = 1024 * 1024;

fs::path benchRoot()
{
    return fs::temp_directory_path() / "lumora-bench-weighing-grid";
}

bool isSpeech(const fs::path &folder)
{
    return fs::exists(folder / "MelSpectrogram.mlmodelc");
}

std::vector<ModelSet::Place> placesOf(const fs::path &folder)
{
    if (isSpeech(folder))
        return SpeechModelSet::places(ModelFolder::open(folder));
    return SpeakerModelSet::places(folder / ModelNames::Diarizer::segmentationFile,
                                   folder / ModelNames::Diarizer::embeddingFile);
}

std::vector<float> noise(std::size_t count)
{
    std::mt19937 generator(5);
    std::uniform_real_distribution<float> spread(-0.3f, 0.3f);
    std::vector<float> samples(count);
    for (float &sample : samples)
        sample = spread(generator);
    return samples;
}

// The job, loaded and run as Lumora does: an 8-second recording through
// the speech engine, or 30 seconds through the diarizer. False when the
// diarizer found no speaker, so that the embedding never ran. `makeRoom`
// is called when the load's own weighing refuses the model for memory
// (what the process took since the look that accepted it), as a job waits
// for room; false gives the refusal up.
bool runJob(const fs::path &folder, const std::function<bool()> &makeRoom)
{
    for (;;) {
        try {
            if (isSpeech(folder)) {
                OrvaneConfig config;
                config.modelFolder = ModelFolder::open(folder);
                config.download = false;
                const std::unique_ptr<Orvane> orvane = Orvane::create(config);
                const ProcessSettings::LargeBufferHeap heap;
                orvane->transcribe(std::vector<std::vector<float>>{noise(8 * 16000)});
                return true;
            }
            DiarizerManager manager(DiarizerConfig::defaultConfig());
            manager.initialize(DiarizerModels::load(folder / ModelNames::Diarizer::segmentationFile,
                                                    folder / ModelNames::Diarizer::embeddingFile));
            const ProcessSettings::LargeBufferHeap heap;
            return !manager.performCompleteDiarization(noise(30 * 16000)).segments.empty();
        } catch (const MLModelError &refused) {
            if (refused.kind() != MLModelError::Kind::tooLarge || !makeRoom())
                throw;
        }
    }
}

// The child: joins the group, finds the least limit at which the weighing
// accepts the model (what the process holds besides the figure said), sets
// it (or leaves the group roomy), and runs the job. Prints "least figure
// peak" (MiB, bytes, KiB) before the job and its peak after it.
int runChild(const fs::path &group, const fs::path &folder, bool atTheLimit)
{
    ProcessSettings::useOneArena();
    MLRuntime::prepareEnvironment();
    const MemoryGroup own = MemoryGroup::at(group);
    own.join();
    OrvanePrograms::install();
    SonexaPrograms::install();
    // The group keeps the limit the last job set: the machine's memory first.
    own.setLimit(MemoryBudget::current().machineBytes / mebibyte * mebibyte);
    const std::uint64_t roomy = MemoryBudget::current().availableBytes / 2 / mebibyte * mebibyte;
    own.setLimit(roomy);
    const MemoryBudget before = MemoryBudget::current();
    const std::uint64_t held = roomy - before.availableBytes;
    const std::uint64_t required = ModelSet::requiredBytes(ModelSet::neededBytes(placesOf(folder)));
    std::uint64_t least = (held + required + mebibyte - 1) / mebibyte;
    // The load weighs again; what the process took since may ask a MiB or two more.
    for (; atTheLimit && least < (held + required) / mebibyte + 8; ++least) {
        own.setLimit(least * mebibyte);
        const std::optional<ModelSet::Refusal> refused =
            isSpeech(folder) ? SpeechModelSet::refusal(folder, MemoryBudget::current())
                             : SpeakerModelSet::refusal(placesOf(folder), MemoryBudget::current());
        if (!refused)
            break;
    }
    const double base = ProcessMemory::startPeak();
    // What the group is charged (memory.*_in_bytes of a v1 group; none
    // elsewhere): its peak from here above its charge now.
    const auto charge = [&](const char *name) {
        double bytes = 0;
        std::ifstream(group / name) >> bytes;
        return bytes;
    };
    std::ofstream(group / "memory.max_usage_in_bytes") << 0;
    const double chargeBase = charge("memory.usage_in_bytes");
    // As the least-limit test allows: a few MiB more for what the process
    // took between the look and the load.
    const std::uint64_t lookedAt = least;
    const auto makeRoom = [&] {
        if (!atTheLimit || least >= lookedAt + 4)
            return false;
        own.setLimit(++least * mebibyte);
        return true;
    };
    bool spoken = false;
    try {
        spoken = runJob(folder, makeRoom);
    } catch (const std::exception &failure) {
        std::printf("%llu %llu 0 0 the job failed: %s\n", (unsigned long long)least, (unsigned long long)required,
                    failure.what());
        return 3;
    }
    std::printf("%llu %llu %.0f %.0f\n", (unsigned long long)least, (unsigned long long)required,
                ProcessMemory::statusKiB("VmHWM") - base, (charge("memory.max_usage_in_bytes") - chargeBase) / 1024);
    return spoken ? 0 : 2;
}

struct Run
{
    bool finished = false;
    bool killed = false;
    unsigned long long leastMiB = 0;
    unsigned long long figureBytes = 0;
    double peakKiB = 0;
    double chargedKiB = 0;
    // How a job that did not run to the end ended.
    std::string failure;
};

// Every file of the folder read, so that its pages are in the page cache
// (charged to this process's group, not the job's), or put out of it.
void cacheFiles(const fs::path &folder, bool cached)
{
    for (const fs::directory_entry &entry : fs::recursive_directory_iterator(folder)) {
        if (!entry.is_regular_file())
            continue;
        const int descriptor = ::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC);
        if (descriptor < 0)
            continue;
        if (cached) {
            std::vector<char> buffer(1 << 20);
            while (::read(descriptor, buffer.data(), buffer.size()) > 0) {
            }
        } else {
            ::posix_fadvise(descriptor, 0, 0, POSIX_FADV_DONTNEED);
        }
        ::close(descriptor);
    }
}

Run runInChild(char *program, const fs::path &group, const fs::path &folder, bool atTheLimit)
{
    const ChildProgramRun child =
        runChildProgram({program, childFlag, group.string(), folder.string(), atTheLimit ? "limit" : "roomy"});
    Run run;
    if (!child.started)
        return run;
    const int status = child.status;
    const std::string &said = child.output;
    std::sscanf(said.c_str(), "%llu %llu %lf %lf", &run.leastMiB, &run.figureBytes, &run.peakKiB, &run.chargedKiB);
    run.finished = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    run.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    const std::size_t failed = said.find("the job failed: ");
    if (run.killed)
        run.failure = "killed for memory";
    else if (failed != std::string::npos)
        run.failure = said.substr(failed, said.find('\n', failed) - failed);
    else if (!run.finished)
        run.failure = "ended with status " + std::to_string(status);
    return run;
}

struct Case
{
    std::string name;
    std::function<void(const fs::path &)> write;
};

Case speech(std::int64_t width, std::int64_t layers, std::int64_t heads, std::int64_t decoderLayers,
            std::int64_t vocabulary = 51864)
{
    char name[96];
    std::snprintf(name, sizeof name, "speech w%lld enc%lld h%lld dec%lld voc%lld", (long long)width, (long long)layers,
                  (long long)heads, (long long)decoderLayers, (long long)vocabulary);
    return {name, [=](const fs::path &folder) {
                OrvaneFixtureSize size = OrvaneFixtureSize::programTiny();
                size.encoderWidth = width;
                size.encoderLayers = layers;
                size.encoderHeads = heads;
                size.kvCacheEmbedDim = width * decoderLayers;
                size.vocabularySize = vocabulary;
                OrvaneFixture::writeProgramSpeechModelFolder(folder, size, {50257}, FixtureTokenizerSize::small);
            }};
}

std::vector<Case> grid(bool quick)
{
    std::vector<Case> cases;
    const std::vector<std::int64_t> widths = quick ? std::vector<std::int64_t>{512} : std::vector<std::int64_t>{64, 512, 1024};
    const std::vector<std::int64_t> layerCounts = quick ? std::vector<std::int64_t>{4} : std::vector<std::int64_t>{1, 4};
    for (const std::int64_t width : widths)
        for (const std::int64_t layers : layerCounts)
            for (const std::int64_t heads : {1, 8, 32})
                cases.push_back(speech(width, layers, heads, layers));
    // Small models, whose runs are mostly the runtime's own memory, and one
    // of next to nothing, whose run is little else.
    cases.push_back(speech(8, 0, 1, 1));
    cases.push_back(speech(64, 1, 2, 1));
    cases.push_back(speech(384, 4, 6, 4));
    // Heads at their bound, a published large width, and a decoder with
    // the longest context's caches and the vocabulary at its bound.
    cases.push_back(speech(1280, 4, 20, 4));
    cases.push_back(speech(1280, 4, 40, 4));
    if (!quick)
        cases.push_back(speech(512, 1, 8, 32, 103732));
    // The speaker models: published sizes, at every bound, and small ones
    // whose run is mostly the runtime's own memory.
    cases.push_back({"speakers talking, published sizes", [](const fs::path &folder) {
                         DiarizerTestModels::ProgramModelSizes sizes;
                         sizes.firstSpeakerTalks = true;
                         DiarizerTestModels::writeProgramModels(folder, sizes);
                     }});
    cases.push_back({"speakers talking, small sizes", [](const fs::path &folder) {
                         DiarizerTestModels::ProgramModelSizes sizes;
                         sizes.firstSpeakerTalks = true;
                         sizes.lstmLayers = 1;
                         sizes.lstmUnits = 16;
                         sizes.linearUnits = 16;
                         sizes.channels = 4;
                         std::fill(std::begin(sizes.blocks), std::end(sizes.blocks), 1);
                         DiarizerTestModels::writeProgramModels(folder, sizes);
                     }});
    cases.push_back({"speakers talking, at their bounds", [](const fs::path &folder) {
                         DiarizerTestModels::ProgramModelSizes sizes;
                         sizes.firstSpeakerTalks = true;
                         sizes.lstmLayers = 8;
                         sizes.lstmUnits = 256;
                         sizes.linearUnits = 256;
                         sizes.channels = 64;
                         sizes.blocks[0] = 6;
                         sizes.blocks[1] = 8;
                         sizes.blocks[2] = 12;
                         sizes.blocks[3] = 6;
                         sizes.embeddingSize = 512;
                         DiarizerTestModels::writeProgramModels(folder, sizes);
                     }});
    return cases;
}

// The case's model folder, written once and kept for later runs.
fs::path writtenFolder(const Case &c)
{
    const fs::path folder = benchRoot() / c.name;
    if (!fs::exists(folder / "done")) {
        fs::remove_all(folder);
        c.write(folder);
        std::ofstream(folder / "done");
    }
    return folder;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 5 && std::string(argv[1]) == childFlag)
        return runChild(argv[2], argv[3], std::string(argv[4]) == "limit");

    int jobs = 3;
    bool quick = false;
    std::string only;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--quick")
            quick = true;
        else if (std::string(argv[i]) == "--only" && i + 1 < argc)
            only = argv[++i];
        else if (std::string(argv[i]) == "--jobs" && i + 1 < argc)
            jobs = std::atoi(argv[++i]);
    }
    std::string failure;
    const std::optional<MemoryGroup> group = MemoryGroup::make(&failure);
    if (!group) {
        std::printf("no memory group can be made here (%s): nothing measured\n", failure.c_str());
        return 0;
    }
    OrvanePrograms::install();
    SonexaPrograms::install();
    std::printf("%-36s %10s %10s %10s %10s %12s %8s %s\n", "case", "figure MB", "least MiB", "peak MB", "charged MB",
                "figure/chg", "at limit", "goals");
    int misses = 0;
    bool warmed = false;
    for (const Case &c : grid(quick)) {
        if (c.name.find(only) == std::string::npos)
            continue;
        const fs::path folder = writtenFolder(c);
        if (!warmed) {
            // The runtime's libraries into the page cache, through a model of next to nothing.
            runInChild(argv[0], group->folder(), writtenFolder(speech(8, 0, 1, 1)), false);
            warmed = true;
        }
        cacheFiles(folder, true);
        const Run roomy = runInChild(argv[0], group->folder(), folder, false);
        int finished = 0;
        unsigned long long leastMiB = 0;
        for (int job = 0; job < jobs; ++job) {
            cacheFiles(folder, false);
            const Run run = runInChild(argv[0], group->folder(), folder, true);
            finished += run.finished ? 1 : 0;
            if (!run.finished)
                std::printf("  job %d at %llu MiB: %s\n", job + 1, run.leastMiB, run.failure.c_str());
            leastMiB = std::max(leastMiB, run.leastMiB);
        }
        const double figureMB = double(roomy.figureBytes) / 1e6;
        const double peakMB = roomy.peakKiB * 1024 / 1e6;
        const double chargedMB = roomy.chargedKiB * 1024 / 1e6;
        const bool met = roomy.finished && chargedMB > 0 && figureMB <= 2 * chargedMB && finished == jobs;
        misses += met ? 0 : 1;
        std::printf("%-36s %10.1f %10llu %10.1f %10.1f %12.2f %5d/%-2d %s\n", c.name.c_str(), figureMB, leastMiB, peakMB,
                    chargedMB, chargedMB > 0 ? figureMB / chargedMB : 0.0, finished, jobs, met ? "met" : "MISSED");
        std::fflush(stdout);
    }
    return misses == 0 ? 0 : 1;
}

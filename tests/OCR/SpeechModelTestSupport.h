#pragma once

#include "../Orvane/PipelineTestSupport.h"
#include "Support/CoreApplication.h"
#include "Support/FakeHub.h"

#include "Platform/Core/FileIO.h"

#include <QCoreApplication>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

// The script of the speech model the engine tests load: the spoken fixture's phrase.
inline std::vector<std::int64_t> speechScript()
{
    return script({"<|en|>", "<|transcribe|>", "<|0.00|>", " Hello  from Lumora.", "<|1.60|>", "<|1.60|>", " The meeting starts now.",
                   "<|3.20|>", "<|endoftext|>"});
}

// The script of the meeting speech model: two segments in every window,
// 0.00-3.00 "budget review first" and 4.00-7.00 "shipping dates move".
inline std::vector<std::int64_t> meetingScript()
{
    return script({"<|en|>", "<|transcribe|>", "<|0.00|>", " budget review first", "<|3.00|>", "<|4.00|>",
                   " shipping dates move", "<|7.00|>", "<|endoftext|>"});
}

// A complete test speech model: the four models, "config.json" and the tokenizer.
inline void writeSpeechModel(const std::filesystem::path &folder)
{
    writePipelineModel(folder, Width::multilingual, {speechScript()});
}

// The same with the meeting script.
inline void writeMeetingSpeechModel(const std::filesystem::path &folder)
{
    writePipelineModel(folder, Width::multilingual, {meetingScript()});
}

// The same scripts in the form Lumora's own programs run, for a model that
// another process, the built program, loads.
inline void writeProgramSpeechModel(const std::filesystem::path &folder, const std::vector<std::int64_t> &script)
{
    OrvaneFixtureSize size = OrvaneFixtureSize::programTiny();
    size.vocabularySize = 51865;
    OrvaneFixture::writeProgramSpeechModelFolder(folder, size, script, FixtureTokenizerSize::realWidth);
}

// Serves every file below `folder` in the speech-model repository as `prefix` + its relative path.
inline void serveFolder(FakeHub &hub, const std::filesystem::path &folder, const std::string &prefix)
{
    for (const auto &entry : std::filesystem::recursive_directory_iterator(folder)) {
        if (!entry.is_regular_file())
            continue;
        FakeHub::File file;
        file.content = stringOf(FileIO::readFile(entry.path(), UINT64_MAX));
        hub.addFile("quillonhq/orvane-coreml", prefix + std::filesystem::relative(entry.path(), folder).generic_string(), file);
    }
}

// The application object the main-thread deliveries need: one of the case's
// own, or the process's when one lives already (the GUI application that
// rendering text makes stays until the process ends, and a second object
// beside it would leave it broken for its end).
struct TestApplication
{
    TestApplication()
    {
        if (!QCoreApplication::instance())
            application = makeCoreApplication();
    }
    std::unique_ptr<QCoreApplication> application;
};

// Every descriptor the process may still open but `left`, taken for the
// object's lifetime under a lowered limit: opening a file beyond them fails
// with EMFILE.
class OpenFilesTaken
{
public:
    explicit OpenFilesTaken(std::size_t left = 0)
    {
        ::getrlimit(RLIMIT_NOFILE, &m_saved);
        std::size_t open = 0;
        for (auto entry = std::filesystem::directory_iterator("/proc/self/fd"); entry != std::filesystem::directory_iterator(); ++entry)
            ++open;
        struct rlimit lowered = m_saved;
        lowered.rlim_cur = std::min<rlim_t>(m_saved.rlim_cur, rlim_t(open + 32));
        ::setrlimit(RLIMIT_NOFILE, &lowered);
        for (int taken; (taken = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
            m_taken.push_back(taken);
        for (std::size_t i = 0; i < left && !m_taken.empty(); ++i) {
            ::close(m_taken.back());
            m_taken.pop_back();
        }
    }
    ~OpenFilesTaken()
    {
        for (const int taken : m_taken)
            ::close(taken);
        ::setrlimit(RLIMIT_NOFILE, &m_saved);
    }
    OpenFilesTaken(const OpenFilesTaken &) = delete;
    OpenFilesTaken &operator=(const OpenFilesTaken &) = delete;

private:
    struct rlimit m_saved{};
    std::vector<int> m_taken;
};

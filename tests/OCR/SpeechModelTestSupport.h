#pragma once

#include "../Orvane/PipelineTestSupport.h"
#include "Support/CoreApplication.h"
#include "Support/DescriptorsTaken.h"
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


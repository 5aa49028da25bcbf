#pragma once

// Running the model converter scripts and the Python helpers beside their
// tests: a finished run's exit code, output, time and peak memory, the source
// tree the scripts are in, whether Python has a module, and the table of
// hostile checkpoint files that every converter must refuse.
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>

// The Debian Python, the one that has Debian's python3-torch.
inline constexpr const char *systemPython = "/usr/bin/python3";

// The source tree: LUMORA_TEST_SOURCE_DIR when set, else the one this build came from.
std::filesystem::path sourceDir();

QString pathArgument(const std::filesystem::path &path);

struct ToolRun
{
    int exitCode = -1; // -1 when the program did not start, crashed or ran out of time
    std::string out;
    std::string err;
    std::chrono::milliseconds elapsed{0};
    std::int64_t peakResidentKiB = -1; // measured by runConverter only
};

ToolRun runTool(const QString &program, const QStringList &arguments,
                const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment(),
                std::chrono::milliseconds limit = std::chrono::minutes(10));

// Runs the converter `script` of scripts/ ("convert-speech-model") and
// measures its peak resident memory (tests/Support/peak_memory.py).
ToolRun runConverter(const char *script, const QStringList &arguments,
                     const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment(),
                     std::chrono::milliseconds limit = std::chrono::minutes(10));

// Expects `command`, a converter's command as Lumora shows it, to start that
// converter when pasted into a plain shell from a folder of its own with no
// environment at all (`env -i /bin/sh -c`): the converter's own refusal of
// the first checkpoint, which that folder lacks, and never the shell's "not
// found". `converter` is the script's name ("convert-speech-model").
void expectPastedCommandStarts(const std::string &command, const std::string &converter);

// Runs a Python script of tests/Support with `arguments`.
ToolRun runSupportScript(const char *script, const QStringList &arguments,
                         std::chrono::milliseconds limit = std::chrono::minutes(10));

// Whether the system Python imports `modules` ("torch, numpy").
bool pythonImports(const char *modules);

// The environment with a stand-in for the converters' runtime ("torch") first
// on Python's path, kept in `folder`, whose import fails: a converter that
// refuses under it with its own reason refused before it imported the
// runtime, so at once, and loaded nothing.
QProcessEnvironment withoutRuntime(const std::filesystem::path &folder,
                                   QProcessEnvironment environment = QProcessEnvironment::systemEnvironment());

// Reasons a converter gives in place of the table's, by file name: one that
// reads no speech model sizes refuses those files for their layout.
using HostileReasons = std::map<std::string, std::string>;

// Makes the hostile files (tests/Support/hostile_checkpoints.py) in `folder`,
// runs `convert` on each (the converter under runConverter, ended after
// `limit`) and expects it refused: exit code 1, the reason, no traceback, no
// marker of code that ran, within the limit of 10 s, and with at most 256 MiB
// of resident memory beyond what the converter takes to refuse a file that is
// no checkpoint at all. Then it loads each file that carries code with the
// runtime's ordinary loader, and expects the marker: the payloads are live,
// so their absence above means something.
void expectHostileCheckpointsRefused(
    const std::filesystem::path &folder,
    const std::function<ToolRun(const std::filesystem::path &checkpoint, std::chrono::milliseconds limit)> &convert,
    const HostileReasons &ownReasons = {});

// Writes a TorchScript archive (tests/Support/hostile_model.py) whose loading
// overwrites the first 16 bytes of `target`, after proving on a file of its
// own that the runtime's ordinary loader does run that code: a test that
// finds `target` unchanged has then shown the archive was never run.
void writeHostileModelArchive(const std::filesystem::path &archive, const std::filesystem::path &target);

// The bytes of a file; empty when it cannot be read.
std::string fileContents(const std::filesystem::path &file);

// Expects `folder` to be a model folder as the converters write it: the
// marker file, "description.json" naming `program` and "weights.safetensors",
// and nothing else (a model folder holds data, never a program of its own).
void expectModelFolder(const std::filesystem::path &folder, const std::string &program);

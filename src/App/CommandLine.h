#pragma once

#include <QStringList>

#include <string>

// What the command line asks of `lumora`. Help and version are answered and
// mistakes reported before anything else starts: no display is opened, no data
// root or key is made. "--ocr-helper" (the text-recognition worker, started by
// the application itself) is taken before the command line is read.
namespace CommandLine {

// The worker switch.
inline constexpr const char *ocrHelperOption = "ocr-helper";

// The exit status for a command line that cannot be understood.
inline constexpr int usageError = 2;

struct Outcome
{
    enum class Action { runApplication, exit };
    Action action = Action::runApplication;
    int exitCode = 0;
    std::string standardOutput;
    std::string standardError;
};

// `arguments` includes the program name. Qt's own options for the application
// object ("-platform", "-display", "-style", ...) are accepted and left to it.
Outcome parse(const QStringList &arguments);

// "Lumora <version>".
std::string versionText();

} // namespace CommandLine

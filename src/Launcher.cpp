// The program's entry. Help, version and mistakes on the command line are
// answered with Qt Core alone; only a real start opens the application (the
// module built from main.cpp, with every library the layers below it use), so
// `lumora --version` never waits for the run-time loader to map them.
#include "App/CommandLine.h"
#include "Platform/ML/SharedLibrary.h"

#include <QStringList>

#include <cstdio>

namespace {

using ApplicationEntry = int (*)(int, char **);

} // namespace

int main(int argc, char **argv)
{
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    const CommandLine::Outcome command = CommandLine::parse(arguments);
    if (command.action == CommandLine::Outcome::Action::exit) {
        std::fputs(command.standardOutput.c_str(), stdout);
        std::fputs(command.standardError.c_str(), stderr);
        return command.exitCode;
    }

    try {
        // The build tree's module; the program runs from its build tree.
        const SharedLibrary application(LUMORA_APPLICATION_MODULE);
        const auto entry = reinterpret_cast<ApplicationEntry>(application.symbol("lumoraApplicationMain"));
        if (!entry)
            throw SharedLibraryError(std::string(LUMORA_APPLICATION_MODULE) + " has no lumoraApplicationMain");
        return entry(argc, argv);
    } catch (const SharedLibraryError &error) {
        std::fprintf(stderr, "lumora: the application cannot be loaded: %s\n", error.what());
        return 1;
    }
}

// The program's entry. Help, version and mistakes on the command line are
// answered with Qt Core alone; only a real start opens the application (the
// module built from ApplicationMain.cpp, with every library the layers below
// it use), so `lumora --version` never waits for the run-time loader to map them.
#include "App/CommandLine.h"
#include "Platform/Core/SharedLibrary.h"

#include <QStringList>

#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <unistd.h>

namespace {

using ApplicationEntry = int (*)(int, char **);

// A program started with standard input, output or error closed would hand
// that number to the first file or connection it opens, and its messages for
// standard error would then be written into it. Each one that is closed is
// held on the null device instead, before anything else is opened.
void holdStandardDescriptors()
{
    for (int descriptor = STDIN_FILENO; descriptor <= STDERR_FILENO; ++descriptor) {
        if (::fcntl(descriptor, F_GETFD) != -1 || errno != EBADF)
            continue;
        // open() takes the lowest free number: this one, as the lower ones are open by now.
        ::open("/dev/null", descriptor == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    }
}

} // namespace

int main(int argc, char **argv)
{
    holdStandardDescriptors();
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
        const auto entry = reinterpret_cast<ApplicationEntry>(
            SharedLibrary::moduleEntry(LUMORA_APPLICATION_MODULE, "lumoraApplicationMain"));
        return entry(argc, argv);
    } catch (const SharedLibraryError &error) {
        std::fprintf(stderr, "lumora: the application cannot be loaded: %s\n", error.what());
        return 1;
    }
}

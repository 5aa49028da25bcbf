#include "OCR/OCRHelperServer.h"

#include "Platform/Core/FileDescriptor.h"
#include "Platform/Core/SchedulingPriority.h"
#include "Platform/Media/TextRecognizer.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/prctl.h>
#include <unistd.h>

namespace OCRHelperServer {
namespace {

void exitAtOnce(int)
{
    ::_exit(0);
}

std::string testMode()
{
    const char *mode = std::getenv(testModeVariable);
    return mode ? mode : "";
}

} // namespace

void run()
{
    // Recognition is background work: the worker and every thread of its engine
    // (they inherit it) run below the interface.
    SchedulingPriority::lowerCurrentThreadToUtility();

    // Answers go to a private copy of standard output; whatever the worker or the
    // engine prints goes to standard error and never mixes with them.
    const int answers = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    ::dup2(STDERR_FILENO, STDOUT_FILENO);
    if (answers < 0)
        ::_exit(0);

    // A closed answer pipe is a failed write, not a fatal signal.
    std::signal(SIGPIPE, SIG_IGN);

    // End with the parent: the kernel signals us when the process that started us
    // goes, and a parent that went before this was set up is caught by comparing
    // the parent with the one the application named.
    struct sigaction onTerm{};
    onTerm.sa_handler = exitAtOnce;
    sigemptyset(&onTerm.sa_mask);
    ::sigaction(SIGTERM, &onTerm, nullptr);
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    const pid_t parent = ::getppid();
    const char *named = std::getenv(parentProcessVariable);
    if (parent == 1 || (named && std::strtol(named, nullptr, 10) != long(parent)))
        ::_exit(0);

    serve(STDIN_FILENO, answers);
    ::_exit(0);
}

void serve(int input, int output)
{
    const std::string mode = testMode();
    for (;;) {
        const std::optional<OCRHelperProtocol::Request> request = OCRHelperProtocol::readRequest(input);
        if (!request)
            return;
        if (mode == "hang") {
            for (;;)
                ::pause();
        }
        std::optional<std::vector<OCRHelperProtocol::Line>> lines;
        if (mode != "fail")
            lines = recognize(request->image, request->header.accurate(), request->header.languageCorrection());
        if (!FileDescriptor::writeAll(output, OCRHelperProtocol::encodeResponse(lines)))
            return;
    }
}

std::optional<std::vector<OCRHelperProtocol::Line>> recognize(const Image &image, bool accurate,
                                                              bool languageCorrection)
{
    const auto observations = TextRecognizer::recognize(
        image, accurate ? TextRecognizer::Level::accurate : TextRecognizer::Level::fast, languageCorrection);
    if (!observations)
        return std::nullopt;
    std::vector<OCRHelperProtocol::Line> lines;
    lines.reserve(observations->size());
    for (const TextObservation &observation : *observations)
        lines.push_back({observation.text, observation.x, observation.y, observation.width, observation.height});
    return lines;
}

} // namespace OCRHelperServer

#include "App/AppDelegate.h"
#include "App/AppState.h"
#include "App/CommandLine.h"
#include "App/SingleInstance.h"
#include "App/TerminationSignals.h"
#include "OCR/OCRHelperServer.h"
#include "Platform/Core/Console.h"
#include "Platform/Core/FileIO.h"
#include "Platform/Core/ProcessSettings.h"
#include "Platform/ML/MLRuntime.h"
#include "Platform/Services/DisplayAccess.h"
#include "Security/AppPaths.h"
#include "Views/MenuBarView.h"
#include "Views/OnboardingWindowController.h"
#include "Views/SearchView.h"
#include "Views/SearchViewModel.h"
#include "Views/SearchWindowController.h"

#include <QApplication>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace {

// How long a later start waits for the running copy to answer.
constexpr int answerMilliseconds = 5000;

// What a later start on a data root that a running copy holds does: it asks
// that copy to open its popover and says in one line what came of it.
// Whether the running copy answered; the process otherwise exits with 1.
bool handOverToRunningCopy(const SingleInstance &instance, const std::filesystem::path &givenDataRoot)
{
    // A data root reached through a link is named by the folder it leads to:
    // that is where the recordings are.
    std::filesystem::path dataRoot = givenDataRoot;
    try {
        dataRoot = FileIO::canonical(givenDataRoot);
    } catch (const FileError &) {
        // Named as given: the lines below only say where it is.
    }
    if (instance.askRunningCopyToShowPopover(answerMilliseconds)) {
        const std::string through =
            dataRoot == givenDataRoot ? std::string() : " (through the link " + givenDataRoot.string() + ")";
        std::printf("Lumora is already running on the data root %s%s; opening its menu there.\n", dataRoot.c_str(),
                    through.c_str());
        return true;
    }
    const std::optional<qint64> processId = instance.runningCopyProcessId();
    const std::string holder = processId ? "It is process " + std::to_string(*processId) + ", which holds " : "It holds ";
    std::fprintf(stderr,
                 "lumora: the running copy did not answer. %s%s: if it is still starting, try again in a "
                 "moment; if it hangs, end it (it quits on SIGTERM), then start Lumora again.\n",
                 holder.c_str(), (dataRoot / SingleInstance::lockFileName).c_str());
    return false;
}

// Says why the data root's lock file may not be used; the start then ends with 1.
void refuseLockFile(const std::filesystem::path &dataRoot, const std::string &why)
{
    std::fprintf(stderr, "lumora: Lumora cannot keep its data in %s: %s.\n", dataRoot.c_str(), why.c_str());
}

// Ends the process at once, with what was written to the standard streams:
// no static or library destructor runs. Everything the data needs has been
// done by then (the shutdown closed the store, wrote the settings out and
// sealed or named every track); the destructors at exit would only wait on
// the X server, on model runtimes and on threads, and some of them use
// objects destroyed before them.
[[noreturn]] void endProcess(int status)
{
    std::fflush(nullptr);
    std::_Exit(status);
}

} // namespace

// The application, opened by the program's entry (Launcher.cpp) once the
// command line asks for more than help or the version.
extern "C" __attribute__((visibility("default"))) int lumoraApplicationMain(int argc, char **argv)
{
    // Before any thread of ours allocates, so that the memory of a model job's
    // threads can go back to the system once the models are unloaded.
    ProcessSettings::useOneArena();
    // The environment is written only here, before there is a second thread.
    MLRuntime::prepareEnvironment();
    AppDelegate::prepareEnvironment();

    // A text-recognition worker is this executable started with "--ocr-helper";
    // it never builds any part of the application. It recognises for its whole
    // life, so its heap keeps large buffers for good; the application keeps
    // them only while a model job runs (ProcessSettings::LargeBufferHeap).
    for (int i = 1; i < argc; ++i)
        if (std::string_view(argv[i]) == std::string("--") + CommandLine::ocrHelperOption) {
            ProcessSettings::configureHeap();
            OCRHelperServer::run();
        }

    // Help, version and mistakes never reach here: the launcher answers them
    // before the application module is opened.

    // A data root that a running copy holds: ask that copy for its popover and
    // build nothing, whether or not this shell has a display. (A data root that
    // does not exist yet is claimed during the launch, after a former data
    // folder has had its chance to move there.)
    const std::filesystem::path dataRoot = AppPaths::resolveDataRoot();
    // A root that cannot be looked at (a loop of links, a failed look) is
    // refused below with its reason.
    std::optional<FileIO::Status> rootStatus;
    try {
        rootStatus = FileIO::statusAt(dataRoot, FileIO::Links::followed);
    } catch (const FileError &) {
    }
    if (rootStatus && rootStatus->type == FileIO::Status::Type::folder) {
        const SingleInstance probe(dataRoot);
        if (const std::optional<std::string> why = probe.whyRefused()) {
            refuseLockFile(dataRoot, *why);
            endProcess(1);
        }
        if (!probe.isRunningCopy()) {
            QCoreApplication application(argc, argv);
            endProcess(handOverToRunningCopy(probe, dataRoot) ? 0 : 1);
        }
    }

    // A data folder that cannot hold anything: nothing could be recorded.
    if (const std::optional<std::string> why = AppPaths::whyUnusable(dataRoot)) {
        std::fprintf(stderr, "lumora: Lumora cannot keep its data in %s: %s.\n", dataRoot.c_str(), why->c_str());
        endProcess(1);
    }

    // Capture, window titles and the hot key all need the X server.
    if (!DisplayAccess::canConnect()) {
        const char *display = std::getenv("DISPLAY");
        std::fprintf(stderr, "lumora: Lumora needs an X11 session, and no X display can be reached (%s).\n",
                     display && *display ? ("DISPLAY=" + std::string(display)).c_str() : "DISPLAY is not set");
        endProcess(1);
    }

    // From here on a SIGTERM or SIGINT quits through the shutdown, even one that
    // comes before the event loop runs.
    TerminationSignals::catchEarly();
    QApplication application(argc, argv);
    AppDelegate::LaunchServices services = AppDelegate::standardServices();
    services.showOnboarding = [] { OnboardingWindowController::shared().showOnboarding(); };
    services.makePopoverContent = [](QWidget *parent) -> QWidget * { return new MenuBarView(AppState::shared(), parent); };
    // The search window, once built, lives to the end with its search model.
    services.stopSearches = [](AppDelegate::LaunchServices::Deadline deadline) {
        QWidget *window = SearchWindowController::shared().window();
        SearchView *view = window ? window->findChild<SearchView *>() : nullptr;
        return !view || view->viewModel().stopSearches(deadline);
    };
    std::unique_ptr<SingleInstance> instance;
    AppDelegate *delegatePointer = nullptr;
    bool handedOver = true;
    services.claimDataRoot = [&instance, &delegatePointer, &handedOver] {
        instance = std::make_unique<SingleInstance>(AppPaths::dataRoot());
        if (const std::optional<std::string> why = instance->whyRefused()) {
            refuseLockFile(AppPaths::dataRoot(), *why);
            handedOver = false;
            return false;
        }
        if (instance->isRunningCopy()) {
            instance->holdUntilExit();
            // The listener opens once the launch has put up the status item,
            // so that the local sockets' libraries load after it; a later
            // start meanwhile waits for it.
            SingleInstance *running = instance.get();
            QTimer::singleShot(0, running, [running, &delegatePointer] {
                running->listen([&delegatePointer] {
                    Console::log("Instance", "a later start asked for the popover");
                    if (delegatePointer)
                        delegatePointer->showPopover();
                });
            });
            return true;
        }
        handedOver = handOverToRunningCopy(*instance, AppPaths::dataRoot());
        return false;
    };
    AppDelegate delegate(std::move(services));
    delegatePointer = &delegate;
    QMetaObject::invokeMethod(&delegate, [&delegate] { delegate.applicationDidFinishLaunching(); }, Qt::QueuedConnection);
    const int status = application.exec();
    if (instance)
        instance->stopListening();
    // The shutdown has run: the store is closed, the settings are written out,
    // every track is sealed or named in the log as left for the next start,
    // and the job cut short is back to "pending". Work still running past the
    // shutdown's deadline (a model call cannot be cut short) ends with the
    // process, and the kernel releases the data root's lock. A later start
    // that could not reach the running copy ends with a failure.
    endProcess(handedOver ? status : 1);
}

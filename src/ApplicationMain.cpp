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

// What a start that does not run does (a running copy holds the data root, or
// the lock could not be taken at all): it asks the running copy to open its
// popover and says in one line what came of it. Whether the running copy
// answered; the process otherwise exits with 1.
bool say(const SingleInstance::HandOver &handOver)
{
    std::fprintf(handOver.answered ? stdout : stderr, "%s\n", handOver.line.c_str());
    return handOver.answered;
}

// Says why the data root's lock file may not be used; the start then ends with 1.
void refuseLockFile(const std::filesystem::path &dataRoot, const std::string &why)
{
    std::fprintf(stderr, "lumora: Lumora cannot keep its data in %s: %s.\n", dataRoot.c_str(), why.c_str());
}

// Says once, in the terminal Lumora was started from, where it runs, whether
// it records, and how to end it: everything else it says is in its windows
// and its tray icon, on a display the terminal may not show.
void sayWhereItRuns(bool isCapturing)
{
    const char *display = std::getenv("DISPLAY");
    const std::string capture =
        isCapturing ? "screen capture is on (as when Lumora last ran); switch off \"Screen Capture\" in its tray "
                      "icon's menu to stop it"
                    : "screen capture is off until you switch on \"Screen Capture\" in its tray icon's menu";
    Console::print("Lumora runs on the X display " + std::string(display ? display : "") + "; " + capture +
                   ". Ctrl+C here, or Quit in that menu, ends Lumora.");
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
            const SingleInstance::HandOver handOver = probe.handOver(answerMilliseconds);
            // A lock file that the folder does not let be made (a folder that
            // cannot be written to): the folder's own line says it best.
            if (!handOver.answered && probe.isLockRefusedByTheFolder())
                if (const std::optional<std::string> why = AppPaths::whyUnusable(dataRoot)) {
                    std::fprintf(stderr, "lumora: Lumora cannot keep its data in %s: %s.\n", dataRoot.c_str(),
                                 why->c_str());
                    endProcess(1);
                }
            endProcess(say(handOver) ? 0 : 1);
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
        handedOver = say(instance->handOver(answerMilliseconds));
        return false;
    };
    AppDelegate delegate(std::move(services));
    delegatePointer = &delegate;
    QMetaObject::invokeMethod(
        &delegate,
        [&delegate, &instance] {
            delegate.applicationDidFinishLaunching();
            if (!instance || !instance->isRunningCopy())
                return;
            // Whether capture resumes is known once the permissions are.
            AppState &state = AppState::shared();
            auto said = std::make_shared<QMetaObject::Connection>();
            *said = QObject::connect(&state, &AppState::permissionsChecked, &state, [said, &state] {
                QObject::disconnect(*said);
                sayWhereItRuns(state.isCapturing());
            });
        },
        Qt::QueuedConnection);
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

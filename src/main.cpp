#include "App/AppDelegate.h"
#include "App/AppState.h"
#include "App/TerminationSignals.h"
#include "OCR/OCRHelperServer.h"
#include "Platform/ProcessSettings.h"
#include "Views/MenuBarView.h"
#include "Views/OnboardingWindowController.h"

#include <QApplication>

#include <string_view>

int main(int argc, char **argv)
{
    ProcessSettings::configureHeap();
    // A text-recognition worker is this executable started with "--ocr-helper";
    // it never builds any part of the application.
    for (int i = 1; i < argc; ++i)
        if (std::string_view(argv[i]) == "--ocr-helper")
            OCRHelperServer::run();

    // From here on a SIGTERM or SIGINT quits through the shutdown, even one that
    // comes before the event loop runs.
    TerminationSignals::catchEarly();
    QApplication application(argc, argv);
    AppDelegate::LaunchServices services = AppDelegate::standardServices();
    services.showOnboarding = [] { OnboardingWindowController::shared().showOnboarding(); };
    services.makePopoverContent = [](QWidget *parent) -> QWidget * { return new MenuBarView(AppState::shared(), parent); };
    AppDelegate delegate(std::move(services));
    QMetaObject::invokeMethod(&delegate, [&delegate] { delegate.applicationDidFinishLaunching(); }, Qt::QueuedConnection);
    return application.exec();
}

#include "App/AppDelegate.h"
#include "App/AppState.h"
#include "OCR/OCRHelperServer.h"
#include "Platform/ML/MLRuntime.h"
#include "Views/MenuBarView.h"
#include "Views/OnboardingWindowController.h"

#include <QApplication>

#include <string_view>

int main(int argc, char **argv)
{
    MLRuntime::configureProcess();
    // A text-recognition worker is this executable started with "--ocr-helper";
    // it never builds any part of the application.
    for (int i = 1; i < argc; ++i)
        if (std::string_view(argv[i]) == "--ocr-helper")
            OCRHelperServer::run();

    QApplication application(argc, argv);
    AppDelegate::LaunchServices services = AppDelegate::standardServices();
    services.showOnboarding = [] { OnboardingWindowController::shared().showOnboarding(); };
    services.makePopoverContent = [](QWidget *parent) -> QWidget * { return new MenuBarView(AppState::shared(), parent); };
    AppDelegate delegate(std::move(services));
    QMetaObject::invokeMethod(&delegate, [&delegate] { delegate.applicationDidFinishLaunching(); }, Qt::QueuedConnection);
    return application.exec();
}

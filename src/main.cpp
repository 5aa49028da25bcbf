#include "App/AppDelegate.h"
#include "App/AppState.h"
#include "Views/MenuBarView.h"

#include <QApplication>

#include <algorithm>
#include <string_view>

int main(int argc, char **argv)
{
    // A text-recognition worker never builds any part of the application.
    if (std::any_of(argv + 1, argv + argc, [](const char *argument) { return std::string_view(argument) == "--ocr-helper"; }))
        return 0;

    QApplication application(argc, argv);
    AppDelegate::LaunchServices services = AppDelegate::standardServices();
    services.makePopoverContent = [](QWidget *parent) -> QWidget * { return new MenuBarView(AppState::shared(), parent); };
    AppDelegate delegate(std::move(services));
    QMetaObject::invokeMethod(&delegate, [&delegate] { delegate.applicationDidFinishLaunching(); }, Qt::QueuedConnection);
    return application.exec();
}

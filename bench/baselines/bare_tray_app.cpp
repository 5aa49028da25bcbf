// The smallest program with a system tray icon: a Qt application that shows one
// icon of the style's and waits to be ended. bench_app_start times it beside
// lumora, until the desktop's tray has docked the icon.
#include <QApplication>
#include <QStyle>
#include <QSystemTrayIcon>

int main(int argc, char **argv)
{
    QApplication application(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    QSystemTrayIcon icon(QApplication::style()->standardIcon(QStyle::SP_ComputerIcon));
    icon.show();
    return application.exec();
}

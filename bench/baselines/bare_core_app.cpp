// A usual Qt program that answers --version: its application object, then
// Qt's own command-line parser with the standard version option.
// bench_app_start times it beside lumora.
#include <QCommandLineParser>
#include <QCoreApplication>

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("Bare"));
    QCoreApplication::setApplicationVersion(QStringLiteral("1.0"));
    QCommandLineParser parser;
    parser.addVersionOption();
    parser.process(application);
    return 0;
}

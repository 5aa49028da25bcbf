// The smallest program that answers --version as Lumora's does: Qt Core and a
// command-line parser, nothing else. bench_app_start times it beside lumora.
#include <QCommandLineParser>
#include <QStringList>

#include <cstdio>

int main(int argc, char **argv)
{
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    QCommandLineParser parser;
    const QCommandLineOption version(QStringList{QStringLiteral("v"), QStringLiteral("version")});
    parser.addOption(version);
    if (!parser.parse(arguments))
        return 2;
    if (parser.isSet(version))
        std::puts("Bare 1.0");
    return 0;
}

#include "App/CommandLine.h"

#include <QCommandLineParser>

namespace CommandLine {

namespace {

// The options QApplication reads for itself, so that they are no mistakes here.
constexpr const char *qtOptionsWithValue[] = {"platform", "platformpluginpath", "platformtheme", "plugin",
                                              "display", "style", "stylesheet", "session",
                                              "qwindowgeometry", "qwindowicon", "qwindowtitle"};
constexpr const char *qtFlags[] = {"reverse", "nograb", "dograb", "sync"};

// The help text. Written out here: QCommandLineParser's own needs an
// application object, and none exists yet when the command line is read.
std::string usage()
{
    return "Usage: lumora [options]\n"
           "Lumora keeps an encrypted, searchable record of your screen. It runs in the\n"
           "system tray; started again, it opens the running copy's menu.\n"
           "\n"
           "Options:\n"
           "  -h, --help     Shows this help and exits.\n"
           "  -v, --version  Shows the version and exits.\n"
           "\n"
           "Environment:\n"
           "  LUMORA_DATA_DIR     The data root: the folder that holds the encrypted\n"
           "                      record and its key (default:\n"
           "                      $XDG_DATA_HOME/com.lumora.Lumora, else\n"
           "                      ~/.local/share/com.lumora.Lumora). A relative one is\n"
           "                      taken from the folder Lumora is started in.\n"
           "  LUMORA_CONFIG_URL   The service of the update and availability check.\n"
           "  LUMORA_CHAT_URL     The chat-completion service.\n"
           "  REGISTRY_URL, MODEL_REGISTRY_URL\n"
           "                      The model hub that models are downloaded from.\n";
}

} // namespace

std::string versionText()
{
    return std::string("Lumora ") + LUMORA_SHORT_VERSION;
}

Outcome parse(const QStringList &arguments)
{
    QCommandLineParser parser;
    // Qt's options take one dash; "-h" and "-v" still mean help and version.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    const QCommandLineOption help(QStringList{QStringLiteral("h"), QStringLiteral("help")});
    const QCommandLineOption version(QStringList{QStringLiteral("v"), QStringLiteral("version")});
    const QCommandLineOption helper(QString::fromLatin1(ocrHelperOption));
    parser.addOption(help);
    parser.addOption(version);
    parser.addOption(helper);
    for (const char *name : qtOptionsWithValue) {
        parser.addOption(QCommandLineOption(QString::fromLatin1(name), QString(), QStringLiteral("value")));
    }
    for (const char *name : qtFlags) {
        parser.addOption(QCommandLineOption(QString::fromLatin1(name)));
    }

    Outcome outcome;
    if (!parser.parse(arguments)) {
        outcome.action = Outcome::Action::exit;
        outcome.exitCode = usageError;
        outcome.standardError = "lumora: " + parser.errorText().toStdString() + "\n\n" + usage();
        return outcome;
    }
    if (parser.isSet(help)) {
        outcome.action = Outcome::Action::exit;
        outcome.standardOutput = usage();
        return outcome;
    }
    if (parser.isSet(version)) {
        outcome.action = Outcome::Action::exit;
        outcome.standardOutput = versionText() + "\n";
        return outcome;
    }
    if (!parser.positionalArguments().isEmpty()) {
        outcome.action = Outcome::Action::exit;
        outcome.exitCode = usageError;
        outcome.standardError = "lumora: Unexpected argument '" + parser.positionalArguments().constFirst().toStdString() +
                                "'.\n\n" + usage();
    }
    return outcome;
}

} // namespace CommandLine

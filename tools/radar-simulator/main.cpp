#include "ConsoleInput.h"
#include "RadarSimulator.h"
#include "SignalWatcher.h"
#include "colored_debug.h"
#include "log.h"

#include <QCommandLineParser>
#include <QCoreApplication>

namespace {

enum ExitCode { ExitBadCommandLine = 1, ExitStartFailed = 2 };

// Reads a whole number option within [minimum, maximum]; logs and returns false otherwise.
bool readNumber(const QCommandLineParser &parser, const QCommandLineOption &option, int minimum, int maximum,
                int *value)
{
    if (!parser.isSet(option))
        return true;
    bool ok = false;
    const QString text = parser.value(option);
    const int number = text.trimmed().toInt(&ok);
    if (!ok || number < minimum || number > maximum) {
        logCritical(QStringLiteral("Invalid value \"%1\" of option --%2: a whole number from %3 to %4 "
                                   "is expected. Aborting.")
                        .arg(text, option.names().constLast())
                        .arg(minimum)
                        .arg(maximum));
        return false;
    }
    *value = number;
    return true;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("radar-simulator"));
    QCoreApplication::setApplicationVersion(QStringLiteral(TESSAN_RELEASE));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Plays the radar on a pseudo-terminal: sends radar data packets of a moving road scene "
        "and answers command packets.\n"
        "Console commands (one per line on standard input): pause, resume, quit."));
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption protocolOption({QStringLiteral("p"), QStringLiteral("protocol")},
                                            QStringLiteral("Radar protocol version, velk or kelm (default velk)."),
                                            QStringLiteral("name"), QStringLiteral("velk"));
    const QCommandLineOption linkOption({QStringLiteral("l"), QStringLiteral("link")},
                                        QStringLiteral("Also reach the line through this symbolic link, removed at exit."),
                                        QStringLiteral("path"));
    const QCommandLineOption intervalOption({QStringLiteral("i"), QStringLiteral("interval")},
                                            QStringLiteral("Period of the data packets in ms, 1 to 60000 (default 66)."),
                                            QStringLiteral("ms"));
    const QCommandLineOption objectsOption({QStringLiteral("n"), QStringLiteral("objects")},
                                           QStringLiteral("Road objects on the scene, 0 to 64 (default 4)."),
                                           QStringLiteral("count"));
    const QCommandLineOption corruptOption(QStringLiteral("corrupt-every"),
                                           QStringLiteral("Send every Nth data packet with a wrong XOR byte (0 never, the default)."),
                                           QStringLiteral("N"));
    const QCommandLineOption garbageOption(QStringLiteral("garbage-every"),
                                           QStringLiteral("Put garbage bytes before every Nth packet (0 never, the default)."),
                                           QStringLiteral("N"));
    const QCommandLineOption busyOption(QStringLiteral("busy-every"),
                                        QStringLiteral("Answer every Nth command busy (0 never, the default)."),
                                        QStringLiteral("N"));
    const QCommandLineOption splitOption(QStringLiteral("split-gap"),
                                         QStringLiteral("Write each data packet in two parts, cut at a random point, "
                                                        "this many ms apart (0 whole, the default)."),
                                         QStringLiteral("ms"));
    const QCommandLineOption silentOption(QStringLiteral("silent"),
                                          QStringLiteral("Start without data packets (console command resume starts them)."));
    const QCommandLineOption monochromeOption({QStringLiteral("m"), QStringLiteral("monochrome")},
                                              QStringLiteral("Monochrome output."));
    const QCommandLineOption debugOption({QStringLiteral("D"), QStringLiteral("print-debug")},
                                         QStringLiteral("Print debug information."));
    parser.addOptions({protocolOption, linkOption, intervalOption, objectsOption, corruptOption, garbageOption,
                       busyOption, splitOption, silentOption, monochromeOption, debugOption});
    parser.process(app);

    colored_debug::printDateHeaders = true;
    colored_debug::setPrintDebugMessages(parser.isSet(debugOption));
    qInstallMessageHandler(parser.isSet(monochromeOption) ? colored_debug::defaultMessageHandler
                                                          : colored_debug::coloredMessageHandler);

    RadarSimulator::Settings settings;
    settings.linkPath = parser.value(linkOption);
    settings.silent = parser.isSet(silentOption);
    settings.printDebug = parser.isSet(debugOption);
    if (!RadarProtocol::fromName(parser.value(protocolOption), &settings.protocol)) {
        logCritical(QStringLiteral("Unknown radar protocol \"%1\": velk or kelm is expected. Aborting.")
                        .arg(parser.value(protocolOption)));
        return ExitBadCommandLine;
    }
    constexpr int maxEvery = 1000000;
    if (!readNumber(parser, intervalOption, 1, 60000, &settings.intervalMs)
        || !readNumber(parser, objectsOption, 0, RoadScene::s_maxObjects, &settings.objectCount)
        || !readNumber(parser, corruptOption, 0, maxEvery, &settings.corruptEvery)
        || !readNumber(parser, garbageOption, 0, maxEvery, &settings.garbageEvery)
        || !readNumber(parser, busyOption, 0, maxEvery, &settings.busyEvery)
        || !readNumber(parser, splitOption, 0, 1000, &settings.splitGapMs)) {
        return ExitBadCommandLine;
    }
    if (parser.isSet(linkOption) && settings.linkPath.isEmpty()) {
        logCritical(QStringLiteral("Option --link needs a path. Aborting."));
        return ExitBadCommandLine;
    }

    RadarSimulator simulator(settings);
    SignalWatcher signalWatcher;
    ConsoleInput console;
    QObject::connect(&simulator, &RadarSimulator::quitRequested, &app, &QCoreApplication::quit, Qt::QueuedConnection);
    QObject::connect(&signalWatcher, &SignalWatcher::terminationRequested, &simulator, &RadarSimulator::handleTermination);
    QObject::connect(&console, &ConsoleInput::lineReceived, &simulator, &RadarSimulator::handleConsoleLine);
    QObject::connect(&console, &ConsoleInput::endOfInput, &simulator,
                     [&simulator, &console] { simulator.handleConsoleEnd(console.isInteractive()); });

    if (!signalWatcher.install()) {
        logCritical(QStringLiteral("%1 Aborting.").arg(signalWatcher.lastComment()));
        return ExitStartFailed;
    }
    if (!simulator.start()) {
        logCritical(QStringLiteral("%1 Aborting.").arg(simulator.lastComment()));
        return ExitStartFailed;
    }
    if (!console.start())
        logInfo(QStringLiteral("No console input; stop the simulator with SIGINT or SIGTERM."));
    return app.exec();
}

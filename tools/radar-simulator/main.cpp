/*
 * Entry point of the radar simulator. It reads and checks every command-line option into
 * RadarSimulator::Settings, rejecting bad values, options that lack the option they depend on, and
 * conflicting options with exit code 1. It then builds the simulator, the signal watcher and the
 * console reader, and wires their signals together. It starts them in the order signal watcher,
 * simulator, console; only a failure of one of the first two stops the program, with code 2.
 * Finally the event loop runs until the simulator asks to quit.
 */
#include "ConsoleInput.h"
#include "RadarDevice.h"
#include "RadarSimulator.h"
#include "SignalWatcher.h"
#include "colored_debug.h"
#include "log.h"

#include <QCommandLineParser>
#include <QCoreApplication>

#include <cmath>

namespace {

// Process exit codes; 0 comes from app.exec when the simulator asks to quit.
enum ExitCode { ExitBadCommandLine = 1, ExitStartFailed = 2 };

constexpr double s_maxSpeed = 1000.0;

// Returns false so callers can return its result straight away; constLast picks the long option
// name, because the short name is listed first.
bool invalidValue(const QCommandLineOption &option, const QString &text, const QString &expected)
{
    logCritical(QStringLiteral("Invalid value \"%1\" of option --%2: %3 is expected. Aborting.")
                    .arg(text, option.names().constLast(), expected));
    return false;
}

// Reads a whole number option within [minimum, maximum]; logs and returns false otherwise.
template <typename Number>
bool readNumber(const QCommandLineParser &parser, const QCommandLineOption &option, qint64 minimum, qint64 maximum,
                Number *value)
{
    // An unset option leaves the default already in *value untouched.
    if (!parser.isSet(option))
        return true;
    bool ok = false;
    const QString text = parser.value(option);
    // The text is trimmed, so " 66 " reads as 66, while "66ms" or "1e3" fail to convert and are
    // rejected.
    const qint64 number = text.trimmed().toLongLong(&ok);
    if (!ok || number < minimum || number > maximum)
        return invalidValue(option, text, QStringLiteral("a whole number from %1 to %2").arg(minimum).arg(maximum));
    *value = Number(number);
    return true;
}

bool readSpeed(const QCommandLineParser &parser, const QCommandLineOption &option, double *value)
{
    if (!parser.isSet(option))
        return true;
    bool ok = false;
    const QString text = parser.value(option);
    const double number = text.trimmed().toDouble(&ok);
    // NaN passes both range comparisons, so it is isfinite that rejects it; an infinity would also
    // fail the upper bound.
    if (!ok || !std::isfinite(number) || number < 0.0 || number > s_maxSpeed)
        return invalidValue(option, text, QStringLiteral("a number from 0 to %1").arg(s_maxSpeed));
    *value = number;
    return true;
}

// An option that only means something beside another one.
bool checkNeeds(const QCommandLineParser &parser, const QCommandLineOption &option, const QCommandLineOption &needed)
{
    // Passes when the option is absent or its partner is present; only the option alone is an
    // error.
    if (!parser.isSet(option) || parser.isSet(needed))
        return true;
    logCritical(QStringLiteral("Option --%1 needs --%2. Aborting.")
                    .arg(option.names().constLast(), needed.names().constLast()));
    return false;
}

} // namespace

int main(int argc, char *argv[])
{
    // The application object must exist before parser.process, which prints help or version, or
    // reports unknown options, and then ends the process.
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("radar-simulator"));
    QCoreApplication::setApplicationVersion(QStringLiteral(TESSAN_RELEASE));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Plays the radar on a pseudo-terminal (or a loopback TCP port): sends radar data packets of a moving "
        "road scene, or those of tessan-server record files, and answers command packets.\n"
        "Console commands (one per line on standard input): pause, resume, silence MS, quit."));
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption protocolOption({QStringLiteral("p"), QStringLiteral("protocol")},
                                            QStringLiteral("Radar protocol version, velk or kelm (default velk)."),
                                            QStringLiteral("name"), QStringLiteral("velk"));
    const QCommandLineOption linkOption({QStringLiteral("l"), QStringLiteral("link")},
                                        QStringLiteral("Also reach the line through this symbolic link, removed at exit."),
                                        QStringLiteral("path"));
    const QCommandLineOption tcpOption(QStringLiteral("tcp"),
                                       QStringLiteral("Be the line as a TCP listener on 127.0.0.1:PORT instead of a "
                                                      "pseudo-terminal (0 picks a free port; the ready line names it). "
                                                      "One connected peer at a time has the line; tarvo-server "
                                                      "opens it as port name 127.0.0.1:PORT."),
                                       QStringLiteral("PORT"));
    const QCommandLineOption intervalOption({QStringLiteral("i"), QStringLiteral("interval")},
                                            QStringLiteral("Period of the data packets in ms, 1 to 60000 (default "
                                                           "66); in a replay, the time between files and rounds."),
                                            QStringLiteral("ms"));
    const QCommandLineOption objectsOption({QStringLiteral("n"), QStringLiteral("objects")},
                                           QStringLiteral("Road objects on the scene, 0 to 64 (default 4)."),
                                           QStringLiteral("count"));
    const QCommandLineOption replayOption(QStringLiteral("replay"),
                                          QStringLiteral("Send the data packets of this tessan-server record file "
                                                         "instead of the road scene, at the pace of its time stamps; "
                                                         "more files may follow as arguments and play in the order "
                                                         "given. Recorded responses and refusals are left out."),
                                          QStringLiteral("FILE"));
    const QCommandLineOption speedOption(QStringLiteral("speed"),
                                         QStringLiteral("Replay pace: 1 as recorded (the default), 4 four times as "
                                                        "fast, 0 as fast as the line takes the packets."),
                                         QStringLiteral("factor"));
    const QCommandLineOption loopOption(QStringLiteral("loop"), QStringLiteral("Start the replay again when it ends."));
    const QCommandLineOption corruptOption(QStringLiteral("corrupt-every"),
                                           QStringLiteral("Send every Nth data packet with a wrong XOR byte (0 never, the default)."),
                                           QStringLiteral("N"));
    const QCommandLineOption garbageOption(QStringLiteral("garbage-every"),
                                           QStringLiteral("Put garbage bytes before every Nth packet (0 never, the default)."),
                                           QStringLiteral("N"));
    const QCommandLineOption splitOption(QStringLiteral("split-every"),
                                         QStringLiteral("Write every Nth packet in 2 to 4 pieces, 1 to 3 ms apart "
                                                        "(0 never, the default)."),
                                         QStringLiteral("N"));
    const QCommandLineOption silenceAfterOption(QStringLiteral("silence-after"),
                                                QStringLiteral("Start the silence of --silence-for this long after "
                                                               "the start (default 0)."),
                                                QStringLiteral("ms"));
    const QCommandLineOption silenceForOption(QStringLiteral("silence-for"),
                                              QStringLiteral("Send no data packets for this long, once, then resume "
                                                             "(the console command silence MS does the same at once)."),
                                              QStringLiteral("ms"));
    const QCommandLineOption busyOption(QStringLiteral("busy-every"),
                                        QStringLiteral("Answer every Nth command busy (0 never, the default)."),
                                        QStringLiteral("N"));
    const QCommandLineOption refuseOption(QStringLiteral("refuse-every"),
                                          QStringLiteral("Refuse every Nth command without carrying it out (0 never, "
                                                         "the default); busy wins where both fall on one command."),
                                          QStringLiteral("N"));
    const QCommandLineOption refuseCodeOption(QStringLiteral("refuse-code"),
                                              QStringLiteral("Acknowledgement code of refused commands, 1 to 254 "
                                                             "(default 1, unknown command)."),
                                              QStringLiteral("code"));
    const QCommandLineOption seedOption(QStringLiteral("seed"),
                                        QStringLiteral("Draw every random choice (scene, garbage, pieces) from this "
                                                       "seed, 0 to 4294967295, and move the scene by the period each "
                                                       "tick, so a run without commands repeats byte for byte."),
                                        QStringLiteral("N"));
    const QCommandLineOption silentOption(QStringLiteral("silent"),
                                          QStringLiteral("Start without data packets (console command resume starts them)."));
    const QCommandLineOption monochromeOption({QStringLiteral("m"), QStringLiteral("monochrome")},
                                              QStringLiteral("Monochrome output."));
    const QCommandLineOption debugOption({QStringLiteral("D"), QStringLiteral("print-debug")},
                                         QStringLiteral("Print debug information."));
    parser.addOptions({protocolOption, linkOption, tcpOption, intervalOption, objectsOption, replayOption,
                       speedOption, loopOption, corruptOption, garbageOption, splitOption, silenceAfterOption,
                       silenceForOption, busyOption, refuseOption, refuseCodeOption, seedOption, silentOption,
                       monochromeOption, debugOption});
    parser.addPositionalArgument(QStringLiteral("FILE"), QStringLiteral("More record files for --replay."),
                                 QStringLiteral("[FILE...]"));
    parser.process(app);

    // The message handler is installed only after parsing, so the logging below uses the chosen
    // colour and debug settings.
    colored_debug::printDateHeaders = true;
    colored_debug::setPrintDebugMessages(parser.isSet(debugOption));
    qInstallMessageHandler(colored_debug::messageHandler(parser.isSet(monochromeOption)));

    RadarSimulator::Settings settings;
    settings.linkPath = parser.value(linkOption);
    settings.useTcp = parser.isSet(tcpOption);
    // Files given with --replay come first, then positional ones, so "--replay a b c" plays a, b,
    // c in that order.
    settings.replayFiles = parser.values(replayOption) + parser.positionalArguments();
    settings.replayLoop = parser.isSet(loopOption);
    // seeded comes from isSet, not from the value, so --seed 0 still counts as a seeded run.
    settings.seeded = parser.isSet(seedOption);
    settings.silent = parser.isSet(silentOption);
    settings.printDebug = parser.isSet(debugOption);
    // The protocol option has "velk" as its default value, so only an explicit unknown name ends
    // up here.
    if (!RadarProtocol::fromName(parser.value(protocolOption), &settings.protocol)) {
        logCritical(QStringLiteral("Unknown radar protocol \"%1\": velk or kelm is expected. Aborting.")
                        .arg(parser.value(protocolOption)));
        return ExitBadCommandLine;
    }
    // maxMs is 86,400,000, one day in milliseconds; both limits bound the values given to
    // readNumber below.
    constexpr int maxEvery = 1000000;
    constexpr int maxMs = 24 * 3600 * 1000;
    // The chain stops at the first bad option, which has already logged its reason; unset options
    // keep the Settings defaults. Silence length starts at 1, while TCP port 0 is allowed so the
    // system can choose a port. The refuse code stays below RadarDevice::AckBusy so that a refusal
    // cannot look like a busy answer.
    if (!readNumber(parser, intervalOption, 1, 60000, &settings.intervalMs)
        || !readNumber(parser, objectsOption, 0, RoadScene::s_maxObjects, &settings.objectCount)
        || !readNumber(parser, tcpOption, 0, 65535, &settings.tcpPort)
        || !readSpeed(parser, speedOption, &settings.replaySpeed)
        || !readNumber(parser, corruptOption, 0, maxEvery, &settings.corruptEvery)
        || !readNumber(parser, garbageOption, 0, maxEvery, &settings.garbageEvery)
        || !readNumber(parser, splitOption, 0, maxEvery, &settings.splitEvery)
        || !readNumber(parser, silenceAfterOption, 0, maxMs, &settings.silenceAfterMs)
        || !readNumber(parser, silenceForOption, 1, maxMs, &settings.silenceForMs)
        || !readNumber(parser, busyOption, 0, maxEvery, &settings.busyEvery)
        || !readNumber(parser, refuseOption, 0, maxEvery, &settings.refuseEvery)
        || !readNumber(parser, refuseCodeOption, 1, RadarDevice::AckBusy - 1, &settings.refuseCode)
        || !readNumber(parser, seedOption, 0, 0xFFFFFFFFLL, &settings.seed)) {
        return ExitBadCommandLine;
    }
    // Each dependent option is checked against the one it needs; for example, --loop without
    // --replay fails here.
    if (!checkNeeds(parser, speedOption, replayOption) || !checkNeeds(parser, loopOption, replayOption)
        || !checkNeeds(parser, silenceAfterOption, silenceForOption)
        || !checkNeeds(parser, refuseCodeOption, refuseOption)) {
        return ExitBadCommandLine;
    }
    // Positional file names count only as replay files; without --replay, the first one is
    // reported as unexpected.
    if (!parser.isSet(replayOption) && !parser.positionalArguments().isEmpty()) {
        logCritical(QStringLiteral("Unexpected argument \"%1\": record files follow --replay. Aborting.")
                        .arg(parser.positionalArguments().constFirst()));
        return ExitBadCommandLine;
    }
    // isSet is true even for "--link=" with an empty value, which would leave no path to create.
    if (parser.isSet(linkOption) && settings.linkPath.isEmpty()) {
        logCritical(QStringLiteral("Option --link needs a path. Aborting."));
        return ExitBadCommandLine;
    }
    // A TCP line has no pseudo-terminal device for the link to point at.
    if (parser.isSet(linkOption) && settings.useTcp) {
        logCritical(QStringLiteral("Options --link and --tcp exclude each other: a TCP line has no device to link to. "
                                   "Aborting."));
        return ExitBadCommandLine;
    }

    // All three objects exist and are connected before anything starts, so no signal sent during
    // start-up is lost.
    RadarSimulator simulator(settings);
    SignalWatcher signalWatcher;
    ConsoleInput console;
    // Queued, so the application quits from the event loop and not inside the simulator's own
    // call.
    QObject::connect(&simulator, &RadarSimulator::quitRequested, &app, &QCoreApplication::quit, Qt::QueuedConnection);
    QObject::connect(&signalWatcher, &SignalWatcher::terminationRequested, &simulator, &RadarSimulator::handleTermination);
    QObject::connect(&console, &ConsoleInput::lineReceived, &simulator, &RadarSimulator::handleConsoleLine);
    // The console's interactive state is read when input ends, so the simulator can react
    // differently to a closed terminal and an exhausted pipe.
    QObject::connect(&console, &ConsoleInput::endOfInput, &simulator,
                     [&simulator, &console] { simulator.handleConsoleEnd(console.isInteractive()); });

    // Signal handlers go in before the simulator starts, so SIGINT or SIGTERM during a run always
    // reach handleTermination.
    if (!signalWatcher.install()) {
        logCritical(QStringLiteral("%1 Aborting.").arg(signalWatcher.lastComment()));
        return ExitStartFailed;
    }
    if (!simulator.start()) {
        logCritical(QStringLiteral("%1 Aborting.").arg(simulator.lastComment()));
        return ExitStartFailed;
    }
    // Missing console input is not fatal; the simulator keeps running and is stopped by a signal.
    if (!console.start())
        logInfo(QStringLiteral("No console input; stop the simulator with SIGINT or SIGTERM."));
    return app.exec();
}

/*
 * Turns the command line into TessanMonitor::Options, checks every value, installs the colored
 * message handler, and then runs a TessanMonitor in the Qt event loop until it emits done, whose
 * exit code becomes the process exit code. Any invalid argument logs a critical message and
 * returns 1 before any connection is made.
 */
#include "TessanMonitor.h"
#include "colored_debug.h"
#include "log.h"

#include <QCommandLineParser>
#include <QCoreApplication>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("tessan-monitor"));
    QCoreApplication::setApplicationVersion(QStringLiteral(TESSAN_RELEASE));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Connects to a tessan-server like a radar client and prints the server state, the radar state and the "
        "decoded road objects."));
    parser.addHelpOption();
    parser.addVersionOption();
    parser.addPositionalArgument(QStringLiteral("url"), QStringLiteral("tessan-server URL, e.g. ws://127.0.0.1:7680"));
    const QCommandLineOption protocolOption({QStringLiteral("p"), QStringLiteral("protocol")},
                                            QStringLiteral("Radar protocol version: velk or kelm (default velk)."),
                                            QStringLiteral("version"), QStringLiteral("velk"));
    const QCommandLineOption everyOption({QStringLiteral("e"), QStringLiteral("every")},
                                         QStringLiteral("Print one frame out of this many (default 15)."),
                                         QStringLiteral("count"), QStringLiteral("15"));
    const QCommandLineOption framesOption({QStringLiteral("n"), QStringLiteral("frames")},
                                          QStringLiteral("Quit after printing this many frames (0 = run on)."),
                                          QStringLiteral("count"), QStringLiteral("0"));
    const QCommandLineOption timeoutOption({QStringLiteral("t"), QStringLiteral("timeout")},
                                           QStringLiteral("Quit after this many milliseconds (0 = never); exit code 1 if "
                                                          "the frames or answers asked for did not come."),
                                           QStringLiteral("ms"), QStringLiteral("0"));
    const QCommandLineOption queryOption({QStringLiteral("q"), QStringLiteral("query")},
                                         QStringLiteral("Ask the radar for hardware, firmware and frequency channel."));
    const QCommandLineOption monochromeOption({QStringLiteral("m"), QStringLiteral("monochrome")},
                                              QStringLiteral("Monochrome output."));
    parser.addOptions({protocolOption, everyOption, framesOption, timeoutOption, queryOption, monochromeOption});
    // process() handles --help, --version and unknown options itself and ends the program there,
    // so the code below only runs with options the parser accepted.
    parser.process(app);

    colored_debug::printDateHeaders = false;
    colored_debug::setPrintDebugMessages(false);
    qInstallMessageHandler(colored_debug::messageHandler(parser.isSet(monochromeOption)));

    TessanMonitor::Options options;
    const QStringList positional = parser.positionalArguments();
    // With no positional argument the local default URL is used, so running the tool bare is
    // allowed; a second argument is still rejected on the next line.
    options.url = QUrl(positional.isEmpty() ? QStringLiteral("ws://127.0.0.1:7680") : positional.constFirst());
    if (positional.size() > 1 || !options.url.isValid() || options.url.scheme() != QLatin1String("ws")) {
        logCritical(QStringLiteral("Give one ws:// URL. See --help."));
        return 1;
    }
    // Lower-casing lets "VELK" or "Kelm" through as well.
    const QString protocol = parser.value(protocolOption).toLower();
    if (protocol != QLatin1String("velk") && protocol != QLatin1String("kelm")) {
        logCritical(QStringLiteral("Unknown protocol \"%1\"; use velk or kelm.").arg(protocol));
        return 1;
    }
    // Only "velk" and "kelm" reach this line, so anything that is not "kelm" maps to the velk
    // protocol.
    options.protocol = protocol == QLatin1String("kelm") ? rtvp::KelmProtocol : rtvp::VelkProtocol;
    // toInt reports failure for text such as "15x" or "1.5", so each value's ok flag is checked
    // together with its range: printEvery must be at least 1, while frames and timeoutMs may be 0,
    // meaning run on and no limit.
    bool okEvery = false, okFrames = false, okTimeout = false;
    options.printEvery = parser.value(everyOption).toInt(&okEvery);
    options.frames = parser.value(framesOption).toInt(&okFrames);
    options.timeoutMs = parser.value(timeoutOption).toInt(&okTimeout);
    if (!okEvery || !okFrames || !okTimeout || options.printEvery < 1 || options.frames < 0 || options.timeoutMs < 0) {
        logCritical(QStringLiteral("Counts and times must be whole numbers (every at least 1)."));
        return 1;
    }
    options.query = parser.isSet(queryOption);

    TessanMonitor monitor(options);
    // The exitCode carried by done is passed to QCoreApplication::exit, so app.exec() returns it
    // as the process exit code.
    QObject::connect(&monitor, &TessanMonitor::done, &app, &QCoreApplication::exit);
    monitor.start();
    return app.exec();
}

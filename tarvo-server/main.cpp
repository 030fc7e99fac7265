/*
 * Sets up the serial port server process: reads the command-line options, installs the colored log
 * handler, ties termination signals to a graceful server stop and the server's stopped signal to
 * the exit code, then configures client access, starts listening and runs the event loop until the
 * stop completes.
 */
#include "LowDelayListener.h"
#include "SignalWatcher.h"
#include "TarvoServer.h"
#include "colored_debug.h"
#include "log.h"

#include <QCommandLineParser>
#include <QCoreApplication>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("tarvo-server"));
    QCoreApplication::setApplicationVersion(QStringLiteral(TESSAN_RELEASE));

    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("VELK Tarvo Server provides access to a serial port via websocket transport.%1").arg(QString()));
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption portOption({QStringLiteral("p"), QStringLiteral("port")},
                                        QStringLiteral("Websocket port to listen on, 5000..65535."),
                                        QStringLiteral("number"));
    const QCommandLineOption monochromeOption({QStringLiteral("m"), QStringLiteral("monochrome")},
                                              QStringLiteral("Monochrome output."));
    const QCommandLineOption debugOption({QStringLiteral("D"), QStringLiteral("print-debug")},
                                         QStringLiteral("Print debug information."));
    const QCommandLineOption listenOption(
        QStringLiteral("listen"),
        QStringLiteral("Address to listen on, e.g. 127.0.0.1 when the clients run on this machine (default: all)."),
        QStringLiteral("address"));
    const QCommandLineOption allowOption(
        QStringLiteral("allow"),
        QStringLiteral("Accept clients only from this address or network (e.g. 10.0.0.0/8); repeat the option or "
                       "separate entries with commas (default: everyone)."),
        QStringLiteral("address[/prefix]"));
    const QCommandLineOption maxConnectionsOption(
        QStringLiteral("max-connections"),
        QStringLiteral("Connections open at once; more are closed at once (default %1).")
            .arg(LowDelayListener::s_defaultMaxConnections),
        QStringLiteral("count"));
    parser.addOption(portOption);
    parser.addOption(listenOption);
    parser.addOption(allowOption);
    parser.addOption(maxConnectionsOption);
    parser.addOption(monochromeOption);
    parser.addOption(debugOption);
    // Exits the process by itself for --help, --version or an unknown option, so nothing below
    // runs in those cases.
    parser.process(app);

    colored_debug::printDateHeaders = true;
    colored_debug::setPrintDebugMessages(parser.isSet(debugOption));
    // Installed before the server is created, so every message the server logs goes through the
    // chosen handler.
    qInstallMessageHandler(colored_debug::messageHandler(parser.isSet(monochromeOption)));

    // The port is cut to 16 bits; a missing or non-numeric value gives 0 (the default port).
    bool ok = false;
    const uint portValue = parser.value(portOption).toUInt(&ok);
    // For example -p 70000 gives 70000 & 0xFFFF = 4464, while -p abc leaves ok false and gives 0.
    const quint16 port = ok ? quint16(portValue & 0xFFFF) : 0;

    TarvoServer server;
    server.setPrintDebugEnabled(parser.isSet(debugOption));
    SignalWatcher signalWatcher;
    // The server is the context object, so the connection ends with it; a signal only asks for a
    // stop, and the program ends later, when stopped arrives.
    QObject::connect(&signalWatcher, &SignalWatcher::terminationRequested, &server, [&server](int signalNumber) {
        logInfo(QStringLiteral("Stopping on %1...").arg(SignalWatcher::signalName(signalNumber)));
        server.stop();
    });
    // A line that does not close ends the program as the stuck-port watchdog does.
    QObject::connect(&server, &TarvoServer::stopped, &app, [](bool lineClosed) {
        logInfo(QStringLiteral("Stopped."));
        QCoreApplication::exit(lineClosed ? 0 : 11);
    });
    // A failed install is only logged; the server still starts.
    if (!signalWatcher.install())
        logWarning(QStringLiteral("%1 SIGTERM and SIGINT end the program at once.").arg(signalWatcher.lastComment()));
    // start is tried only after configureAccess succeeds; either failure returns 16 before the
    // event loop runs, so the stopped handler never fires.
    if (!server.configureAccess(parser.value(listenOption), parser.values(allowOption), parser.value(maxConnectionsOption))
        || !server.start(port))
        return 16;
    return app.exec();
}

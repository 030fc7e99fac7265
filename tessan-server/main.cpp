/*
 * Reads the command line, opens the configuration file and either only checks it or runs the
 * server until a termination signal. A signal calls stop() on the server, and its later stopped()
 * ends the event loop with exit code 0.
 */
#include "TessanServer.h"

#include "SignalWatcher.h"
#include "colored_debug.h"
#include "config_check.h"
#include "log.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>

namespace {

// Exit codes of a failed start.
constexpr int s_exitConfigUnreadable = 1;
// The same code is returned for a refused check and for a failed start, so the two look alike to a
// caller.
constexpr int s_exitStartFailed = 5;

const QString s_defaultConfig = QStringLiteral("default_config.json");

// --check-config: what a start would say about the configuration, and the
// settings it would run with, without opening anything.
int checkConfiguration(const QByteArray &configuration)
{
    QJsonObject effective;
    if (!TessanServer::checkConfiguration(configuration, &effective)) {
        logCritical(QStringLiteral("Unable to start VELK Tessan Server. Aborting."));
        return s_exitStartFailed;
    }
    // The effective settings are logged beside the parsed file, so filled-in defaults can be told
    // apart from written values.
    config_check::logEffective(effective, config_check::parseObject(configuration));
    logInfo(QStringLiteral("The configuration is usable; nothing was started."));
    return 0;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("tessan-server"));
    QCoreApplication::setApplicationVersion(QStringLiteral(TESSAN_RELEASE));

    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("VELK Tessan Server provides access to a radar device via websocket transport.%1").arg(QString()));
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption configOption(
        {QStringLiteral("c"), QStringLiteral("config")},
        QStringLiteral("Configuration file, e.g. \"config.json\". If omitted, default value (\"%1\") will be used.")
            .arg(s_defaultConfig),
        QStringLiteral("path"));
    const QCommandLineOption monochromeOption({QStringLiteral("m"), QStringLiteral("monochrome")},
                                              QStringLiteral("Monochrome output."));
    parser.addOption(configOption);
    parser.addOption(monochromeOption);
    const QCommandLineOption checkConfigOption(
        QStringLiteral("check-config"),
        QStringLiteral("Check the configuration file, print the settings it gives (defaults filled in) and exit "
                       "without starting anything."));
    parser.addOption(checkConfigOption);
    // process() ends the program itself on --help, --version or an unknown option.
    parser.process(app);

    colored_debug::setPrintDebugMessages(false);
    // The handler is installed only after parsing, so --monochrome applies to every message logged
    // from here on.
    qInstallMessageHandler(colored_debug::messageHandler(parser.isSet(monochromeOption)));

    QString configPath = parser.value(configOption);
    if (parser.isSet(configOption)) {
        logInfo(QStringLiteral("Configuration file is \"%1\".").arg(configPath));
    } else {
        configPath = s_defaultConfig;
        logNotice(QStringLiteral("Configuration file is not specified, setting to default value \"%1\".").arg(configPath));
    }

    QFile configFile(configPath);
    if (!configFile.open(QIODevice::ReadOnly)) {
        logWarning(QStringLiteral("Unable to open \"%1\": %2.").arg(configPath, configFile.errorString()));
        logCritical(QStringLiteral("Unable to open configuration file. Aborting."));
        return s_exitConfigUnreadable;
    }
    const QByteArray configuration = configFile.readAll();
    configFile.close();
    // The check returns before the server or the signal watcher exist, so nothing is opened.
    if (parser.isSet(checkConfigOption))
        return checkConfiguration(configuration);

    TessanServer server;
    SignalWatcher signalWatcher;
    // Both connections are made before install() and start(), so a signal that arrives during
    // start already reaches stop().
    QObject::connect(&signalWatcher, &SignalWatcher::terminationRequested, &server, [&server](int signalNumber) {
        logInfo(QStringLiteral("Stopping on %1...").arg(SignalWatcher::signalName(signalNumber)));
        server.stop();
    });
    QObject::connect(&server, &TessanServer::stopped, &app, [] {
        logInfo(QStringLiteral("Stopped."));
        QCoreApplication::exit(0);
    });
    // Failing to install is not fatal; only graceful stopping is lost.
    if (!signalWatcher.install())
        logWarning(QStringLiteral("%1 SIGTERM and SIGINT end the program at once.").arg(signalWatcher.lastComment()));
    // On failure, main returns before exec(), and the server's destructor runs finish() on the way
    // out.
    if (!server.start(configuration)) {
        logCritical(QStringLiteral("Unable to start VELK Tessan Server. Aborting."));
        return s_exitStartFailed;
    }
    return app.exec();
}

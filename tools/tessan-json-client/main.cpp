/*
 * Entry point of the client: it parses the command line, then prints help or the version, watches
 * the adapter's datagrams until a termination signal arrives, or sends one command and exits with
 * the sender's result. A bad command line, a bad parameter, a failed signal setup or a watch that
 * cannot start all exit with code 2.
 */
#include "ClientCommandLine.h"
#include "CommandDocument.h"
#include "JsonCommandSender.h"
#include "JsonWatch.h"
#include "SignalWatcher.h"

#include <QCoreApplication>

#include <cstdio>
#include <unistd.h>

namespace {

constexpr int s_exitUsage = 2;

void printError(const QString &text)
{
    std::fprintf(stderr, "tessan-json-client: %s\n", text.toLocal8Bit().constData());
}

int runWatch(QCoreApplication &app, const ClientCommandLine &line)
{
    JsonWatch::Options options;
    options.port = line.listenPort;
    // Page mode only when standard output is a terminal; pipes and files get plain lines.
    options.terminal = ::isatty(STDOUT_FILENO) == 1;
    // Colour needs a terminal, no monochrome request on the command line and an empty or unset
    // NO_COLOR variable.
    options.colour = options.terminal && !line.monochrome && qEnvironmentVariableIsEmpty("NO_COLOR");

    SignalWatcher signalWatcher;
    // SIGHUP: a closed terminal or tmux window; the terminal is restored all the same.
    if (!signalWatcher.install({SIGINT, SIGTERM, SIGHUP})) {
        printError(signalWatcher.lastComment());
        return s_exitUsage;
    }
    JsonWatch watch(options);
    // The watch is stopped first, then exit(0) makes exec return 0.
    QObject::connect(&signalWatcher, &SignalWatcher::terminationRequested, &app, [&app, &watch] {
        watch.stop();
        app.exit(0);
    });
    QString error;
    if (!watch.start(&error)) {
        printError(error);
        return s_exitUsage;
    }
    return app.exec();
}

int runSend(QCoreApplication &app, const ClientCommandLine &line)
{
    CommandDocument command(line.commandName);
    for (const QString &word : line.parameters) {
        QString error;
        // The first parameter word that does not parse ends the run before anything is sent.
        if (!command.addParameter(word, &error)) {
            printError(error + QStringLiteral(" Parameters are key=value words. See --help."));
            return s_exitUsage;
        }
    }
    // Warnings are printed but do not stop the send.
    for (const QString &warning : command.warnings())
        printError(QStringLiteral("warning: ") + warning);

    JsonCommandSender::Options options;
    options.adapterHost = line.adapterHost;
    options.adapterPort = line.adapterPort;
    options.listenPort = line.listenPort;
    options.timeoutMs = line.timeoutMs;
    JsonCommandSender sender(options, command);
    // The value that finished carries becomes the return value of exec and so the exit code.
    QObject::connect(&sender, &JsonCommandSender::finished, &app, &QCoreApplication::exit);
    sender.start();
    return app.exec();
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("tessan-json-client"));
    QCoreApplication::setApplicationVersion(QStringLiteral(TESSAN_RELEASE));

    const ClientCommandLine line = ClientCommandLine::parse(QCoreApplication::arguments());
    switch (line.action) {
    case ClientCommandLine::ShowHelp:
        std::fputs(ClientCommandLine::helpText().toLocal8Bit().constData(), stdout);
        return 0;
    case ClientCommandLine::ShowVersion:
        std::printf("tessan-json-client %s\n", TESSAN_RELEASE);
        return 0;
    case ClientCommandLine::Watch: return runWatch(app, line);
    case ClientCommandLine::Send: return runSend(app, line);
    // Invalid falls out of the switch to the error message below.
    case ClientCommandLine::Invalid: break;
    }
    printError(line.error + QStringLiteral(" See tessan-json-client --help."));
    return s_exitUsage;
}

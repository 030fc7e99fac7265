/*
 * Turns the client's argument list into a ClientCommandLine value without printing or exiting. On
 * failure, parse fills error with a sentence and returns early; otherwise it sets action and the
 * fields that the chosen command uses. Checks run in a fixed order: parser errors, help, version,
 * the presence of a command, the shared --listen port, and then the checks of watch or send.
 * helpText gives the usage text, with the adapter's command catalogue in the middle.
 */
#include "ClientCommandLine.h"
#include "CommandDocument.h"

#include <QCommandLineParser>
#include <QRegularExpression>

#include <cmath>

namespace {

constexpr double s_maxTimeoutSeconds = 24 * 3600;

// Port 0 is rejected here, because both the listen and adapter ports must be real ports; "7681"
// gives 7681, and "0" or "70000" fail.
bool readPort(const QString &text, quint16 *port)
{
    bool ok = false;
    const int number = text.toInt(&ok);
    if (!ok || number < 1 || number > 65535)
        return false;
    *port = quint16(number);
    return true;
}

// "HOST:PORT", "[IPv6]:PORT" or a bare host (the default port stays).
bool readEndpoint(const QString &text, QString *host, quint16 *port)
{
    // Matches "[::1]:7680" as host "::1" and port 7680, or "[::1]" as the host alone.
    static const QRegularExpression bracketed(QStringLiteral("^\\[([^\\]]+)\\](?::([^:]*))?$"));
    // Matches "localhost:7680" or "localhost"; an unbracketed IPv6 address such as "::1" fails,
    // because the host may not contain a colon.
    static const QRegularExpression plain(QStringLiteral("^([^:\\[\\]]+)(?::([^:]*))?$"));
    QRegularExpressionMatch match = bracketed.match(text);
    if (!match.hasMatch())
        match = plain.match(text);
    if (!match.hasMatch())
        return false;
    // The port group takes part whenever a colon follows the host, so "host:" hands an empty
    // string to readPort and fails. Neither output is changed on failure.
    if (match.lastCapturedIndex() >= 2 && !readPort(match.captured(2), port))
        return false;
    *host = match.captured(1);
    return true;
}

} // namespace

ClientCommandLine ClientCommandLine::parse(const QStringList &arguments)
{
    ClientCommandLine line;
    QCommandLineParser parser;
    // Descriptions stay empty because helpText supplies the usage text, not the parser.
    const QCommandLineOption helpOption({QStringLiteral("h"), QStringLiteral("help")}, QString());
    const QCommandLineOption versionOption({QStringLiteral("v"), QStringLiteral("version")}, QString());
    const QCommandLineOption listenOption({QStringLiteral("l"), QStringLiteral("listen")}, QString(), QStringLiteral("port"));
    const QCommandLineOption adapterOption({QStringLiteral("a"), QStringLiteral("adapter")}, QString(),
                                           QStringLiteral("host:port"));
    const QCommandLineOption timeoutOption({QStringLiteral("t"), QStringLiteral("timeout")}, QString(),
                                           QStringLiteral("seconds"));
    const QCommandLineOption monochromeOption({QStringLiteral("m"), QStringLiteral("monochrome")}, QString());
    parser.addOptions({helpOption, versionOption, listenOption, adapterOption, timeoutOption, monochromeOption});

    // parse, unlike process, neither prints nor exits, so unknown options and missing option
    // values become error here.
    if (!parser.parse(arguments)) {
        line.error = parser.errorText() + QLatin1Char('.');
        return line;
    }
    // Help and version win over everything else, even a missing or unknown command.
    if (parser.isSet(helpOption)) {
        line.action = ShowHelp;
        return line;
    }
    if (parser.isSet(versionOption)) {
        line.action = ShowVersion;
        return line;
    }

    QStringList positional = parser.positionalArguments();
    if (positional.isEmpty()) {
        line.error = QStringLiteral("Say what to do: watch or send.");
        return line;
    }
    const QString command = positional.takeFirst();
    // Monochrome and --listen apply to both commands, so they are read before the commands branch.
    line.monochrome = parser.isSet(monochromeOption);
    if (parser.isSet(listenOption) && !readPort(parser.value(listenOption), &line.listenPort)) {
        line.error = QStringLiteral("--listen wants a UDP port from 1 to 65535, not \"%1\".").arg(parser.value(listenOption));
        return line;
    }

    if (command == QLatin1String("watch")) {
        // watch only listens, so giving either send option is an error and not silently ignored.
        if (parser.isSet(adapterOption) || parser.isSet(timeoutOption)) {
            line.error = QStringLiteral("--adapter and --timeout belong to send; watch only listens.");
            return line;
        }
        if (!positional.isEmpty()) {
            line.error = QStringLiteral("watch takes no arguments besides its options, not \"%1\".").arg(positional.join(QLatin1Char(' ')));
            return line;
        }
        line.action = Watch;
        return line;
    }

    if (command != QLatin1String("send")) {
        line.error = QStringLiteral("Unknown command \"%1\": use watch or send.").arg(command);
        return line;
    }
    // Without --adapter, adapterHost and adapterPort keep the defaults already in line; a bare
    // host changes only the host.
    if (parser.isSet(adapterOption) && !readEndpoint(parser.value(adapterOption), &line.adapterHost, &line.adapterPort)) {
        line.error = QStringLiteral("--adapter wants HOST:PORT (e.g. 127.0.0.1:7680), not \"%1\".").arg(parser.value(adapterOption));
        return line;
    }
    if (parser.isSet(timeoutOption)) {
        bool ok = false;
        const double seconds = parser.value(timeoutOption).toDouble(&ok);
        // NaN fails both comparisons and is rejected by isfinite; the upper limit is one day.
        if (!ok || !std::isfinite(seconds) || seconds <= 0 || seconds > s_maxTimeoutSeconds) {
            line.error = QStringLiteral("--timeout wants seconds above 0 (e.g. 2.5), not \"%1\".").arg(parser.value(timeoutOption));
            return line;
        }
        // Rounds to milliseconds, so 2.5 becomes 2500; a tiny positive value such as 0.0004 rounds
        // to 0 and is raised to 1 so it still waits. One day, 86,400,000 ms, fits an int.
        line.timeoutMs = qMax(1, int(std::lround(seconds * 1000)));
    }
    // An explicit empty argument, as in send "", counts as a missing name.
    if (positional.isEmpty() || positional.constFirst().isEmpty()) {
        line.error = QStringLiteral("send wants a command name, e.g. send SET_MODE mode=2.");
        return line;
    }
    line.commandName = positional.takeFirst();
    // The remaining words are passed on as unparsed key=value texts.
    line.parameters = positional;
    line.action = Send;
    return line;
}

QString ClientCommandLine::helpText()
{
    // The catalogue text is inserted between the option list and the examples, so the command list
    // matches what CommandDocument knows.
    return QStringLiteral(
               "Usage: tessan-json-client watch [--listen PORT] [-m]\n"
               "       tessan-json-client send [--adapter HOST:PORT] [--listen PORT] [--timeout SECONDS] NAME [key=value ...]\n"
               "\n"
               "Shows what tessan-json-adapter sends over UDP, and sends it commands.\n"
               "\n"
               "watch  Listens on a UDP port the adapter sends to and shows the radar state, the\n"
               "       sensor id, frames per second and the road objects of the last frame.\n"
               "       On a terminal the page is redrawn in place. Into a pipe or a file it writes\n"
               "       one line per STATE document, a summary of the OBJECTS frames at most once a\n"
               "       second, and a line for every result, error or unreadable datagram.\n"
               "       Ctrl-C ends it (exit code 0).\n"
               "send   Sends one command document {\"name\":NAME,\"count\":1,\"data\":[{key:value,...}]}\n"
               "       to the adapter, waits on the listen port for the result document with the\n"
               "       same name (or an error document) and prints it on standard output.\n"
               "       A value is sent as a whole or real number, or as true or false, where it\n"
               "       reads as one, otherwise as a string; \"quoted\" values are always strings.\n"
               "       Exit code: 0 result true, 1 result false, 2 error document, no answer in\n"
               "       time, or a wrong command line.\n"
               "\n"
               "Options:\n"
               "  -l, --listen PORT         UDP port to receive on; it must be one of the adapter's\n"
               "                            listeners (default 7681). Only one program can hold it:\n"
               "                            stop watch before send, or give them different ports.\n"
               "  -a, --adapter HOST:PORT   where the adapter receives commands, its binding_port\n"
               "                            (send only; default 127.0.0.1:7680).\n"
               "  -t, --timeout SECONDS     how long send waits for the result (default 10).\n"
               "  -m, --monochrome          no colours; so does a set NO_COLOR variable.\n"
               "  -h, --help                this help.\n"
               "  -v, --version             the version.\n"
               "\n"
               "Commands the adapter knows, with their parameters (missing ones read as 0 or false):\n")
           + CommandDocument::catalogueText()
           + QStringLiteral(
               "\n"
               "Examples:\n"
               "  tessan-json-client watch\n"
               "  tessan-json-client watch --listen 7691 > adapter.log\n"
               "  tessan-json-client send SET_MODE mode=2\n"
               "  tessan-json-client send SET_POSITION z=6.5 x=0 y=-1.5 xy=12 xz=-8 yz=0\n"
               "  tessan-json-client send --adapter 192.0.2.10:7680 --timeout 5 SET_CHANNEL channel_id=3\n"
               "  tessan-json-client send RESTART_RADAR save_to_flash=true && echo saved\n");
}

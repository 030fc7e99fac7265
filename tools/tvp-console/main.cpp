#include "TvpConsole.h"
#include "colored_debug.h"
#include "log.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QJsonDocument>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("tvp-console"));
    QCoreApplication::setApplicationVersion(QStringLiteral(TESSAN_RELEASE));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Talks to a tarvo-server from the command line: sends JSON commands, each after the answer to the "
        "previous one, optionally writes bytes to the line, and prints the stamped line data it receives."));
    parser.addHelpOption();
    parser.addVersionOption();
    parser.addPositionalArgument(QStringLiteral("url"), QStringLiteral("Server URL, e.g. ws://127.0.0.1:7678"));
    const QCommandLineOption commandOption({QStringLiteral("c"), QStringLiteral("command")},
                                           QStringLiteral("JSON command to send; may be given several times."),
                                           QStringLiteral("json"));
    const QCommandLineOption sendOption({QStringLiteral("s"), QStringLiteral("send-hex")},
                                        QStringLiteral("Bytes to write to the line after the commands, in hex."),
                                        QStringLiteral("hex"));
    const QCommandLineOption framesOption({QStringLiteral("n"), QStringLiteral("frames")},
                                          QStringLiteral("Quit after printing this many line data frames."),
                                          QStringLiteral("count"), QStringLiteral("0"));
    const QCommandLineOption timeoutOption({QStringLiteral("t"), QStringLiteral("timeout")},
                                           QStringLiteral("Quit after this many milliseconds (0 = never)."),
                                           QStringLiteral("ms"), QStringLiteral("10000"));
    const QCommandLineOption monochromeOption({QStringLiteral("m"), QStringLiteral("monochrome")},
                                              QStringLiteral("Monochrome output."));
    parser.addOptions({commandOption, sendOption, framesOption, timeoutOption, monochromeOption});
    parser.process(app);

    colored_debug::printDateHeaders = false;
    colored_debug::setPrintDebugMessages(false);
    qInstallMessageHandler(colored_debug::messageHandler(parser.isSet(monochromeOption)));

    // Unlike the URL argument of tessan-monitor, there is no default URL here: zero arguments fail
    // just like two.
    if (parser.positionalArguments().size() != 1) {
        logCritical(QStringLiteral("Give exactly one server URL. See --help."));
        return 1;
    }
    TvpConsole::Options options;
    options.url = QUrl(parser.positionalArguments().constFirst());
    if (!options.url.isValid() || options.url.scheme() != QLatin1String("ws")) {
        logCritical(QStringLiteral("\"%1\" is not a ws:// URL.").arg(parser.positionalArguments().constFirst()));
        return 1;
    }
    // values() returns every -c in command-line order, which is the order they will be sent.
    for (const QString &text : parser.values(commandOption)) {
        QJsonParseError error{};
        const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8(), &error);
        // Valid JSON that is not an object, such as "[1]" or "42", is rejected as well.
        if (!document.isObject()) {
            logCritical(QStringLiteral("Command \"%1\" is not a JSON object: %2.").arg(text, error.errorString()));
            return 1;
        }
        options.commands.append(document.object());
    }
    // fromHex skips characters that are not hex digits, so "01 0a" gives the two bytes 0x01 and
    // 0x0a; without -s the result is empty and no bytes are written.
    options.sendData = QByteArray::fromHex(parser.value(sendOption).toLatin1());
    bool ok = false;
    // ok is reused for both numbers, and each is checked right after its own conversion.
    options.frames = parser.value(framesOption).toInt(&ok);
    if (!ok || options.frames < 0) {
        logCritical(QStringLiteral("Wrong frame count."));
        return 1;
    }
    // A limit of 0 disables the deadline; combined with frames=0 and no bytes, the console
    // finishes as soon as the last command is answered.
    options.timeoutMs = parser.value(timeoutOption).toInt(&ok);
    if (!ok || options.timeoutMs < 0) {
        logCritical(QStringLiteral("Wrong time limit."));
        return 1;
    }

    TvpConsole console(options);
    // The exitCode carried by done is passed to QCoreApplication::exit, so app.exec() returns it
    // as the process exit code.
    QObject::connect(&console, &TvpConsole::done, &app, &QCoreApplication::exit);
    console.start();
    return app.exec();
}
